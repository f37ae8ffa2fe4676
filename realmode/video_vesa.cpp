// The VESA card: VBE text modes and linear-framebuffer graphics modes, and
// the monitor's EDID read through VBE.
#include "image/boot_block.hpp"
#include "realmode/bios.hpp"
#include "realmode/machine.hpp"
#include "realmode/near_address.hpp"
#include "realmode/video.hpp"

// Lists the VBE modes the setup can use, sets one of them and records the framebuffer and the
// monitor's EDID in setup_block. vbe_modes_probe comes first: it fills the controller block and
// vbe_version, on which the later steps rely. vbe_mode_apply reads the chosen mode's information
// again before it sets the mode, and vbe_framebuffer_store then draws on both blocks. The BIOS
// calls that need a status go through vbe_call.
u16 vbe_version;

namespace {

// 0x4F in AL says the function exists, 0 in AH that it succeeded.
constexpr u16 vbe_success = 0x004F;
// With vesa_mode_base added, the highest number is 0x3FF, the last in the card's range.
constexpr u16 vbe_highest_mode = 0x1FF;
constexpr u32 max_listed_modes = 0x400;

// ModeAttributes bits.
constexpr u16 mode_supported_bios_output_text_mask = 0x15;
constexpr u16 mode_text_supported = 0x05;             // supported, BIOS output, text
constexpr u16 mode_graphics_linear = 0x99;            // supported, colour, graphics, linear
// Set in the mode number, it asks the BIOS for the linear framebuffer instead of the banked
// window.
constexpr u16 vbe_linear_framebuffer_bit = 1u << 14;

// ModeInfoBlock and VbeInfoBlock offsets.
constexpr int mi_attributes = 0x00;
constexpr int mi_bytes_per_line = 0x10;
constexpr int mi_x_resolution = 0x12;
constexpr int mi_y_resolution = 0x14;
constexpr int mi_planes = 0x18;
constexpr int mi_bits_per_pixel = 0x19;
constexpr int mi_memory_model = 0x1B;
constexpr int mi_image_pages = 0x1D;
constexpr int mi_red_mask_size = 0x1F;
constexpr int mi_phys_base = 0x28;
constexpr int ci_version = 0x04;
constexpr int ci_capabilities = 0x0A;
constexpr int ci_mode_list = 0x0E;
constexpr int ci_total_memory = 0x12;

constexpr u8 memory_model_packed_pixel = 4;
constexpr u8 memory_model_direct_colour = 6;

// VBE 2.0 and later define a 512-byte controller block, and a BIOS may write
// all of it although the setup asks for the 256-byte form: the mode
// information buffer behind it takes the rest, as it is cleared before every
// use and read only after the BIOS filled it.
struct [[gnu::packed]] vbe_buffers {
    u8 controller_info[256];
    u8 mode_info[256];
};
static_assert(sizeof(vbe_buffers) == 512);
static_assert(offsetof(vbe_buffers, mode_info) == 256);

vbe_buffers vbe_blocks;

u16 read_u16(const u8* buffer, int offset) {
    // The fields are little-endian and are put together bytewise, so their alignment does not
    // matter.
    return static_cast<u16>(buffer[offset] | buffer[offset + 1] << 8);
}
u32 read_u32(const u8* buffer, int offset) {
    return read_u16(buffer, offset) | static_cast<u32>(read_u16(buffer, offset + 2)) << 16;
}

// AX of the call, with ES:DI at the buffer (when there is one).
u16 vbe_call(u32 eax, u32 ebx, u32 ecx, u8* buffer, bios_register_frame* out) {
    bios_register_frame in;
    bios_frame_init(&in);
    in.eax = eax;
    in.ebx = ebx;
    in.ecx = ecx;
    if (buffer != nullptr) {
        // bios_frame_init has already set ES to the setup's own segment, so the offset is enough.
        in.edi = near_offset(buffer);
    } else {
        // DI is 0 from the cleared frame, so the call gets 0:0 as its pointer.
        in.es = 0;
    }
    bios_call(0x10, &in, out);
    return low_word(out->eax);
}

bool vbe_mode_info_read(u16 vbe_mode) {
    // A field the BIOS leaves unwritten then reads as 0 and not as the previous mode's value.
    for (u8& b : vbe_blocks.mode_info) {
        b = 0;
    }
    bios_register_frame out;
    return vbe_call(0x4F01, 0, vbe_mode, vbe_blocks.mode_info, &out) == vbe_success;
}

bool vbe_text_mode(u16 attributes) {
    // The mask includes the graphics bit, which must be clear: 0x0F passes, 0x1F does not.
    return (attributes & mode_supported_bios_output_text_mask) == mode_text_supported;
}

bool vbe_linear_graphics_mode(u16 attributes) {
    // All four bits must be set: 0x9B passes, while 0x1B lacks the linear bit and fails.
    return (attributes & mode_graphics_linear) == mode_graphics_linear;
}

void vbe_framebuffer_store() {
    display_info& d = setup_block.display_info;
    d.display_kind = static_cast<u8>(screen_kind::vesa_framebuffer);
    d.vbe_mode_attributes = read_u16(vbe_blocks.mode_info, mi_attributes);
    d.fb_stride = read_u16(vbe_blocks.mode_info, mi_bytes_per_line);
    d.fb_width = read_u16(vbe_blocks.mode_info, mi_x_resolution);
    d.fb_height = read_u16(vbe_blocks.mode_info, mi_y_resolution);
    const u8 bits_per_pixel = vbe_blocks.mode_info[mi_bits_per_pixel];
    d.fb_bits_per_pixel = bits_per_pixel;
    d.image_pages = vbe_blocks.mode_info[mi_image_pages];
    d.fb_base_low = read_u32(vbe_blocks.mode_info, mi_phys_base);
    // Four pairs of width and shift follow each other here: red, green, blue and padding. A 5:6:5
    // mode has 5, 11, 6, 5, 5, 0 in the first three.
    const u8* layout = vbe_blocks.mode_info + mi_red_mask_size;
    d.red_width = layout[0];
    d.red_shift = layout[1];
    d.green_width = layout[2];
    d.green_shift = layout[3];
    d.blue_width = layout[4];
    d.blue_shift = layout[5];
    d.pad_width = layout[6];
    d.pad_shift = layout[7];
    // Counted in blocks of 64 KiB, so 256 means 16 MiB. The value comes from the probe's
    // controller block.
    d.fb_size = read_u16(vbe_blocks.controller_info, ci_total_memory);

    // A palette mode's colours are as wide as the DAC that holds them.
    if (bits_per_pixel <= 8) {
        u8 dac_width = 6;
        // Capability bit 0 says the DAC can be switched from 6 to 8 bits. The call asks for 8 and
        // returns the width in force in BH; if it fails, 6 stands.
        if ((read_u32(vbe_blocks.controller_info, ci_capabilities) & 1) != 0) {
            bios_register_frame out;
            if (vbe_call(0x4F08, 0x0800, 0, nullptr, &out) == vbe_success) {
                dac_width = high_byte(out.ebx);
            }
        }
        d.red_width = dac_width;
        d.green_width = dac_width;
        d.blue_width = dac_width;
        d.pad_width = dac_width;
        d.red_shift = 0;
        d.green_shift = 0;
        d.blue_shift = 0;
        d.pad_shift = 0;
    }

    bios_register_frame out;
    // On success ES:DI points to the protected-mode interface; otherwise both fields stay as they
    // were.
    if (vbe_call(0x4F0A, 0, 0, nullptr, &out) == vbe_success) {
        d.vbe_pm_segment = out.es;
        d.vbe_pm_offset = low_word(out.edi);
    }
}

}  // namespace

