#pragma once
// The header a boot loader reads to learn how to load the image and into
// which it writes what it did. The same 0x7B bytes lie at file offset 0x1F1
// and at offset 0x1F1 of every boot-parameter block that carries a copy.
#include "image/record_layout.hpp"
#include "image/types.hpp"

constexpr usize boot_protocol_header_offset = 0x1F1;
constexpr usize boot_protocol_header_bytes = 0x7B;

struct [[gnu::packed]] boot_protocol_header {
    u8 real_mode_sectors;
    u16 mount_root_readonly;
    u32 protected_part_paragraphs;
    u16 legacy_ramdisk_word;
    u16 video_mode_request;
    u16 root_fs_device;
    u16 boot_sector_signature;
    u8 entry_jump[2];
    u32 header_signature;
    u16 protocol_revision;
    u32 real_mode_hook;
    u16 low_load_segment;
    u16 version_string_offset;
    u8 loader_id;
    u8 load_control_flags;
    u16 real_mode_move_size;
    u32 protected_mode_entry;
    u32 initrd_address_low;
    u32 initrd_size_low;
    u32 reserved_220;
    u16 heap_boundary_offset;
    u8 loader_version_extension;
    u8 loader_kind_extension;
    u32 command_line_low;
    u32 initrd_ceiling;
    u32 load_alignment;
    u8 can_relocate;
    u8 alignment_floor_log2;
    u16 capability_flags;
    u32 command_line_limit;
    u32 platform_kind;
    u64 platform_data;
    u32 compressed_payload_start;
    u32 compressed_payload_size;
    u64 extension_chain;
    u64 preferred_load_address;
    u32 required_buffer_size;
    u32 efi_handover_entry_offset;
    u32 image_info_offset;
};

// Offsets are written as block (and file) offsets, the form in which loaders
// know them.
#define ORVAN_HEADER_FIELD(field, block_offset, width) \
    ORVAN_RECORD_FIELD(boot_protocol_header, field,    \
                       (block_offset) - boot_protocol_header_offset, width)
ORVAN_HEADER_FIELD(real_mode_sectors, 0x1F1, 1);
ORVAN_HEADER_FIELD(mount_root_readonly, 0x1F2, 2);
ORVAN_HEADER_FIELD(protected_part_paragraphs, 0x1F4, 4);
ORVAN_HEADER_FIELD(legacy_ramdisk_word, 0x1F8, 2);
ORVAN_HEADER_FIELD(video_mode_request, 0x1FA, 2);
ORVAN_HEADER_FIELD(root_fs_device, 0x1FC, 2);
ORVAN_HEADER_FIELD(boot_sector_signature, 0x1FE, 2);
ORVAN_HEADER_FIELD(entry_jump, 0x200, 2);
ORVAN_HEADER_FIELD(header_signature, 0x202, 4);
ORVAN_HEADER_FIELD(protocol_revision, 0x206, 2);
ORVAN_HEADER_FIELD(real_mode_hook, 0x208, 4);
ORVAN_HEADER_FIELD(low_load_segment, 0x20C, 2);
ORVAN_HEADER_FIELD(version_string_offset, 0x20E, 2);
ORVAN_HEADER_FIELD(loader_id, 0x210, 1);
ORVAN_HEADER_FIELD(load_control_flags, 0x211, 1);
ORVAN_HEADER_FIELD(real_mode_move_size, 0x212, 2);
ORVAN_HEADER_FIELD(protected_mode_entry, 0x214, 4);
ORVAN_HEADER_FIELD(initrd_address_low, 0x218, 4);
ORVAN_HEADER_FIELD(initrd_size_low, 0x21C, 4);
ORVAN_HEADER_FIELD(reserved_220, 0x220, 4);
ORVAN_HEADER_FIELD(heap_boundary_offset, 0x224, 2);
ORVAN_HEADER_FIELD(loader_version_extension, 0x226, 1);
ORVAN_HEADER_FIELD(loader_kind_extension, 0x227, 1);
ORVAN_HEADER_FIELD(command_line_low, 0x228, 4);
ORVAN_HEADER_FIELD(initrd_ceiling, 0x22C, 4);
ORVAN_HEADER_FIELD(load_alignment, 0x230, 4);
ORVAN_HEADER_FIELD(can_relocate, 0x234, 1);
ORVAN_HEADER_FIELD(alignment_floor_log2, 0x235, 1);
ORVAN_HEADER_FIELD(capability_flags, 0x236, 2);
ORVAN_HEADER_FIELD(command_line_limit, 0x238, 4);
ORVAN_HEADER_FIELD(platform_kind, 0x23C, 4);
ORVAN_HEADER_FIELD(platform_data, 0x240, 8);
ORVAN_HEADER_FIELD(compressed_payload_start, 0x248, 4);
ORVAN_HEADER_FIELD(compressed_payload_size, 0x24C, 4);
ORVAN_HEADER_FIELD(extension_chain, 0x250, 8);
ORVAN_HEADER_FIELD(preferred_load_address, 0x258, 8);
ORVAN_HEADER_FIELD(required_buffer_size, 0x260, 4);
ORVAN_HEADER_FIELD(efi_handover_entry_offset, 0x264, 4);
ORVAN_HEADER_FIELD(image_info_offset, 0x268, 4);
#undef ORVAN_HEADER_FIELD
static_assert(sizeof(boot_protocol_header) == boot_protocol_header_bytes);

