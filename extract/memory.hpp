#pragma once
// Block memory routines. The bodies live in namespace runtime so that the host
// build, where the C library owns ::memcpy and friends, can still test ours;
// the image exports them under their C names as well (memory_c.cpp), since
// the compiler and the zstd library emit calls to those.
#include "image/types.hpp"

#if defined(ORVAN_HOST)
#include <cstring>
#else
extern "C" {
void* memset(void* dst, int value, usize n);
void* memmove(void* dst, const void* src, usize n);
void* memcpy(void* dst, const void* src, usize n);
int bcmp(const void* a, const void* b, usize n);
}
#endif

namespace runtime {
void* memset(void* dst, int value, u64 n);
void* memmove(void* dst, const void* src, u64 n);
// Copies like memmove, but first warns about the one overlap a plain forward
// copy would spoil (destination above an overlapping source).
void* memcpy(void* dst, const void* src, u64 n);
}  // namespace runtime