int vbe_modes_probe() {
    // The list is whatever heap_mode_append adds from here on, so nothing else may take heap space
    // until the probe returns.
    video_cards[video_card_vesa].mode_list = heap_mode_list_start();
    for (u8& b : vbe_blocks.controller_info) {
        b = 0;
    }
    bios_register_frame out;
    if (vbe_call(0x4F00, 0, 0, vbe_blocks.controller_info, &out) != vbe_success) {
        return 0;
    }
    // The BIOS writes this signature over the cleared block; without it the other fields mean
    // nothing.
    if (read_u32(vbe_blocks.controller_info, 0) != four_character_tag("VESA")) {
        return 0;
    }
    vbe_version = read_u16(vbe_blocks.controller_info, ci_version);
    // VBE 1.1 and older describe their modes too loosely to offer them.
    if (vbe_version <= 0x0101) {
        return 0;
    }

    const u16 list_offset = read_u16(vbe_blocks.controller_info, ci_mode_list);
    const u16 list_segment = read_u16(vbe_blocks.controller_info, ci_mode_list + 2);
    // A list that lacks its 0xFFFF ends with its segment, and after
    // max_listed_modes numbers at the latest.
    u32 numbers_left = (0x10000 - list_offset) / 2;
    // An offset of 0xFFF0 leaves 8 numbers before the segment ends; an offset of 0 would leave
    // 0x8000 and is cut to 0x400.
    if (numbers_left > max_listed_modes) {
        numbers_left = max_listed_modes;
    }
    int count = 0;
    for (u16 at = list_offset; numbers_left != 0; --numbers_left, at = static_cast<u16>(at + 2)) {
        // Loaded in each round, so the read does not depend on what the last BIOS call left in FS.
        fs_load(list_segment);
        const u16 number = static_cast<u16>(fs_read_byte(at) | fs_read_byte(static_cast<u16>(at + 1)) << 8);
        if (number == 0xFFFF || !heap_has_entry_room()) {
            break;
        }
        // A higher number would fall outside the card's range once the base is added.
        if (number > vbe_highest_mode || !vbe_mode_info_read(number)) {
            continue;
        }
        const u16 attributes = read_u16(vbe_blocks.mode_info, mi_attributes);
        const u16 width = read_u16(vbe_blocks.mode_info, mi_x_resolution);
        const u16 height = read_u16(vbe_blocks.mode_info, mi_y_resolution);
        const u8 model = vbe_blocks.mode_info[mi_memory_model];
        if (vbe_text_mode(attributes)) {
            // Mode 0x109 is listed as 0x309, with depth 0 to mark it as text.
            heap_mode_append(static_cast<u16>(number + vesa_mode_base), width, height, 0);
        } else if (vbe_linear_graphics_mode(attributes) &&
                   (model == memory_model_packed_pixel || model == memory_model_direct_colour) &&
                   vbe_blocks.mode_info[mi_planes] == 1) {
            heap_mode_append(static_cast<u16>(number + vesa_mode_base), width, height,
                             vbe_blocks.mode_info[mi_bits_per_pixel]);
        } else {
            continue;
        }
        ++count;
    }
    return count;
}

