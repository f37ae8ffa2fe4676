/*
 * Works out the slot runs a load-address choice should store, by plain exhaustive search. `walk`
 * takes the regions in order, cuts each to the immovable ranges, steps around the avoided areas
 * and sets aside whole gigabytes for huge pages before storing what is left. The run list and the
 * huge-page budget carry over from region to region, so order affects the result, and the walk
 * ends once the list is full.
 */
#include "tests/startup/load_address_reference.hpp"

namespace reference {
namespace {

constexpr u64 slot = 0x20'0000;
constexpr u64 one_gib = 0x4000'0000;

struct walker {
    const choice& c;
    outcome out{};
    u64 budget;

    bool full() const { return out.runs.size() == slot_run_slots; }

    // Needs `size` to be at least `image_size`, or the subtraction wraps. 10 MiB with a 4 MiB
    // image gives 6 / 2 + 1 = 4 slots.
    void store(u64 start, u64 size, u64 image_size) {
        if (!full()) out.runs.push_back({start, (size - image_size) / slot + 1});
    }

    // Withholds aligned gigabytes while the budget lasts and stores the pieces on either side.
    // With a budget of 1, the range 0.5 to 3.5 GiB loses 1 to 2 GiB and yields 0.5 to 1 and 2 to
    // 3.5, provided the image fits in each.
    void run_store(u64 start, u64 size, u64 image_size) {
        if (budget == 0) {
            store(start, size, image_size);
            return;
        }
        const u64 end = start + size;
        const u64 g1 = (start + one_gib - 1) / one_gib * one_gib;
        u64 g2 = end / one_gib * one_gib;
        if (g1 >= g2) {
            store(start, size, image_size);
            return;
        }
        if (g1 >= start + image_size) store(start, g1 - start, image_size);
        const u64 whole = (g2 - g1) / one_gib;
        if (budget >= whole) {
            budget -= whole;
        } else {
            // Too little budget for them all: the lowest gigabytes are taken and the rest joins
            // the tail.
            g2 = g1 + budget * one_gib;
            budget = 0;
        }
        if (end >= g2 + image_size) store(g2, end - g2, image_size);
    }

    // Every area looked at for every question.
    bool lowest_overlap(u64 s, u64 end, area& best) const {
        bool found = false;
        for (const area& a : c.areas) {
            if (a.start < end && s < a.end && (!found || a.start < best.start)) {
                best = a;
                found = true;
            }
        }
        return found;
    }

    void process(u64 start, u64 size, u64 minimum, u64 image_size) {
        u64 s = start > minimum ? start : minimum;
        const u64 region_end = start + size;
        const u64 end = region_end < c.usable_memory_end ? region_end : c.usable_memory_end;
        if (full()) return;
        for (;;) {
            // Tested before rounding as well, since the end of an avoided area may lie beyond the
            // region.
            if (end < s) return;
            s = (s + slot - 1) / slot * slot;
            if (end < s || end - s < image_size) return;
            area a{};
            if (!lowest_overlap(s, end, a)) {
                run_store(s, end - s, image_size);
                return;
            }
            if (a.start >= s + image_size) run_store(s, a.start - s, image_size);
            if (full()) return;
            // An overlapping area ends above `s`, so each pass moves forward and the loop
            // finishes.
            s = a.end;
        }
    }

    // Every region held against every immovable range. Ends that wrap past
    // 2^64 are left as they wrap: such a region or range gives nothing.
    bool walk_immovable(memory_region region, u64 minimum, u64 image_size) {
        if (c.immovable.empty()) {
            process(region.start, region.size, minimum, image_size);
            return full();
        }
        const u64 region_end = region.start + region.size;
        for (const memory_region& entry : c.immovable) {
            const u64 entry_end = entry.start + entry.size;
            if (entry.start >= region_end || region.start >= entry_end) continue;
            // Only the part common to both is searched, so one region can yield runs from several
            // ranges.
            const u64 start = entry.start > region.start ? entry.start : region.start;
            const u64 end = entry_end < region_end ? entry_end : region_end;
            process(start, end - start, minimum, image_size);
            if (full()) return true;
        }
        return false;
    }
};

}  // namespace

outcome walk(const choice& c, const std::vector<memory_region>& regions, u64 minimum, u64 image_size) {
    walker w{c, {}, c.hugepage_budget};
    for (const memory_region& region : regions) {
        if (w.walk_immovable(region, minimum, image_size)) break;
    }
    // The unspent budget is part of the outcome, so that callers can compare it too.
    w.out.hugepage_budget = w.budget;
    return w.out;
}

}  // namespace reference
