#include "extract/heap.hpp"

alignas(8) u8 decompressor_heap[decompressor_heap_bytes];
u64 heap_start;
u64 heap_limit;
u64 heap_cursor;
u32 heap_live_count;

void* heap_alloc(i32 size) {
    // Without bounds there is no heap yet; a block at address 0 would be a
    // null that still counted as live, and the heap would never reset.
    if (size < 0 || heap_start == 0) return nullptr;
    const u64 base = heap_cursor != 0 ? heap_cursor : heap_start;
    const u64 block = (base + 7) & ~u64{7};
    // The cursor moves even when the request fails: once the heap is
    // exhausted every later request fails too, until the count drops to 0.
    heap_cursor = block + static_cast<u64>(size);
    if (heap_limit != 0 && heap_cursor >= heap_limit) return nullptr;
    ++heap_live_count;
    return reinterpret_cast<void*>(static_cast<uptr>(block));
}

void heap_release(void*) {
    if (--heap_live_count == 0) heap_cursor = heap_start;
}
