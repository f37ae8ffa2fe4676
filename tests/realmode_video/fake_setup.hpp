#pragma once
// A fake setup segment and BIOS for the disk and video steps: the segment,
// low memory behind FS, the BIOS call log, ports, console and keyboard.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "image/boot_block.hpp"
#include "realmode/bios.hpp"

namespace fake {

constexpr u16 segment_value = 0x1000;

struct bios_event {
    u8 vector;
    bios_register_frame in;
};

// A key the user presses after the clock's seconds changed that many times.
struct key_event {
    int second_changes;
    u8 key;
};

using bios_handler = std::function<void(u8 vector, const bios_register_frame& in, bios_register_frame& out)>;

struct machine {
    std::vector<u8> segment = std::vector<u8>(0x10000);
    std::vector<u8> low_memory = std::vector<u8>(0x100000);
    u16 fs = 0;
    std::vector<bios_event> calls;
    bios_handler handler;
    std::string command_line;  // read at any address other than 0
    std::string output;
    std::deque<key_event> keys;
    int second_changes_waited = 0;
    // Indexed registers behind the VGA ports: [port][index].
    std::map<u16, std::map<u8, u8>> index_registers;
    std::map<u16, u8> last_index;
    std::vector<std::pair<u16, u16>> port_writes;  // (port, value)
    u8 misc_output = 0x01;

    u8 low_byte_at(u32 linear) const { return low_memory[linear]; }
    void set_low_word(u32 linear, u16 v) {
        low_memory[linear] = static_cast<u8>(v);
        low_memory[linear + 1] = static_cast<u8>(v >> 8);
    }
    // Index registers written through the given port, in order.
    std::vector<std::pair<u8, u8>> index_writes(u16 port) const;
    std::vector<bios_event> calls_of(u8 vector, u8 ah) const;
};

extern machine* current;

// Resets the setup's state and the video state, installs the machine.
void reset(machine& m);

}  // namespace fake