// Values that `video_mode_request` can carry besides plain mode numbers.
constexpr u16 mode_standard = 0xFFFF;
constexpr u16 mode_extended = 0xFFFE;
constexpr u16 mode_ask = 0xFFFD;
constexpr u16 mode_keep = 0x0F04;
constexpr u16 mode_recalc_flag = 0x8000;

// Bits of `load_control_flags`.
constexpr u8 load_control_image_bit = 1u << 0;
constexpr u8 randomised_placement = 1u << 1;
constexpr u8 heap_offset_valid = 1u << 7;

// Bits of `capability_flags`: bits 0 to 6 travel as the image sets them.
constexpr u16 capability_image_bits = 0x007F;
constexpr u16 memory_encryption_requested = 1u << 7;

// The longest command line; the code holds this number itself instead of
// trusting the field, which a loader could have changed.
constexpr u32 command_line_max_bytes = 0x7FF;

// What the EFI stub writes into a block that it built itself.
constexpr u8 efi_stub_loader_id = 0x21;
constexpr u32 efi_stub_initrd_ceiling = 0x7FFF'FFFF;

// The old command-line protocol: a magic word at 0x20 of the setup's data
// segment, the command line's offset at 0x22.
constexpr u16 old_command_line_magic = 0xA33F;
constexpr u16 old_command_line_magic_offset = 0x20;
constexpr u16 old_command_line_pointer_offset = 0x22;
constexpr u16 old_command_line_high_segment = 0x9000;

// The values this image carries in its file.
constexpr u8 header_real_mode_sectors = 0x27;
constexpr u16 header_mount_root_readonly = 1;
constexpr u16 header_boot_sector_signature = 0xAA55;
inline constexpr u8 header_entry_jump[2] = {0xEB, 0x6A};
constexpr u32 header_magic = four_character_tag("HdrS");
constexpr u16 header_protocol_revision = 0x020F;
constexpr u16 header_low_load_segment = 0x1000;
constexpr u8 header_load_control_flags = load_control_image_bit;
constexpr u16 header_real_mode_move_size = 0x8000;
constexpr u32 header_protected_mode_entry = 0x0010'0000;
constexpr u16 header_heap_boundary_offset = 0x5C00;
constexpr u32 header_initrd_ceiling = 0x7FFF'FFFF;
constexpr u32 header_load_alignment = 0x0020'0000;
constexpr u8 header_can_relocate = 1;
constexpr u8 header_alignment_floor_log2 = 21;
constexpr u16 header_capability_flags = capability_image_bits;
constexpr u64 header_preferred_load_address = 0x0100'0000;

// The real-mode part, boot sector included, precedes the protected-mode image.
constexpr u32 protected_image_file_offset = (header_real_mode_sectors + 1u) * 512u;
static_assert(protected_image_file_offset == 0x5000);

// The header values that follow from the linked code and the payload.
struct image_header_layout {
    u32 protected_part_paragraphs;
    u16 version_string_offset;
    u32 compressed_payload_start;
    u32 compressed_payload_size;
    u32 required_buffer_size;
    u32 efi_handover_entry_offset;
    u32 image_info_offset;
};

// The header exactly as the image file carries it: loader-owned fields 0.
constexpr boot_protocol_header image_boot_protocol_header(const image_header_layout& layout) {
    boot_protocol_header h{};
    h.real_mode_sectors = header_real_mode_sectors;
    h.mount_root_readonly = header_mount_root_readonly;
    h.protected_part_paragraphs = layout.protected_part_paragraphs;
    h.video_mode_request = mode_standard;
    h.boot_sector_signature = header_boot_sector_signature;
    h.entry_jump[0] = header_entry_jump[0];
    h.entry_jump[1] = header_entry_jump[1];
    h.header_signature = header_magic;
    h.protocol_revision = header_protocol_revision;
    h.low_load_segment = header_low_load_segment;
    h.version_string_offset = layout.version_string_offset;
    h.load_control_flags = header_load_control_flags;
    h.real_mode_move_size = header_real_mode_move_size;
    h.protected_mode_entry = header_protected_mode_entry;
    h.heap_boundary_offset = header_heap_boundary_offset;
    h.initrd_ceiling = header_initrd_ceiling;
    h.load_alignment = header_load_alignment;
    h.can_relocate = header_can_relocate;
    h.alignment_floor_log2 = header_alignment_floor_log2;
    h.capability_flags = header_capability_flags;
    h.command_line_limit = command_line_max_bytes;
    h.compressed_payload_start = layout.compressed_payload_start;
    h.compressed_payload_size = layout.compressed_payload_size;
    h.preferred_load_address = header_preferred_load_address;
    h.required_buffer_size = layout.required_buffer_size;
    h.efi_handover_entry_offset = layout.efi_handover_entry_offset;
    h.image_info_offset = layout.image_info_offset;
    return h;
}
