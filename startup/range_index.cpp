/*
 * Sorts ranges in place and answers overlap questions about them by binary search and by a tree of
 * highest ends. The searches and the tree depend on the sorted positions, so sorting comes first
 * and the reach array or tree is filled from its result. A caller can turn a region's end into a
 * prefix length with count_starting_at_most and pass that as `below` to the tree queries, which
 * then filter by end.
 */
#include "startup/range_index.hpp"

namespace {

bool before(const indexed_range& a, const indexed_range& b) {
    return a.start != b.start ? a.start < b.start : a.order < b.order;
}

// Heap sort: no memory beyond the table and n log n whatever the input.
template <typename T, typename Less>
void heap_sort(T* items, u32 count, Less less) {
    // Restores the heap below root, largest item on top, assuming both subtrees are already heaps;
    // `end` is exclusive and keeps the sorted tail out of reach.
    auto sift_down = [&](u32 root, u32 end) {
        for (;;) {
            u32 child = 2 * root + 1;
            if (child >= end) {
                return;
            }
            if (child + 1 < end && less(items[child], items[child + 1])) {
                ++child;
            }
            if (!less(items[root], items[child])) {
                return;
            }
            const T held = items[root];
            items[root] = items[child];
            items[child] = held;
            root = child;
        }
    };
    // Items from count / 2 on have no children, so building starts just before them. Counts of 0
    // and 1 pass through both loops untouched.
    for (u32 i = count / 2; i-- > 0;) {
        sift_down(i, count);
    }
    for (u32 end = count; end > 1;) {
        --end;
        const T held = items[0];
        items[0] = items[end];
        items[end] = held;
        sift_down(0, end);
    }
}

// The node covers sorted positions from first to first + width. With ends 5, 9, 3, below 3 and
// bound 6, the left half yields position 1 and the right half is dropped at its root, whose
// highest end is 3. Output follows sorted position, not order. `below` must not exceed the range
// count, or a bound of 0 would let padding leaves index past ranges.
u32 collect(const reach_tree& tree, const indexed_range* ranges, u32 node, u32 first, u32 width, u32 below,
            u64 bound, u32* orders) {
    if (first >= below || tree.nodes[node] < bound) {
        return 0;
    }
    if (width == 1) {
        orders[0] = ranges[first].order;
        return 1;
    }
    const u32 half = width / 2;
    const u32 taken = collect(tree, ranges, 2 * node, first, half, below, bound, orders);
    return taken + collect(tree, ranges, 2 * node + 1, first + half, half, below, bound, orders + taken);
}

bool any(const reach_tree& tree, u32 node, u32 first, u32 width, u32 below, u64 bound) {
    if (first >= below || tree.nodes[node] < bound) {
        return false;
    }
    if (width == 1) {
        return true;
    }
    const u32 half = width / 2;
    return any(tree, 2 * node, first, half, below, bound) || any(tree, 2 * node + 1, first + half, half, below, bound);
}

}  // namespace

void sort_ranges(indexed_range* ranges, u32 count) { heap_sort(ranges, count, before); }

void sort_orders(u32* orders, u32 count) {
    heap_sort(orders, count, [](u32 a, u32 b) { return a < b; });
}

// Ends 5, 9, 3 give 5, 9, 9. The result never falls, which is what lets first_reaching_past halve
// its interval although the ends themselves are unsorted.
void fill_reach(const indexed_range* ranges, u32 count, u64* reach) {
    u64 highest = 0;
    for (u32 i = 0; i < count; ++i) {
        if (ranges[i].end > highest) {
            highest = ranges[i].end;
        }
        reach[i] = highest;
    }
}

u32 first_reaching_past(const u64* reach, u32 count, u64 address) {
    u32 low = 0;
    u32 high = count;
    while (low < high) {
        const u32 middle = low + (high - low) / 2;
        if (reach[middle] > address) {
            high = middle;
        } else {
            low = middle + 1;
        }
    }
    return low;
}

// The result is one past the last match, so equal starts are all counted: starts 1, 1, 3 with
// address 1 give 2.
u32 count_starting_at_most(const indexed_range* ranges, u32 count, u64 address) {
    u32 low = 0;
    u32 high = count;
    while (low < high) {
        const u32 middle = low + (high - low) / 2;
        if (ranges[middle].start <= address) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return low;
}

u32 reach_tree_leaves(u32 count) {
    u32 leaves = 1;
    while (leaves < count) {
        leaves *= 2;
    }
    return leaves;
}

void reach_tree_fill(reach_tree& tree, const indexed_range* ranges, u32 count) {
    for (u32 i = 0; i < tree.leaves; ++i) {
        // Padding leaves get 0, so they never raise a parent's maximum.
        tree.nodes[tree.leaves + i] = i < count ? ranges[i].end : 0;
    }
    // Children have higher indexes than their parent, so going downwards finds both filled. The
    // root is node 1; node 0 is unused.
    for (u32 node = tree.leaves; node-- > 1;) {
        const u64 left = tree.nodes[2 * node];
        const u64 right = tree.nodes[2 * node + 1];
        tree.nodes[node] = left > right ? left : right;
    }
}

u32 reach_tree_collect(const reach_tree& tree, const indexed_range* ranges, u32 below, u64 bound, u32* orders) {
    return collect(tree, ranges, 1, 0, tree.leaves, below, bound, orders);
}

bool reach_tree_any(const reach_tree& tree, u32 below, u64 bound) {
    return any(tree, 1, 0, tree.leaves, below, bound);
}
