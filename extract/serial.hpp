#pragma once
// The early serial console on an 8250/16550-compatible UART.
#include "image/types.hpp"

// I/O base of the serial console, 0 = none.
extern u32 serial_port_base;

void serial_port_setup(u16 port, int baud);
void serial_put_byte(u8 byte);
// Reads "earlyprintk", then "console", and sets up the port they name.
void serial_console_from_cmdline();
