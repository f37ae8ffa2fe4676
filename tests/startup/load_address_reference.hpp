#pragma once
// The region walk of the load-address choice as it was before its avoided
// areas and immovable ranges were indexed: every question about an area
// walks all of them, and every region is held against every immovable range.
// Slow, and plainly right; the tests hold the indexed walk against it and the
// benchmark measures both.
#include <vector>

#include "startup/acpi.hpp"
#include "startup/kaslr.hpp"

namespace reference {

struct area {
    u64 start;
    u64 end;
};

struct choice {
    std::vector<area> areas;              // in the order the walk meets them
    std::vector<memory_region> immovable;  // table order; empty: no restriction
    u64 usable_memory_end;
    u64 hugepage_budget;
};

struct outcome {
    std::vector<slot_run> runs;
    u64 hugepage_budget;  // what the walk left of it
};

// Offers the regions in order, as the memory-map walk does, until the run
// table is full.
outcome walk(const choice& c, const std::vector<memory_region>& regions, u64 minimum, u64 image_size);

}  // namespace reference
