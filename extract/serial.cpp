#include "extract/serial.hpp"

#include "arch/cpu.hpp"
#include "extract/port_io.hpp"

// Initialised data: it must keep its value across the clearing of the
// zero-initialised data.
[[gnu::section(".data")]] u32 serial_port_base = 0;

namespace {

constexpr u32 transmit_poll_limit = 0xFFFF;

}  // namespace

void serial_put_byte(u8 byte) {
    const u16 port = static_cast<u16>(serial_port_base);
    // A UART that never reports an empty transmitter costs a bounded wait;
    // the byte then goes out blindly.
    for (u32 reads = 1; reads <= transmit_poll_limit; ++reads) {
        if (port_io_table.read_byte(port + uart_line_status) & uart_transmit_empty) break;
        if (reads < transmit_poll_limit) arch::pause();
    }
    port_io_table.write_byte(byte, port + uart_data);
}
