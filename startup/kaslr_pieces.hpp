#pragma once
// What the load-address choice's region walk needs to know, worked out once
// per boot instead of once per region: asking the extension chain and the
// SRAT afresh for every region costs the product of the three inputs.
//
// The free pieces: walking from the lowest slot up to the end of usable
// memory, jumping over every avoided area (the list's slots, then the
// chain's ranges, lowest start first, to a slot at or past its end), leaves
// the stretches in which the image fits. Where a region's own walk starts
// does not matter: inside a group of areas it lands where the group ends,
// so the pieces any region gives are these pieces, cut to the region.
//
// The holding entries: an immovable entry gives a run only where it holds
// the image inside a piece; the walk asks only about those.
#include "image/types.hpp"
#include "startup/acpi.hpp"

struct free_piece {
    u64 start;  // a slot
    u64 end;    // exclusive; end - start is at least the image size
};

// Builds the tables in the boot heap for this minimum and image size, from
// avoid_area_list, the block's extension chain, usable_memory_end and the
// first immovable_range_count immovable ranges. False when the heap cannot
// hold them; nothing is then held.
[[nodiscard]] bool build_choice_tables(u64 minimum, u64 image_size);
void release_choice_tables();

// The pieces that overlap [start, end), in address order: first and the
// count from it.
struct piece_span {
    const free_piece* first;
    u32 count;
};
[[nodiscard]] piece_span pieces_overlapping(u64 start, u64 end);

// The table positions, in table order and each once, of the immovable
// entries that hold the image at a slot inside a piece cut to [start, end)
// (start a slot): the only ones whose part of a region with these bounds
// gives a run. Points `orders` at them and returns their count.
[[nodiscard]] u32 entries_holding_image(u64 start, u64 end, const u32** orders);
