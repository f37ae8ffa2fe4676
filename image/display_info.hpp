/*
 * Fixes the byte layout of two records and gives the helpers that interpret them. The functions
 * fb_base and set_fb_base join and split the framebuffer address, and efi_start_kind_of turns the
 * loader's tag into a start kind. Both records are embedded in the boot block, so a moved or
 * resized field breaks what loaders and the kernel proper exchange. The helpers keep no state and
 * work only on the record they are given.
 */
#pragma once
// The screen record and the firmware hand-over record of the boot-parameter
// block: what the console is, and how the system was started through UEFI.
#include "image/record_layout.hpp"
#include "image/types.hpp"

// Packing matters here: fb_flags lies at 0x36 and fb_base_high at 0x3A, neither a multiple of 4,
// so natural alignment would move both and enlarge the record.
struct [[gnu::packed]] display_info {
    u8 cursor_column;
    u8 cursor_row;
    u16 extended_memory_kib;
    u16 video_page;
    u8 video_mode;
    u8 screen_columns;
    u8 cursor_flags;
    u8 unused_09;
    u16 ega_info_bx;
    u8 unused_0c[2];
    u8 screen_rows;
    u8 display_kind;
    u16 font_height;
    u16 fb_width;
    u16 fb_height;
    u16 fb_bits_per_pixel;
    u32 fb_base_low;
    u32 fb_size;
    u8 unused_20[4];
    u16 fb_stride;
    // Each channel is a width in bits and the position of its lowest bit: width 8 with shift 16
    // puts red in bits 16 to 23 of a pixel.
    u8 red_width;
    u8 red_shift;
    u8 green_width;
    u8 green_shift;
    u8 blue_width;
    u8 blue_shift;
    u8 pad_width;
    u8 pad_shift;
    u16 vbe_pm_segment;
    u16 vbe_pm_offset;
    u16 image_pages;
    u16 vbe_mode_attributes;
    u32 fb_flags;
    u32 fb_base_high;
    // Fills the record from 0x3E to 64 bytes, where opaque_040 begins in the block.
    u8 unused_3e[2];
};
ORVAN_RECORD_FIELD(display_info, cursor_column, 0x00, 1);
ORVAN_RECORD_FIELD(display_info, cursor_row, 0x01, 1);
ORVAN_RECORD_FIELD(display_info, extended_memory_kib, 0x02, 2);
ORVAN_RECORD_FIELD(display_info, video_page, 0x04, 2);
ORVAN_RECORD_FIELD(display_info, video_mode, 0x06, 1);
ORVAN_RECORD_FIELD(display_info, screen_columns, 0x07, 1);
ORVAN_RECORD_FIELD(display_info, cursor_flags, 0x08, 1);
ORVAN_RECORD_FIELD(display_info, unused_09, 0x09, 1);
ORVAN_RECORD_FIELD(display_info, ega_info_bx, 0x0A, 2);
ORVAN_RECORD_FIELD(display_info, unused_0c, 0x0C, 2);
ORVAN_RECORD_FIELD(display_info, screen_rows, 0x0E, 1);
ORVAN_RECORD_FIELD(display_info, display_kind, 0x0F, 1);
ORVAN_RECORD_FIELD(display_info, font_height, 0x10, 2);
ORVAN_RECORD_FIELD(display_info, fb_width, 0x12, 2);
ORVAN_RECORD_FIELD(display_info, fb_height, 0x14, 2);
ORVAN_RECORD_FIELD(display_info, fb_bits_per_pixel, 0x16, 2);
ORVAN_RECORD_FIELD(display_info, fb_base_low, 0x18, 4);
ORVAN_RECORD_FIELD(display_info, fb_size, 0x1C, 4);
ORVAN_RECORD_FIELD(display_info, unused_20, 0x20, 4);
ORVAN_RECORD_FIELD(display_info, fb_stride, 0x24, 2);
ORVAN_RECORD_FIELD(display_info, red_width, 0x26, 1);
ORVAN_RECORD_FIELD(display_info, red_shift, 0x27, 1);
ORVAN_RECORD_FIELD(display_info, green_width, 0x28, 1);
ORVAN_RECORD_FIELD(display_info, green_shift, 0x29, 1);
ORVAN_RECORD_FIELD(display_info, blue_width, 0x2A, 1);
ORVAN_RECORD_FIELD(display_info, blue_shift, 0x2B, 1);
ORVAN_RECORD_FIELD(display_info, pad_width, 0x2C, 1);
ORVAN_RECORD_FIELD(display_info, pad_shift, 0x2D, 1);
ORVAN_RECORD_FIELD(display_info, vbe_pm_segment, 0x2E, 2);
ORVAN_RECORD_FIELD(display_info, vbe_pm_offset, 0x30, 2);
ORVAN_RECORD_FIELD(display_info, image_pages, 0x32, 2);
ORVAN_RECORD_FIELD(display_info, vbe_mode_attributes, 0x34, 2);
ORVAN_RECORD_FIELD(display_info, fb_flags, 0x36, 4);
ORVAN_RECORD_FIELD(display_info, fb_base_high, 0x3A, 4);
ORVAN_RECORD_FIELD(display_info, unused_3e, 0x3E, 2);
static_assert(sizeof(display_info) == 64);

