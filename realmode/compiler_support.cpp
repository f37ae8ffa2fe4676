// The compiler may turn record copies and clears into calls of these; the
// setup has no C library to take them from.
#include "image/types.hpp"

extern "C" {

void* memcpy(void* dst, const void* src, size_t n) {
    auto* d = static_cast<u8*>(dst);
    const auto* s = static_cast<const u8*>(src);
    while (n-- != 0) *d++ = *s++;
    return dst;
}

void* memset(void* dst, int value, size_t n) {
    auto* d = static_cast<u8*>(dst);
    while (n-- != 0) *d++ = static_cast<u8>(value);
    return dst;
}

}