int vbe_mode_apply(const video_mode_entry* entry) {
    // Undoes the base that the probe added: 0x318 becomes 0x118.
    u16 vbe_mode = static_cast<u16>(entry->mode_number - vesa_mode_base);
    // The buffer holds the last mode that was read, and the entry may come from no list at all, so
    // the mode is checked afresh.
    if (!vbe_mode_info_read(vbe_mode)) {
        return -1;
    }
    const u16 attributes = read_u16(vbe_blocks.mode_info, mi_attributes);
    const bool text = vbe_text_mode(attributes);
    if (!text) {
        if (!vbe_linear_graphics_mode(attributes)) {
            return -1;
        }
        // Added only after the information was read under the plain number: 0x118 becomes 0x4118.
        vbe_mode |= vbe_linear_framebuffer_bit;
    }
    bios_register_frame out;
    if (vbe_call(0x4F02, vbe_mode, 0, nullptr, &out) != vbe_success) {
        return -1;
    }
    // Changed only once the mode is set, so a refused mode leaves the flag as it was.
    graphic_mode = text ? 0 : 1;
    if (text) {
        // text_mode_state_store then reports this size instead of the one in the BIOS data area.
        force_columns = entry->width;
        force_rows = entry->height;
        do_restore = 1;
        return 0;
    }
    vbe_framebuffer_store();
    return 0;
}

void vbe_edid_read() {
    boot_parameter_block& block = setup_block;
    for (u8& b : block.monitor_edid) {
        // This filler remains if one of the checks below returns early.
        b = 0x13;
    }
    // The version is also 0 when the probe found no VBE, so that case ends here too.
    if (vbe_version < 0x0200) {
        return;
    }
    bios_register_frame out;
    // BL = 0 only asks whether the display data channel is supported; the call below, with BL = 1,
    // reads EDID block 0.
    if (vbe_call(0x4F15, 0, 0, nullptr, &out) != vbe_success) {
        return;
    }
    bios_register_frame in;
    bios_frame_init(&in);
    in.eax = 0x4F15;
    in.ebx = 1;
    in.ecx = 0;
    in.edx = 0;
    // ES already holds the setup's segment, so the BIOS writes straight into the boot parameters.
    in.edi = near_offset(block.monitor_edid);
    bios_call(0x10, &in, nullptr);
}
