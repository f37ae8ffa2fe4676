#pragma once
// Where the decompressor puts the kernel proper: a random 2 MiB-aligned
// physical slot in usable memory that nothing else occupies, and a random
// virtual base in the first GiB of the kernel's mapping area.
#include "image/payload.hpp"
#include "image/types.hpp"
#include "startup/acpi.hpp"

// A byte range the kernel proper must not overlap.
struct avoid_area {
    u64 start;
    u64 size;
};

constexpr u32 avoid_area_slots = 8;
constexpr u32 avoid_memmap_first = 4;
constexpr u32 memmap_area_slots = 4;

// Slot count consecutive 2 MiB-spaced positions from start, at each of
// which the whole kernel image fits.
struct slot_run {
    u64 start;
    u64 slot_count;
};

constexpr u32 slot_run_slots = 100;
// The kernel proper's own alignment.
constexpr u64 kaslr_slot_alignment = segment_alignment;

// Written only by the choice below; zero-initialised, so a boot starts empty.
extern avoid_area avoid_area_list[avoid_area_slots];
extern slot_run slot_runs[slot_run_slots];
extern u32 slot_run_count;
extern u64 slot_total;
extern u64 usable_memory_end;
extern u32 memmap_area_count;
extern u8 memmap_overflow;
extern u8 hugepage_size_is_1g;
extern u64 hugepage_budget;
extern u32 immovable_range_count;

// The header's required_buffer_size as the image was built (startup/entry.S,
// filled in by the image assembler). The entries place the copy by the
// larger of it and the loader's value; the buffer to keep clear is the same.
extern "C" const u32 built_required_buffer_size;
[[nodiscard]] u32 buffer_size_in_use(u32 loader_size);

// *output holds the output address A on entry and the chosen physical
// address (or A) on return; *virtual_base likewise. input_length is not read.
void kaslr_pick_load_addresses(u64 input, u64 input_length, u64 *output, u64 needed_size, u64 *virtual_base);

// True when the run table is full. Both walks take the avoided areas and the
// immovable ranges from the tables of build_choice_tables
// (startup/kaslr_pieces.hpp), built for the same minimum and image size.
bool memory_region_walk_immovable(memory_region region, u64 minimum, u64 image_size);
void memory_region_process(u64 start, u64 size, u64 minimum, u64 image_size);
void slot_run_store(memory_region region, u64 image_size);

// The draws, apart from the random value that drives them.
[[nodiscard]] u64 slot_address_for(u64 random);
[[nodiscard]] u64 virtual_base_for(u64 random, u64 needed_size);
