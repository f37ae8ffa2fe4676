// Built with loop-pattern recognition off: these loops must not turn into
// calls of the very routines they implement.
#include "extract/memory.hpp"

#include "extract/messages.hpp"

namespace {

using unaligned_u64 [[gnu::may_alias, gnu::aligned(1)]] = u64;

bool destination_overlaps_above(const void* dst, const void* src, u64 n) {
    const uptr d = reinterpret_cast<uptr>(dst);
    const uptr s = reinterpret_cast<uptr>(src);
    return s < d && d - s < n;
}

// Also correct when the destination lies below an overlapping source: every
// word is read before the store that could reach it.
void copy_forward(u8* d, const u8* s, u64 n) {
    for (; n >= 8; n -= 8, d += 8, s += 8)
        *reinterpret_cast<unaligned_u64*>(d) = *reinterpret_cast<const unaligned_u64*>(s);
    for (; n > 0; --n)
        *d++ = *s++;
}

void copy_backward(u8* d, const u8* s, u64 n) {
    while (n > 0) {
        --n;
        d[n] = s[n];
    }
}

}  // namespace

namespace runtime {

void* memset(void* dst, int value, u64 n) {
    u8* d = static_cast<u8*>(dst);
    const u8 b = static_cast<u8>(value);
    for (u64 i = 0; i < n; ++i)
        d[i] = b;
    return dst;
}

void* memmove(void* dst, const void* src, u64 n) {
    if (destination_overlaps_above(dst, src, n))
        copy_backward(static_cast<u8*>(dst), static_cast<const u8*>(src), n);
    else
        copy_forward(static_cast<u8*>(dst), static_cast<const u8*>(src), n);
    return dst;
}

void* memcpy(void* dst, const void* src, u64 n) {
    if (destination_overlaps_above(dst, src, n)) {
        report_warning("Avoiding potentially unsafe overlapping memcpy()!");
        copy_backward(static_cast<u8*>(dst), static_cast<const u8*>(src), n);
    } else {
        copy_forward(static_cast<u8*>(dst), static_cast<const u8*>(src), n);
    }
    return dst;
}

}  // namespace runtime
