#pragma once
// The 4096-byte boot-parameter block: everything the boot path learns travels
// in it, from a loader, the setup or the EFI stub to the kernel proper.
#include "image/boot_protocol_header.hpp"
#include "image/display_info.hpp"
#include "image/e820.hpp"
#include "image/record_layout.hpp"
#include "image/types.hpp"

constexpr usize boot_block_bytes = 4096;

// The sub-records are named as their types; the qualified type names keep
// the two apart inside the record.
struct [[gnu::packed]] boot_parameter_block {
    ::display_info display_info;
    u8 opaque_040[20];
    u8 unused_054[4];
    u8 opaque_058[8];
    u32 speedstep_query_result[4];
    u64 rsdp_physical_address;
    u8 unused_078[8];
    u8 opaque_080[64];
    u32 initrd_address_high;
    u32 initrd_size_high;
    u32 command_line_high;
    u8 unused_0cc[112];
    u32 cc_blob_location;
    u8 monitor_edid[128];
    ::efi_loader_info efi_loader_info;
    u32 e801_memory_kib;
    u32 entry_stack_slot;
    u8 e820_count;
    u8 edd_record_count;
    u8 mbr_signature_count;
    u8 keyboard_shift_state;
    u8 secure_boot_state;
    u8 unused_1ed[2];
    u8 stale_fields_marker;
    u8 unused_1f0;
    ::boot_protocol_header boot_protocol_header;
    u8 unused_26c[36];
    u32 mbr_signatures[mbr_signature_slots];
    e820_range_descriptor e820_ranges[e820_table_slots];
    u8 unused_cd0[48];
    edd_drive_record edd_records[edd_record_slots];
    u8 unused_eec[0x114];
};
ORVAN_RECORD_FIELD(boot_parameter_block, display_info, 0x000, 64);
ORVAN_RECORD_FIELD(boot_parameter_block, opaque_040, 0x040, 20);
ORVAN_RECORD_FIELD(boot_parameter_block, unused_054, 0x054, 4);
ORVAN_RECORD_FIELD(boot_parameter_block, opaque_058, 0x058, 8);
ORVAN_RECORD_FIELD(boot_parameter_block, speedstep_query_result, 0x060, 16);
ORVAN_RECORD_FIELD(boot_parameter_block, rsdp_physical_address, 0x070, 8);
ORVAN_RECORD_FIELD(boot_parameter_block, unused_078, 0x078, 8);
ORVAN_RECORD_FIELD(boot_parameter_block, opaque_080, 0x080, 64);
ORVAN_RECORD_FIELD(boot_parameter_block, initrd_address_high, 0x0C0, 4);
ORVAN_RECORD_FIELD(boot_parameter_block, initrd_size_high, 0x0C4, 4);
ORVAN_RECORD_FIELD(boot_parameter_block, command_line_high, 0x0C8, 4);
ORVAN_RECORD_FIELD(boot_parameter_block, unused_0cc, 0x0CC, 112);
ORVAN_RECORD_FIELD(boot_parameter_block, cc_blob_location, 0x13C, 4);
ORVAN_RECORD_FIELD(boot_parameter_block, monitor_edid, 0x140, 128);
ORVAN_RECORD_FIELD(boot_parameter_block, efi_loader_info, 0x1C0, 32);
ORVAN_RECORD_FIELD(boot_parameter_block, e801_memory_kib, 0x1E0, 4);
ORVAN_RECORD_FIELD(boot_parameter_block, entry_stack_slot, 0x1E4, 4);
ORVAN_RECORD_FIELD(boot_parameter_block, e820_count, 0x1E8, 1);
ORVAN_RECORD_FIELD(boot_parameter_block, edd_record_count, 0x1E9, 1);
ORVAN_RECORD_FIELD(boot_parameter_block, mbr_signature_count, 0x1EA, 1);
ORVAN_RECORD_FIELD(boot_parameter_block, keyboard_shift_state, 0x1EB, 1);
ORVAN_RECORD_FIELD(boot_parameter_block, secure_boot_state, 0x1EC, 1);
ORVAN_RECORD_FIELD(boot_parameter_block, unused_1ed, 0x1ED, 2);
ORVAN_RECORD_FIELD(boot_parameter_block, stale_fields_marker, 0x1EF, 1);
ORVAN_RECORD_FIELD(boot_parameter_block, unused_1f0, 0x1F0, 1);
ORVAN_RECORD_FIELD(boot_parameter_block, boot_protocol_header, 0x1F1, 0x7B);
ORVAN_RECORD_FIELD(boot_parameter_block, unused_26c, 0x26C, 36);
ORVAN_RECORD_FIELD(boot_parameter_block, mbr_signatures, 0x290, 64);
ORVAN_RECORD_FIELD(boot_parameter_block, e820_ranges, 0x2D0, 0xA00);
ORVAN_RECORD_FIELD(boot_parameter_block, unused_cd0, 0xCD0, 48);
ORVAN_RECORD_FIELD(boot_parameter_block, edd_records, 0xD00, 0x1EC);
ORVAN_RECORD_FIELD(boot_parameter_block, unused_eec, 0xEEC, 0x114);
static_assert(sizeof(boot_parameter_block) == boot_block_bytes);
static_assert(boot_protocol_header_offset == 0x1F1);

