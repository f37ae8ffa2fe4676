#pragma once
// Where the pieces of the image lie, in the file and in memory. The fixed
// points are the ones loaders and firmware depend on; sizes that follow from
// the linked code and payload are measured by the assembler and stand in the
// header and the PE header.
#include "image/boot_protocol_header.hpp"
#include "image/types.hpp"

// ---- File layout ----------------------------------------------------------

constexpr u32 pe_header_file_offset = 0x40;
// Between the PE section headers and the boot-protocol header the boot sector
// is filled with 0xFF.
constexpr u32 pe_headers_end = 0x198;
constexpr u8 boot_sector_fill = 0xFF;
constexpr u32 boot_protocol_header_file_end = boot_protocol_header_offset + boot_protocol_header_bytes;
static_assert(boot_protocol_header_file_end == 0x26C);
constexpr u32 real_mode_entry_file_offset = 0x200;
constexpr u32 setup_entry_file_offset = 0x26C;

// Everything below the first section is "headers" to a PE loader, although
// the real-mode code already starts in it.
constexpr u32 pe_size_of_headers = 0x1000;
constexpr u32 setup_section_rva = 0x1000;
constexpr u32 setup_section_size = 0x3000;
constexpr u32 compat_section_rva = 0x4000;
constexpr u32 compat_section_size = 0x1000;
// The record list takes 16 bytes; the real-mode setup's data follows it
// within the same section.
constexpr u32 compat_list_bytes = 0x10;
constexpr u32 setup_data_file_offset = compat_section_rva + compat_list_bytes;
constexpr u32 text_section_rva = protected_image_file_offset;
static_assert(setup_section_rva + setup_section_size == compat_section_rva);
static_assert(compat_section_rva + compat_section_size == text_section_rva);

// Version text offsets in the header count from the real-mode entry.
constexpr u32 version_string_base = real_mode_entry_file_offset;

// The setup part ends its data with this word, so it can tell that a loader
// brought in all of it.
constexpr u32 image_end_signature_value = 0x5A5A'AA55;

// ---- Protected-mode image (offsets from its start) -------------------------

constexpr u32 boot_entry_32_offset = 0x0;
constexpr u32 boot_entry_64_offset = 0x200;
// Loaders enter the 64-bit handover through a jump this far past the 32-bit
// handover entry.
constexpr u32 efi_handover_64_distance = 0x200;

// ---- Run-time layout -------------------------------------------------------

constexpr u64 page_size = 0x1000;
// The processor's larger pages.
constexpr u64 page_size_2m = u64{1} << 21;
constexpr u64 page_size_1g = u64{1} << 30;
constexpr u32 entry_stack_size = 16 * 1024;
constexpr u32 page_table_area_size = 0x2'0000;
constexpr u64 align_up(u64 value, u64 granule) { return (value + granule - 1) / granule * granule; }
