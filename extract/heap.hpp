#pragma once
// The boot heap: a bump allocator over one fixed array, freed as a whole when
// its last live allocation is released.
#include "image/types.hpp"

constexpr u64 decompressor_heap_bytes = 0x30000;

extern u8 decompressor_heap[decompressor_heap_bytes];
extern u64 heap_start;   // 0 = bounds not yet set
extern u64 heap_limit;   // 0 = no upper bound
extern u64 heap_cursor;  // 0 = nothing handed out yet
extern u32 heap_live_count;

// 8-byte aligned, not cleared; null for a negative size, before the bounds
// are set, or when the block would reach heap_limit.
[[nodiscard]] void* heap_alloc(i32 size);
// Ends one allocation; the pointer itself is not looked at.
void heap_release(void* pointer);