// Values of `secure_boot_state`.
enum class secure_boot_mode : u8 {
    not_determined = 0,
    unknown = 1,
    disabled = 2,
    enabled = 3,
};

// The address of the block in use, for the routines that are not handed it.
// Every routine that receives the block sets this before calling anything
// that reads it. The 16-bit setup addresses its own block and never uses it.
extern u64 active_boot_block;

inline boot_parameter_block* boot_block_at(u64 address) {
    return reinterpret_cast<boot_parameter_block*>(static_cast<uptr>(address));
}

// The 64-bit values that the block splits into halves kept apart. A loader
// that fills only the low halves thereby gives addresses below 4 GiB.
constexpr u64 join_halves(u32 high, u32 low) {
    return static_cast<u64>(high) << 32 | low;
}

constexpr u64 command_line_address(const boot_parameter_block& b) {
    return join_halves(b.command_line_high, b.boot_protocol_header.command_line_low);
}
constexpr void set_command_line_address(boot_parameter_block& b, u64 a) {
    b.boot_protocol_header.command_line_low = static_cast<u32>(a);
    b.command_line_high = static_cast<u32>(a >> 32);
}

constexpr u64 initrd_address(const boot_parameter_block& b) {
    return join_halves(b.initrd_address_high, b.boot_protocol_header.initrd_address_low);
}
constexpr void set_initrd_address(boot_parameter_block& b, u64 a) {
    b.boot_protocol_header.initrd_address_low = static_cast<u32>(a);
    b.initrd_address_high = static_cast<u32>(a >> 32);
}

constexpr u64 initrd_size(const boot_parameter_block& b) {
    return join_halves(b.initrd_size_high, b.boot_protocol_header.initrd_size_low);
}
constexpr void set_initrd_size(boot_parameter_block& b, u64 size) {
    b.boot_protocol_header.initrd_size_low = static_cast<u32>(size);
    b.initrd_size_high = static_cast<u32>(size >> 32);
}

constexpr u64 system_table_address(const efi_loader_info& e) {
    return join_halves(e.system_table_high, e.system_table_low);
}
constexpr void set_system_table_address(efi_loader_info& e, u64 a) {
    e.system_table_low = static_cast<u32>(a);
    e.system_table_high = static_cast<u32>(a >> 32);
}
constexpr u64 system_table_address(const boot_parameter_block& b) {
    return system_table_address(b.efi_loader_info);
}
constexpr void set_system_table_address(boot_parameter_block& b, u64 a) {
    set_system_table_address(b.efi_loader_info, a);
}

constexpr u64 memory_map_address(const efi_loader_info& e) {
    return join_halves(e.memory_map_high, e.memory_map_low);
}
constexpr void set_memory_map_address(efi_loader_info& e, u64 a) {
    e.memory_map_low = static_cast<u32>(a);
    e.memory_map_high = static_cast<u32>(a >> 32);
}
constexpr u64 memory_map_address(const boot_parameter_block& b) {
    return memory_map_address(b.efi_loader_info);
}
constexpr void set_memory_map_address(boot_parameter_block& b, u64 a) {
    set_memory_map_address(b.efi_loader_info, a);
}

// The table has 128 slots whatever count an outside loader wrote; every
// reader takes the count from here so that none runs past the table.
constexpr u32 e820_valid_count(const boot_parameter_block& b) {
    const u32 count = b.e820_count;
    return count < e820_table_slots ? count : e820_table_slots;
}

// The parts of a block that stay valid when a loader marks the rest stale.
struct boot_block_range {
    u32 offset;
    u32 length;
};

constexpr usize boot_block_keep_entries = 20;
inline constexpr boot_block_range boot_block_keep_list[boot_block_keep_entries] = {
    {0x000, 0x40},  {0x040, 0x14}, {0x058, 0x08}, {0x060, 0x10},
    {0x080, 0x10},  {0x090, 0x10}, {0x0A0, 0x10}, {0x0B0, 0x10},
    {0x1C0, 0x20},  {0x1E0, 0x04}, {0x1E4, 0x04}, {0x1E8, 0x01},
    {0x1E9, 0x01},  {0x1EA, 0x01}, {0x290, 0x40}, {0x1EC, 0x01},
    {0x1F1, 0x7B},  {0x2D0, 0xA00}, {0xD00, 0x1EC}, {0x13C, 0x04},
};

// Applies the sanitising rule: with `stale_fields_marker` set, every byte
// outside the keep list becomes 0, the marker with them, so a second call
// finds nothing to do. `scratch` is the caller's own 4096 bytes; its content
// is lost.
void sanitize_boot_block(boot_parameter_block& block, boot_parameter_block& scratch);
