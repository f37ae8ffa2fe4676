#include "startup/kaslr_pieces.hpp"

#include "extract/heap.hpp"
#include "image/boot_block.hpp"
#include "image/extension_chain.hpp"
#include "image/saturating.hpp"
#include "startup/boot_memory.hpp"
#include "startup/kaslr.hpp"
#include "startup/range_index.hpp"

namespace {

constexpr u64 slot = kaslr_slot_alignment;

// Everything sits in one heap block: the pieces first, then the avoided
// areas while the pieces are found, and in their place the immovable
// entries' tables once the areas are done with.
struct choice_tables {
    free_piece *pieces;
    u32 piece_count;
    u64 image_size;
    // Per piece: the first piece at or after it that some entry holds the
    // image in; piece_count when none.
    u32 *next_holding;
    indexed_range *entries;  // start rounded up to a slot
    u32 entry_count;
    reach_tree tree;
    u32 *last_region;  // per table position: the region that last took it
    u32 region;
    u32 *orders;  // room for one piece's list on top of those taken before
    bool held;
};
choice_tables tables;

template <typename Visit>
void for_each_avoided_area(Visit &&visit) {
    for (const avoid_area &area : avoid_area_list) {
        visit(area.start, saturating_add(area.start, area.size));
    }
    for_each_extension_range(extension_chain_head(*boot_block_at(active_boot_block)), boot_memory{}, visit);
}

// The areas sorted by start (ties in the order the walk meets them) and the
// highest end up to each: the lowest area that overlaps [s, end) is the
// first whose running end passes s. Those before it end at or below s; those
// after it start no lower.
struct sorted_areas {
    indexed_range *areas;
    u64 *reach;
    u32 count;

    bool lowest_overlapping(u64 s, u64 end, indexed_range &found) const {
        const u32 i = first_reaching_past(reach, count, s);
        if (i == count || areas[i].start >= end) {
            return false;
        }
        found = areas[i];
        return true;
    }
};

// The walk each region's would be, from the lowest slot to the end of
// usable memory, keeping the stretches the image fits in.
u32 find_pieces(const sorted_areas &sorted, u64 minimum, u64 image_size, free_piece *pieces, u32 room) {
    u32 count = 0;
    const u64 end = usable_memory_end;
    u64 s = minimum;
    for (;;) {
        // Checked before rounding as well, so that rounding cannot wrap.
        if (end < s) {
            return count;
        }
        s = (s + slot - 1) / slot * slot;
        if (end < s || end - s < image_size) {
            return count;
        }
        indexed_range area{};
        if (!sorted.lowest_overlapping(s, end, area)) {
            if (count < room) pieces[count++] = {s, end};
            return count;
        }
        if (area.start >= s + image_size && count < room) {
            pieces[count++] = {s, area.start};
        }
        s = area.end;
    }
}

// An entry holds the image at a slot of [first, end) when it starts,
// rounded up to a slot, at or below end - image size and ends at or above
// first + image size: it was kept only when the image fits from that slot.
u32 holding_below(u64 end) {
    return count_starting_at_most(tables.entries, tables.entry_count, end - tables.image_size);
}

// Carves the block into 8-byte aligned arrays.
struct carver {
    u8 *at;
    template <typename T>
    T *take(u64 count) {
        T *array = reinterpret_cast<T *>(at);
        at += (count * sizeof(T) + 7) / 8 * 8;
        return array;
    }
};

u64 rounded(u64 count, u64 size) { return (count * size + 7) / 8 * 8; }

}  // namespace

