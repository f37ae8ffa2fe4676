#pragma once
// A scripted video BIOS with VBE: adapters, text and BIOS modes, VBE modes
// and EDID, answering INT 10h over the fake machine.
#include <map>
#include <set>

#include "tests/realmode_video/fake_setup.hpp"

namespace fake {

struct vbe_mode {
    u16 attributes;
    u16 width;
    u16 height;
    u8 bits_per_pixel;
    u8 memory_model = 6;
    u8 planes = 1;
    u8 layout[8] = {8, 16, 8, 8, 8, 0, 8, 24};
};

struct bios_text_mode {
    u16 columns;
    u8 rows;
    bool graphics = false;
    u8 cursor_low = 0;
};

struct video_bios {
    machine* m;
    int adapter = 2;  // 0 CGA/MDA, 1 EGA, 2 VGA
    u8 mode = 3;
    u16 columns = 80;
    u32 cursor_dx = 0;
    u32 cursor_cx = 0x0607;
    // VBE: none when version is 0.
    u16 vbe_version = 0;
    u32 capabilities = 0;
    u16 total_memory = 0x100;
    std::map<u16, vbe_mode> vbe_modes;   // what 4F01h answers
    std::vector<u16> vbe_list;           // what the controller lists
    bool dac_switch = false;
    bool protected_interface = false;
    bool ddc = false;
    std::map<u8, bios_text_mode> bios_modes;  // accepted by AH=00h besides 3 and 7
    int vbe_set = -1;

    static constexpr u16 mode_list_segment = 0xC000;
    u16 mode_list_offset = 0x0100;
    // A list without its 0xFFFF runs on to the end of its segment.
    bool list_end_marker = true;
    // More 4F01h calls than a segment holds mode numbers mean a probe that never stops.
    int mode_info_calls = 0;

    explicit video_bios(machine& mm) : m(&mm) { text_mode_set(3, 80, 25, 16); }

    void text_mode_set(u8 new_mode, u16 cols, u8 rows, u8 font);
    void operator()(u8 vector, const bios_register_frame& in, bios_register_frame& out);
};

}  // namespace fake
