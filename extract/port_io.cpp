#include "extract/port_io.hpp"

#include "arch/cpu.hpp"

// Initialised data, like the console state that decides whether it is
// used: a halt before the clear of image_bss must not find a stale pointer.
[[gnu::section(".data.port_io_table")]] port_io_routines port_io_table = {};

u8 port_read_byte(u16 port) { return arch::inb(port); }
void port_write_byte(u8 value, u16 port) { arch::outb(value, port); }
void port_write_word(u16 value, u16 port) { arch::outw(value, port); }
