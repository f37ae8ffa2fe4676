#pragma once
// The bitmap of memory that a confidential-computing guest has not accepted
// yet, in 2 MiB units, shared with the firmware and the kernel proper: its
// format, and its writer's side (building it, marking it, accepting a range
// on demand). Finding it on the decompressor path and accepting memory on
// the platform are the guest support's (coco/accept_memory.hpp).
#include <cstddef>

#include "efi/efi_types.hpp"
#include "efi/guids.hpp"
#include "efi/memory_map.hpp"

struct unaccepted_memory_table {
    u32 format_version;
    u32 bytes_per_bit;
    u64 base_address;
    u64 bitmap_bytes;
    u8 unit_bitmap[];
};
static_assert(offsetof(unaccepted_memory_table, bytes_per_bit) == 0x04);
static_assert(offsetof(unaccepted_memory_table, base_address) == 0x08);
static_assert(offsetof(unaccepted_memory_table, bitmap_bytes) == 0x10);
static_assert(offsetof(unaccepted_memory_table, unit_bitmap) == 0x18);

constexpr u32 unaccepted_table_version = 1;
constexpr u32 unaccepted_unit_bytes = 0x20'0000;

// The table in use, or NULL.
extern u64 active_unaccepted_table;

void bitmap_set_range(u8 *bitmap, u32 first, u32 count);
void bitmap_clear_range(u8 *bitmap, u32 first, u32 count);
// The first set (clear) bit in [offset, size), or size.
u64 bitmap_next_set(const u8 *bitmap, u64 size, u64 offset);
u64 bitmap_next_clear(const u8 *bitmap, u64 size, u64 offset);

// Adopts the firmware's table or builds one for the unaccepted descriptors
// of the first descriptor_count of map, before boot services end.
[[nodiscard]] EFI_STATUS efi_setup_unaccepted_table(u64 descriptor_count, efi_memory_map_buffer *map);
// Marks the whole units of [start, end) in the table and accepts the rest at
// once; for every unaccepted descriptor of the final map.
void efi_record_unaccepted_range(u64 start, u64 end);
// Accepts every still-unaccepted unit that meets [start, start + size) and
// clears its bits; nothing without a table.
void unaccepted_accept_range(u64 start, u64 size);