// Values of `display_kind`.
enum class screen_kind : u8 {
    // A zeroed record reads as this kind.
    text_other = 0x00,  // EGA, CGA, MDA, Hercules
    vga = 0x01,
    vesa_framebuffer = 0x23,
    efi_framebuffer = 0x70,
};

// The BIOS mode whose text memory and CRTC sit at the monochrome addresses.
constexpr u8 video_mode_monochrome = 7;

// Bit of `cursor_flags`.
constexpr u8 cursor_hidden = 1u << 0;

// Bits of `fb_flags`.
constexpr u32 fb_flag_gop = 1u << 0;
// Neither fb_base nor set_fb_base looks at or changes this bit, so code that stores a high half
// must handle the flag separately.
constexpr u32 fb_flag_base_high = 1u << 1;

// Every reader joins the framebuffer base from both halves.
constexpr u64 fb_base(const display_info& d) {
    // The cast comes before the shift because shifting a 32-bit value by 32 is undefined. High 0x1
    // and low 0x80000000 give 0x180000000. A leftover high half would corrupt a base below 4 GiB.
    return static_cast<u64>(d.fb_base_high) << 32 | d.fb_base_low;
}
constexpr void set_fb_base(display_info& d, u64 base) {
    // The narrowing cast keeps bits 0 to 31; the next line stores the rest, so a smaller base also
    // clears the old high half.
    d.fb_base_low = static_cast<u32>(base);
    d.fb_base_high = static_cast<u32>(base >> 32);
}

// The high halves do not follow their low halves: the system table is split over 0x04 and 0x18,
// the memory map over 0x10 and 0x1C. Neither pair can be read as one u64.
struct [[gnu::packed]] efi_loader_info {
    u32 loader_tag;
    u32 system_table_low;
    u32 descriptor_size;
    u32 descriptor_version;
    u32 memory_map_low;
    u32 memory_map_bytes;
    u32 system_table_high;
    u32 memory_map_high;
};
ORVAN_RECORD_FIELD(efi_loader_info, loader_tag, 0x00, 4);
ORVAN_RECORD_FIELD(efi_loader_info, system_table_low, 0x04, 4);
ORVAN_RECORD_FIELD(efi_loader_info, descriptor_size, 0x08, 4);
ORVAN_RECORD_FIELD(efi_loader_info, descriptor_version, 0x0C, 4);
ORVAN_RECORD_FIELD(efi_loader_info, memory_map_low, 0x10, 4);
ORVAN_RECORD_FIELD(efi_loader_info, memory_map_bytes, 0x14, 4);
ORVAN_RECORD_FIELD(efi_loader_info, system_table_high, 0x18, 4);
ORVAN_RECORD_FIELD(efi_loader_info, memory_map_high, 0x1C, 4);
static_assert(sizeof(efi_loader_info) == 32);

constexpr u32 loader_tag_efi64 = four_character_tag("EL64");
constexpr u32 loader_tag_efi32 = four_character_tag("EL32");

// How the system was started, as the tag tells it: anything but the two
// known tags means a BIOS start, whatever else the record holds.
enum class efi_start_kind : u8 { none, efi32, efi64 };

constexpr efi_start_kind efi_start_kind_of(const efi_loader_info& info) {
    // The whole word is compared, since the two tags differ only in their last two characters. A
    // zeroed record matches neither and yields none.
    const u32 tag = info.loader_tag;
    if (tag == loader_tag_efi64) {
        return efi_start_kind::efi64;
    }
    if (tag == loader_tag_efi32) {
        return efi_start_kind::efi32;
    }
    return efi_start_kind::none;
}