bool build_choice_tables(u64 minimum, u64 image_size) {
    tables = {};
    u64 area_count = 0;
    for_each_avoided_area([&](u64, u64) { ++area_count; });
    const u64 entry_room = immovable_range_count;
    const u64 leaves = reach_tree_leaves(immovable_range_count);
    // Each area ends at most one piece, and one more may follow the last.
    const u64 piece_room = area_count + 1;
    const u64 areas_bytes = rounded(area_count, sizeof(indexed_range)) + rounded(area_count, sizeof(u64));
    const u64 entries_bytes = rounded(piece_room + 1, sizeof(u32)) + rounded(entry_room, sizeof(indexed_range)) +
                              rounded(2 * leaves, sizeof(u64)) + rounded(entry_room, sizeof(u32)) +
                              rounded(2 * entry_room, sizeof(u32));
    const u64 pieces_bytes = rounded(piece_room, sizeof(free_piece));
    if (area_count > 0x00FF'FFFF) {
        return false;
    }
    const u64 bytes = pieces_bytes + (areas_bytes > entries_bytes ? areas_bytes : entries_bytes);
    if (bytes > 0x7FFF'FFFF) {
        return false;
    }
    u8 *const block = static_cast<u8 *>(heap_alloc(static_cast<i32>(bytes)));
    if (block == nullptr) {
        return false;
    }
    tables.held = true;
    tables.image_size = image_size;
    carver carve{block};
    tables.pieces = carve.take<free_piece>(piece_room);
    const carver shared = carve;

    carver for_areas = shared;
    sorted_areas sorted{for_areas.take<indexed_range>(area_count), for_areas.take<u64>(area_count), 0};
    for_each_avoided_area([&](u64 begin, u64 finish) {
        if (sorted.count < area_count) {
            sorted.areas[sorted.count] = {begin, finish, sorted.count};
            ++sorted.count;
        }
    });
    sort_ranges(sorted.areas, sorted.count);
    fill_reach(sorted.areas, sorted.count, sorted.reach);
    tables.piece_count = find_pieces(sorted, minimum, image_size, tables.pieces, static_cast<u32>(piece_room));

    // The areas are done with; their room takes the entries' tables.
    carver for_entries = shared;
    tables.next_holding = for_entries.take<u32>(piece_room + 1);
    tables.entries = for_entries.take<indexed_range>(entry_room);
    tables.tree.nodes = for_entries.take<u64>(2 * leaves);
    tables.tree.leaves = static_cast<u32>(leaves);
    tables.last_region = for_entries.take<u32>(entry_room);
    tables.orders = for_entries.take<u32>(2 * entry_room);
    for (u32 i = 0; i < immovable_range_count; ++i) {
        const memory_region entry = immovable_ranges[i];
        tables.last_region[i] = 0;
        // An entry whose end would pass 2^64 describes no memory; one too
        // short to hold the image from a slot on gives no run.
        u64 end = 0;
        u64 first_slot = 0;
        if (__builtin_add_overflow(entry.start, entry.size, &end) ||
            __builtin_add_overflow(entry.start, slot - 1, &first_slot)) {
            continue;
        }
        first_slot = first_slot / slot * slot;
        if (first_slot <= end && end - first_slot >= image_size) {
            tables.entries[tables.entry_count++] = {first_slot, end, i};
        }
    }
    sort_ranges(tables.entries, tables.entry_count);
    reach_tree_fill(tables.tree, tables.entries, tables.entry_count);
    u32 next = tables.piece_count;
    tables.next_holding[tables.piece_count] = next;
    for (u32 i = tables.piece_count; i-- > 0;) {
        const free_piece &p = tables.pieces[i];
        if (reach_tree_any(tables.tree, holding_below(p.end), p.start + image_size)) {
            next = i;
        }
        tables.next_holding[i] = next;
    }
    return true;
}

void release_choice_tables() {
    if (tables.held) {
        heap_release(tables.pieces);
    }
    tables = {};
}

piece_span pieces_overlapping(u64 start, u64 end) {
    // Disjoint and in order: ends rise with starts.
    u32 low = 0;
    u32 high = tables.piece_count;
    while (low < high) {
        const u32 middle = low + (high - low) / 2;
        if (tables.pieces[middle].end > start) {
            high = middle;
        } else {
            low = middle + 1;
        }
    }
    u32 last = low;
    high = tables.piece_count;
    while (last < high) {
        const u32 middle = last + (high - last) / 2;
        if (tables.pieces[middle].start < end) {
            last = middle + 1;
        } else {
            high = middle;
        }
    }
    return {tables.pieces + low, last - low};
}

u32 entries_holding_image(u64 start, u64 end, const u32 **orders) {
    ++tables.region;
    u32 found = 0;
    const piece_span span = pieces_overlapping(start, end);
    const u32 first = static_cast<u32>(span.first - tables.pieces);
    for (u32 i = tables.next_holding[first]; i < first + span.count; i = tables.next_holding[i + 1]) {
        const free_piece &p = tables.pieces[i];
        const u64 from = p.start > start ? p.start : start;
        const u64 to = p.end < end ? p.end : end;
        if (to < from || to - from < tables.image_size) {
            continue;
        }
        u32 *const fresh = tables.orders + found;
        const u32 listed = reach_tree_collect(tables.tree, tables.entries, holding_below(to),
                                              from + tables.image_size, fresh);
        for (u32 k = 0; k < listed; ++k) {
            const u32 order = fresh[k];
            if (tables.last_region[order] != tables.region) {
                tables.last_region[order] = tables.region;
                tables.orders[found++] = order;
            }
        }
    }
    sort_orders(tables.orders, found);
    *orders = tables.orders;
    return found;
}
