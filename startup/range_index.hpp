#pragma once
// Byte ranges from outside the image (avoided areas, SRAT ranges), sorted
// once per boot so that the load-address choice asks about them per region
// in logarithmic time instead of walking them all for every question.
#include "image/types.hpp"

// [start, end) with the position in which the choice meets it: the order
// decides between ranges that start at the same address.
struct indexed_range {
    u64 start;
    u64 end;
    u32 order;
};

// Sorts by start, then order. In place: the tables live in the boot heap.
void sort_ranges(indexed_range* ranges, u32 count);
void sort_orders(u32* orders, u32 count);

// For ranges sorted as above, reach[i] = the highest end among 0..i.
void fill_reach(const indexed_range* ranges, u32 count, u64* reach);
// The first sorted range whose end passes `address`, with `reach` as filled
// above; count when none does. The ranges before it all end at or below
// `address`.
[[nodiscard]] u32 first_reaching_past(const u64* reach, u32 count, u64 address);

// The number of sorted ranges that start at or below `address`.
[[nodiscard]] u32 count_starting_at_most(const indexed_range* ranges, u32 count, u64 address);

// A tree of the highest ends over the sorted ranges, to find every range
// that overlaps a region without looking at those that do not.
struct reach_tree {
    u64* nodes;  // 2 * leaves entries; leaf i at leaves + i
    u32 leaves;  // a power of two, at least the range count
};
[[nodiscard]] u32 reach_tree_leaves(u32 count);
void reach_tree_fill(reach_tree& tree, const indexed_range* ranges, u32 count);
// Whether any sorted range among the first `below` ends at or above `bound`.
[[nodiscard]] bool reach_tree_any(const reach_tree& tree, u32 below, u64 bound);
// Writes to `orders` the order of every sorted range among the first
// `below` that ends at or above `bound`; returns how many it wrote.
u32 reach_tree_collect(const reach_tree& tree, const indexed_range* ranges, u32 below, u64 bound, u32* orders);
