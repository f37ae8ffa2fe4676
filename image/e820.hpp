#pragma once
// The memory map and the BIOS disk records of the boot-parameter block.
#include "image/record_layout.hpp"
#include "image/types.hpp"

// A memory-map entry as loaders and the kernel proper exchange it; the BIOS
// call INT 15h EAX=0xE820 returns the same 20 bytes.
struct [[gnu::packed]] e820_range_descriptor {
    u64 range_base;
    u64 range_length;
    u32 range_kind;
};
ORVAN_RECORD_FIELD(e820_range_descriptor, range_base, 0x00, 8);
ORVAN_RECORD_FIELD(e820_range_descriptor, range_length, 0x08, 8);
ORVAN_RECORD_FIELD(e820_range_descriptor, range_kind, 0x10, 4);
static_assert(sizeof(e820_range_descriptor) == 20);

// Published values of `range_kind`; the BIOS may hand over others, which
// pass through unchanged.
enum class e820_kind : u32 {
    usable = 1,
    reserved = 2,
    acpi_reclaimable = 3,
    acpi_nvs = 4,
    unusable = 5,
    persistent = 7,
    e820_soft_reserved = 0xEFFF'FFFF,
};

constexpr u32 e820_table_slots = 128;

// Only kind 1 is free memory to the image; every other kind, unknown ones
// included, is left alone.
constexpr bool e820_is_usable(const e820_range_descriptor& range) {
    return range.range_kind == static_cast<u32>(e820_kind::usable);
}

// One disk that answered the EDD installation check.
struct [[gnu::packed]] edd_drive_record {
    u8 drive_number;
    u8 edd_version;
    u16 interface_bitmap;
    u16 bios_max_cylinder;
    u8 bios_max_head;
    u8 bios_sectors_per_track;
    u8 device_parameters[74];
};
ORVAN_RECORD_FIELD(edd_drive_record, drive_number, 0x00, 1);
ORVAN_RECORD_FIELD(edd_drive_record, edd_version, 0x01, 1);
ORVAN_RECORD_FIELD(edd_drive_record, interface_bitmap, 0x02, 2);
ORVAN_RECORD_FIELD(edd_drive_record, bios_max_cylinder, 0x04, 2);
ORVAN_RECORD_FIELD(edd_drive_record, bios_max_head, 0x06, 1);
ORVAN_RECORD_FIELD(edd_drive_record, bios_sectors_per_track, 0x07, 1);
ORVAN_RECORD_FIELD(edd_drive_record, device_parameters, 0x08, 74);
static_assert(sizeof(edd_drive_record) == 82);

constexpr u32 edd_record_slots = 6;
constexpr u32 mbr_signature_slots = 16;
constexpr u8 first_bios_hard_disk = 0x80;

// The extended-parameters buffer announces its own length before the call;
// the BIOS reports the sector size inside it.
constexpr u16 edd_device_parameters_length = 0x004A;
constexpr u32 edd_sector_size_offset = 0x18;

// Where a first sector keeps the disk signature and its boot signature.
constexpr u32 mbr_disk_signature_offset = 0x1B8;
constexpr u32 mbr_boot_signature_offset = 0x1FE;
constexpr u16 mbr_boot_signature = 0xAA55;
