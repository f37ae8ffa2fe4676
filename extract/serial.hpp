#pragma once
// The early serial console on an 8250/16550-compatible UART.
#include "image/types.hpp"

// The UART's registers, as offsets from its I/O base, and the line-status
// bit that tells the transmitter can take a byte.
constexpr u16 uart_data = 0;
constexpr u16 uart_interrupt_enable = 1;
constexpr u16 uart_fifo_control = 2;
constexpr u16 uart_line_control = 3;
constexpr u16 uart_modem_control = 4;
constexpr u16 uart_line_status = 5;
constexpr u8 uart_transmit_empty = 0x20;

// I/O base of the serial console, 0 = none.
extern u32 serial_port_base;

void serial_port_setup(u16 port, int baud);
void serial_put_byte(u8 byte);
// Reads "earlyprintk", then "console", and sets up the port they name.
void serial_console_from_cmdline();
