#pragma once
// The I/O ports a host test talks to: a bus that records every access and
// plays 8250 UARTs, the two VGA CRTC locations and the 8254 timer. Ports
// with no device read as a floating bus (all ones).
#include <map>
#include <string>
#include <vector>

#include "image/types.hpp"

namespace fake {

enum class port_op { read_byte, write_byte, write_word };

struct port_access {
    port_op op;
    u16 port;
    u16 value;
    bool operator==(const port_access&) const = default;
};

struct fake_uart {
    u8 line_control = 0;
    u8 interrupt_enable = 0;
    u8 fifo_control = 0;
    u8 modem_control = 0;
    u8 divisor_low = 0;
    u8 divisor_high = 0;
    bool transmitter_ready = true;
    int status_reads = 0;
    std::string sent;  // bytes written to the transmit register

    u16 divisor() const { return static_cast<u16>(divisor_high << 8 | divisor_low); }
    bool latch_open() const { return (line_control & 0x80) != 0; }
};

struct fake_crtc {
    u8 index = 0;
    u8 registers[32] = {};
    u16 cursor() const { return static_cast<u16>(registers[14] << 8 | registers[15]); }
};

struct fake_pit {
    bool present = true;
    // Read-backs that still report a null count before the count is loaded.
    int null_count_read_backs = 0;
    u16 count = 0;
    int read_backs = 0;
    int phase = -1;  // -1 none latched, 0 status, 1 low byte, 2 high byte
};

class fake_port_bus {
public:
    void reset() { *this = fake_port_bus{}; }
    // Points port_io_table and the fake CPU's raw IN/OUT at this bus.
    void install();

    fake_uart& attach_uart(u16 base) { return uarts[base]; }

    u8 read(u16 port);
    void write(u8 value, u16 port);
    void write_word(u16 value, u16 port);

    // Accesses of one port range [first, first + count).
    std::vector<port_access> accesses(u16 first, u16 count) const;

    std::map<u16, fake_uart> uarts;
    fake_crtc color_crtc;  // 0x3D4/0x3D5
    fake_crtc mono_crtc;   // 0x3B4/0x3B5
    fake_pit pit;
    std::vector<port_access> log;

private:
    fake_uart* uart_at(u16 port, u16* reg);
    u8 device_read(u16 port);
    void device_write(u8 value, u16 port);
};

extern fake_port_bus fake_ports;

// Resets the bus, installs it and makes a UART at 0x3F8 the serial console:
// the returned text is everything the console prints from then on, which is
// how a test reads the message of fatal_error (which then throws cpu_halted).
std::string& capture_console();

}  // namespace fake
