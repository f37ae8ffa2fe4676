#pragma once
// The bitmap of memory that a confidential-computing guest has not accepted
// yet, in 2 MiB units, shared with the firmware and the kernel proper.
#include <cstddef>

#include "efi/efi_types.hpp"
#include "efi/guids.hpp"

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

// Accepts [start, end) on the platform, or stops the boot.
void accept_memory_range(u64 start, u64 end);
