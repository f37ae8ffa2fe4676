#pragma once
// What the decompressor reads from the ACPI tables before it places the
// kernel proper: where the root pointer is, and which memory can never be
// unplugged.
#include "image/types.hpp"

struct memory_region {
    u64 start;
    u64 size;
};

constexpr u32 immovable_range_slots = 2048;
// Filled by collect_immovable_ranges; valid up to the count it returned.
extern memory_region immovable_ranges[immovable_range_slots];

// Physical address of the RSDP, 0 when there is none. Reads active_boot_block.
[[nodiscard]] u64 find_acpi_rsdp();
// Number of valid immovable_ranges entries; 0 = no restriction.
[[nodiscard]] u32 collect_immovable_ranges();
