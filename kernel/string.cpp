// The compiler may call these even in freestanding code.
#include "image/types.hpp"

extern "C" void* memset(void* dest, int value, usize n) {
    auto* d = static_cast<volatile u8*>(dest);
    for (usize i = 0; i < n; ++i) d[i] = static_cast<u8>(value);
    return dest;
}

extern "C" void* memcpy(void* dest, const void* src, usize n) {
    auto* d = static_cast<volatile u8*>(dest);
    const auto* s = static_cast<const u8*>(src);
    for (usize i = 0; i < n; ++i) d[i] = s[i];
    return dest;
}
