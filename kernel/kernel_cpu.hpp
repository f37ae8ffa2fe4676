#pragma once
// The sample kernel's own hardware layer (kernel/cpu.S) and the ports it
// talks to.
#include "image/types.hpp"

extern "C" {
void kernel_outb(u16 port, u8 value);
u8 kernel_inb(u16 port);
[[noreturn]] void kernel_halt_forever();
}

constexpr u16 com1_base = 0x3F8;
// QEMU's isa-debug-exit device: the emulator exits with status (value << 1) | 1.
constexpr u16 debug_exit_port = 0xF4;
constexpr u8 debug_exit_pass = 0x10;  // QEMU exit status 33
constexpr u8 debug_exit_fail = 0x11;  // QEMU exit status 35

// Used before and after the switch to the kernel's own tables.
inline void serial_init() {
    kernel_outb(com1_base + 1, 0x00);  // no interrupts
    kernel_outb(com1_base + 3, 0x80);  // divisor latch
    kernel_outb(com1_base + 0, 0x01);  // 115200 baud
    kernel_outb(com1_base + 1, 0x00);
    kernel_outb(com1_base + 3, 0x03);  // 8N1
    kernel_outb(com1_base + 2, 0xC7);  // FIFOs on and cleared
    kernel_outb(com1_base + 4, 0x03);
}

inline void serial_put(char c) {
    // Bounded: a machine without a UART must not hang the kernel.
    for (u32 spin = 0; spin < 100000 && !(kernel_inb(com1_base + 5) & 0x20); ++spin) {
    }
    kernel_outb(com1_base, static_cast<u8>(c));
}

[[noreturn]] inline void debug_exit(u8 value) {
    kernel_outb(debug_exit_port, value);
    kernel_halt_forever();
}
