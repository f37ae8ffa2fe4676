#pragma once
// Range arithmetic on values that come from outside the image: an end that
// would pass 2^64 stops at the top of the address space instead of wrapping
// to a small address that looks harmless.
#include "image/types.hpp"

constexpr u64 saturating_add(u64 a, u64 b) {
    u64 sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? ~u64{0} : sum;
}
