// Address line 20 must be on before protected mode, or every address at and
// above 1 MiB wraps to low memory. Methods are tried from the gentlest on.
#include "realmode/a20.hpp"

#include "realmode/bios.hpp"
#include "realmode/machine.hpp"
#include "realmode/steps.hpp"

namespace {

constexpr u16 kbc_status_port = 0x64;
constexpr u16 kbc_command_port = 0x64;
constexpr u16 kbc_data_port = 0x60;
constexpr u16 fast_a20_port = 0x92;
constexpr u8 kbc_output_full = 1u << 0;
constexpr u8 kbc_input_full = 1u << 1;

constexpr u32 quick_tries = 32;
// Methods that act through slow hardware need this long to show.
constexpr u32 slow_tries = 0x20'0000;
constexpr int passes = 255;

void a20_via_bios() {
    bios_register_frame frame;
    bios_frame_init(&frame);
    frame.eax = 0x2401;
    bios_call(0x15, &frame, nullptr);
}

void a20_via_kbc() {
    (void)kbc_drain();
    port_io_table.write_byte(0xD1, kbc_command_port);  // write output port
    (void)kbc_drain();
    port_io_table.write_byte(0xDF, kbc_data_port);  // A20 on
    (void)kbc_drain();
    port_io_table.write_byte(0xFF, kbc_command_port);  // null command
    (void)kbc_drain();
}

void a20_via_fast_port() {
    u8 v = port_io_table.read_byte(fast_a20_port);
    // Bit 0 resets the processor.
    v = static_cast<u8>((v & ~1u) | 2u);
    port_io_table.write_byte(v, fast_a20_port);
}

}  // namespace

u32 a20_wraparound_test(u32 loops) {
    fs_load(0x0000);
    gs_load(0xFFFF);
    const u32 saved = fs_read_dword(0x200);
    u32 v = saved;
    while (loops-- != 0) {
        fs_write_dword(0x200, ++v);
        port_delay();
        // FFFF:0210 is linear 0x100200, or 0x200 again with the gate closed.
        const u32 r = gs_read_dword(0x210);
        if (r != v) {
            fs_write_dword(0x200, saved);
            return r ^ v;
        }
    }
    fs_write_dword(0x200, saved);
    return 0;
}

int kbc_drain() {
    int no_controller_budget = 32;
    for (u32 polls = 100'000; polls != 0; --polls) {
        port_delay();
        const u8 status = port_io_table.read_byte(kbc_status_port);
        if (status == 0xFF && --no_controller_budget == 0) return -1;
        if (status & kbc_output_full) {
            port_delay();
            (void)port_io_table.read_byte(kbc_data_port);
        } else if (!(status & kbc_input_full)) {
            return 0;
        }
    }
    return -1;
}

int a20_gate_open() {
    for (int pass = 0; pass < passes; ++pass) {
        if (a20_wraparound_test(quick_tries)) return 0;
        a20_via_bios();
        if (a20_wraparound_test(quick_tries)) return 0;
        const bool kbc_present = kbc_drain() == 0;
        if (a20_wraparound_test(quick_tries)) return 0;
        if (kbc_present) {
            a20_via_kbc();
            if (a20_wraparound_test(slow_tries)) return 0;
        }
        a20_via_fast_port();
        if (a20_wraparound_test(slow_tries)) return 0;
    }
    return -1;
}
