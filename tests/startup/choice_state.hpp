#pragma once
// The load-address choice's state as a boot starts it, all zero, with the
// boot heap's bounds set as the extraction driver sets them.
#include <cstring>

#include "extract/heap.hpp"
#include "startup/kaslr.hpp"

inline void reset_choice_state() {
    std::memset(avoid_area_list, 0, sizeof avoid_area_list);
    std::memset(slot_runs, 0, sizeof slot_runs);
    slot_run_count = 0;
    slot_total = 0;
    usable_memory_end = 0;
    memmap_area_count = 0;
    memmap_overflow = 0;
    hugepage_size_is_1g = 0;
    hugepage_budget = 0;
    immovable_range_count = 0;
    heap_start = reinterpret_cast<uptr>(decompressor_heap);
    heap_limit = heap_start + decompressor_heap_bytes;
    heap_cursor = 0;
    heap_live_count = 0;
}
