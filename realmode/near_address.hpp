#pragma once
// Offsets within the setup segment as BIOS registers carry them. In the
// image a near pointer is its offset; the host tests map offsets to their
// own memory, so the conversion has one name on both sides.
#include "image/types.hpp"

#ifdef ORVAN_HOST
u32 near_offset(const void* p);
void* near_pointer(u32 offset);
#else
inline u32 near_offset(const void* p) { return static_cast<u32>(reinterpret_cast<uptr>(p)); }
inline void* near_pointer(u32 offset) { return reinterpret_cast<void*>(static_cast<uptr>(offset)); }
#endif

// An offset in the segment that FS holds, in the form the far copy routines take.
inline const void* far_offset(u32 offset) { return reinterpret_cast<const void*>(static_cast<uptr>(offset)); }
