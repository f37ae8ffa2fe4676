// The VGA card: the standard text modes of CGA, MDA, Hercules, EGA and VGA
// adapters, with the fonts and CRTC timing that give 28 to 60 rows.
#include "extract/port_io.hpp"
#include "image/boot_block.hpp"
#include "realmode/bios.hpp"
#include "realmode/video.hpp"

namespace {

// The miscellaneous output register is read at one port and written at another, so changing some
// of its bits takes both.
constexpr u16 misc_output_read_port = 0x3CC;
constexpr u16 misc_output_write_port = 0x3C2;

// The first entry is plain 80x25 and also serves CGA-class adapters, for which the probe reports a
// count of 1.
constexpr video_mode_entry vga_modes[] = {
    {0x0F00, 80, 25, 0}, {0x0F01, 80, 50, 0}, {0x0F02, 80, 43, 0}, {0x0F03, 80, 28, 0},
    {0x0F05, 80, 30, 0}, {0x0F06, 80, 34, 0}, {0x0F07, 80, 60, 0},
};
constexpr video_mode_entry ega_modes[] = {{0x0F00, 80, 25, 0}, {0x0F01, 80, 43, 0}};

void int10(u32 eax, u32 ebx, u32 ecx) {
    bios_register_frame in;
    bios_frame_init(&in);
    in.eax = eax;
    in.ebx = ebx;
    in.ecx = ecx;
    bios_call(0x10, &in, nullptr);
}

// Bit 7 of the returned AL is a flag that the screen was not cleared, so it is masked off to leave
// the bare mode number.
u8 current_bios_mode() {
    bios_register_frame in;
    bios_register_frame out;
    bios_frame_init(&in);
    in.eax = 0x0F00;
    bios_call(0x10, &in, &out);
    return low_byte(out.eax) & 0x7F;
}

}  // namespace

// Bit 0 of the register says whether the CRTC answers at the colour ports (0x3D4) or the
// monochrome ones (0x3B4).
u16 vga_crtc_port() {
    return (port_io_table.read_byte(misc_output_read_port) & 1) != 0 ? 0x3D4 : 0x3B4;
}

u8 vga_index_read(u16 port, u8 index) {
    port_io_table.write_byte(index, port);
    return port_io_table.read_byte(static_cast<u16>(port + 1));
}

// One word write sets index and data together: the low byte goes to the index port and the high
// byte to the data port after it. Value 0x0C for register 0x11 goes out as 0x0C11.
void vga_index_write(u8 value, u16 port, u8 index) {
    port_io_table.write_word(static_cast<u16>(value << 8 | index), port);
}

int vga_adapter_probe() {
    boot_parameter_block& block = setup_block;
    bios_register_frame in;
    bios_register_frame out;
    bios_frame_init(&in);
    in.eax = 0x1200;
    in.ebx = 0x10;
    bios_call(0x10, &in, &out);
    block.display_info.ega_info_bx = low_word(out.ebx);
    // A BIOS without EGA services leaves BL as it was.
    if (low_byte(out.ebx) == 0x10) {
        adapter_kind = adapter_cga;
    } else {
        bios_frame_init(&in);
        in.eax = 0x1A00;
        bios_call(0x10, &in, &out);
        // A BIOS that knows this call echoes 0x1A in AL; otherwise the adapter is taken for an
        // EGA.
        if (low_byte(out.eax) == 0x1A) {
            adapter_kind = adapter_vga;
            block.display_info.display_kind = static_cast<u8>(screen_kind::vga);
        } else {
            adapter_kind = adapter_ega;
        }
    }

    const char* name = "CGA/MDA/HGC";
    const video_mode_entry* modes = vga_modes;
    int count = 1;
    if (adapter_kind == adapter_ega) {
        name = "EGA";
        modes = ega_modes;
        count = 2;
    } else if (adapter_kind == adapter_vga) {
        name = "VGA";
        count = 7;
    }
    video_cards[video_card_vga].card_name = name;
    video_cards[video_card_vga].mode_list = modes;
    return count;
}

// The row count follows from the scan lines in force: 400 / 8 = 50, 350 / 8 = 43 and 480 / 8 = 60.
void vga_font_8x8() {
    int10(0x1112, 0, 0);
    int10(0x1200, 0x20, 0);     // print-screen routine that knows the row count
    int10(0x1201, 0x34, 0);     // cursor emulation off
    int10(0x0100, 0, 0x0607);
}

void vga_font_8x14() {
    int10(0x1111, 0, 0);
    int10(0x1201, 0x34, 0);
    int10(0x0100, 0, 0x0B0C);
}

void vga_480_lines() {
    const u16 crtc = vga_crtc_port();
    // Register 0x11 first: it lifts the write protection of registers 0 to 7.
    vga_index_write(0x0C, crtc, 0x11);
    vga_index_write(0x0B, crtc, 0x06);
    vga_index_write(0x3E, crtc, 0x07);
    vga_index_write(0xEA, crtc, 0x10);
    vga_index_write(0xDF, crtc, 0x12);
    vga_index_write(0xE7, crtc, 0x15);
    vga_index_write(0x04, crtc, 0x16);
    const u8 misc = port_io_table.read_byte(misc_output_read_port);
    // Bits 0, 2 and 3 keep the CRTC address and clock selection; the rest is forced, including the
    // sync polarities that announce 480 lines.
    port_io_table.write_byte(static_cast<u8>((misc & 0x0D) | 0xE2), misc_output_write_port);
}

// Runs after any font load, because that makes the BIOS recompute the display end. Register 0x12
// takes the low eight bits of lines - 1 and 0x3E in register 7 supplies bit 8 as 1: 480 gives 479
// = 0x1DF, so 0xDF is written. Only 257 to 512 lines fit this.
void vga_display_end(u16 lines) {
    const u16 crtc = vga_crtc_port();
    vga_index_write(0x3E, crtc, 0x07);
    vga_index_write(static_cast<u8>(lines - 1), crtc, 0x12);
}

// Starts from a standard text mode, so each case builds on known timing and font; monochrome mode
// 7 stays monochrome.
int vga_mode_apply(const video_mode_entry* entry) {
    int10(current_bios_mode() == 7 ? 0x0007 : 0x0003, 0, 0);
    do_restore = 1;
    force_columns = entry->width;
    force_rows = entry->height;
    switch (entry->mode_number) {
    case 0x0F01:
        vga_font_8x8();
        break;
    case 0x0F02:
        int10(0x1201, 0x30, 0);  // 350 scan lines from the next mode set on
        int10(0x0003, 0, 0);
        vga_font_8x8();
        break;
    case 0x0F03:
        vga_font_8x14();
        break;
    case 0x0F05:
        vga_480_lines();
        vga_display_end(480);
        break;
    case 0x0F06:
        vga_480_lines();
        vga_font_8x14();
        // 34 rows of 14 lines need 476, so the last four of the 480 lines are left out.
        vga_display_end(476);
        break;
    case 0x0F07:
        vga_480_lines();
        vga_font_8x8();
        vga_display_end(480);
        break;
    default:
        break;
    }
    return 0;
}
