// The C names of the block routines, which the compiler and the zstd library
// call in the image.
#include "extract/memory.hpp"
#include "extract/string.hpp"

extern "C" {

void* memset(void* dst, int value, usize n) {
    return runtime::memset(dst, value, n);
}

void* memmove(void* dst, const void* src, usize n) {
    return runtime::memmove(dst, src, n);
}

void* memcpy(void* dst, const void* src, usize n) {
    return runtime::memcpy(dst, src, n);
}

// The second equal-or-different comparison; the compiler may emit calls to
// bcmp for equality tests, which is exactly this contract.
int bcmp(const void* a, const void* b, usize n) {
    return bytes_differ(a, b, n);
}

}
