#pragma once
// A fake of the machine the setup runs on: low memory with the setup segment
// at DS and more reached through FS and GS (with a gate on address line 20),
// the processor's CPUID, MSRs and FPU, the I/O ports and a BIOS whose
// services (disks, video, keyboard and clock: fake_bios_*.hpp) and a handler
// the test sets answer each INT. Calls are recorded so tests can check order
// and arguments.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "realmode/bios.hpp"

namespace fake {

// Thrown where the real setup would halt or leave real mode for good.
struct halted {};
struct jumped {
    u32 entry;
    u32 block;
};

struct bios_call_record {
    u8 vector;
    bios_register_frame in;
};

struct port_access {
    bool write;
    u16 port;
    u32 value;
};

// One BIOS service: answers the calls it owns and tells whether it did.
struct bios_service {
    virtual ~bios_service() = default;
    virtual bool answer(u8 vector, const bios_register_frame& in, bios_register_frame& out) = 0;
};

struct machine_state {
    std::vector<u8> memory = std::vector<u8>(0x110000);
    u16 ds = 0x1000;
    u16 fs = 0;
    u16 gs = 0;
    u32 esp = 0x7000;
    bool a20_open = false;
    std::vector<u16> fs_loads;

    // BIOS: the services in order, then the handler, answer one call; out
    // starts as a copy of in (carry and all), which is how a BIOS without the
    // service leaves it.
    std::vector<bios_service*> services;
    std::function<void(u8 vector, const bios_register_frame& in, bios_register_frame& out)> bios;
    std::vector<bios_call_record> bios_calls;
    std::string screen;  // AL of every INT 10h AH=0Eh

    // Ports: reads answer from the handler (default 0xFF, nothing there).
    std::function<u8(u16 port)> port_read;
    std::function<void(u16 port, u8 value)> port_written;
    std::function<void(u16 port, u16 value)> port_word_written;
    std::vector<port_access> ports;

    std::map<u32, std::array<u32, 4>> cpuid;  // by leaf (subleaf ignored)
    std::map<u32, u64> msrs;
    std::vector<u32> msr_writes;
    std::function<void(u32 index, u64 value)> msr_written;
    bool fpu_present = true;
    u32 cr0 = 0x10;
    bool interrupts_enabled = true;
    std::vector<u32> hook_calls;  // segment:offset of each far call to a loader's hook
};

// Fresh state for every test; the setup's own globals are cleared too.
machine_state& reset();
machine_state& state();

u32 linear(u16 segment, u16 offset);
void poke(u32 linear_address, const std::string& bytes);
u16 peek_word(u32 linear_address);
void poke_word(u32 linear_address, u16 value);
// The screen's text without the carriage return the console writes before
// each line feed.
std::string screen_lines();
// The calls of one INT with one AH, in order.
std::vector<bios_call_record> bios_calls_of(u8 vector, u8 ah);
// What the setup hands the BIOS by offset lies in the setup segment (at DS),
// or is a host object (a stack record): those get windows of their own
// above the segment's 64 KiB, so near_offset and near_pointer stay inverse.

// Writes of value to port, in order.
std::vector<u8> port_writes(u16 port);

}  // namespace fake
