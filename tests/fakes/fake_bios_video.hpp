#pragma once
// A scripted video adapter with its BIOS and VBE: adapters, text and BIOS
// modes, VBE modes and EDID answering INT 10h, and the VGA's indexed
// registers behind its I/O ports, on the fake machine.
#include <map>
#include <utility>
#include <vector>

#include "tests/fakes/fake_machine.hpp"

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

struct video_bios : bios_service {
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

    // The VGA's indexed registers, [port][index], and the 16-bit writes
    // (index low, value high) to them; the miscellaneous output register.
    std::map<u16, std::map<u8, u8>> index_registers;
    std::map<u16, u8> last_index;
    std::vector<std::pair<u16, u16>> port_writes;  // (port, value)
    u8 misc_output = 0x01;

    static constexpr u16 mode_list_segment = 0xC000;
    u16 mode_list_offset = 0x0100;
    // A list without its 0xFFFF runs on to the end of its segment.
    bool list_end_marker = true;
    // More 4F01h calls than a segment holds mode numbers mean a probe that never stops.
    int mode_info_calls = 0;

    // Joins the fake machine as a BIOS service and as the VGA ports, in mode
    // 3 (80x25 text).
    video_bios();
    video_bios(const video_bios&) = delete;
    video_bios& operator=(const video_bios&) = delete;

    void text_mode_set(u8 new_mode, u16 cols, u8 rows, u8 font);
    bool answer(u8 vector, const bios_register_frame& in, bios_register_frame& out) override;
    // Index registers written through the given port, in order.
    std::vector<std::pair<u8, u8>> index_writes(u16 port) const;
};

}  // namespace fake
