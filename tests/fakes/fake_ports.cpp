/*
 * Routes port I/O from the code under test into the one global bus, whether it comes through
 * port_io_table or through the fake processor's port hooks. The bus logs an access and hands it to
 * device_read or device_write, which choose the device by port number and carry out its side
 * effects. The installed hooks name fake_ports itself, so install() connects that object whichever
 * bus it is called on.
 */
#include "tests/fakes/fake_ports.hpp"

#include "extract/port_io.hpp"
#include "extract/serial.hpp"
#include "tests/fakes/fake_cpu.hpp"

namespace fake {

fake_port_bus fake_ports;

namespace {
u8 table_read(u16 port) { return fake_ports.read(port); }
void table_write(u8 value, u16 port) { fake_ports.write(value, port); }
void table_write_word(u16 value, u16 port) { fake_ports.write_word(value, port); }
}  // namespace

void fake_port_bus::install() {
    port_io_table.read_byte = table_read;
    port_io_table.write_byte = table_write;
    port_io_table.write_word = table_write_word;
    // Byte reads alone reach the bus and its log. A wider read gives all ones of its width: 0xFFFF
    // for width 2, 0xFFFFFFFF for width 4.
    fake_cpu.port_in = [](u16 port, int width) -> u32 {
        return width == 1 ? fake_ports.read(port) : 0xFFFF'FFFFu >> (32 - 8 * width);
    };
    fake_cpu.port_out = [](u32 value, u16 port, int width) {
        if (width == 1) fake_ports.write(static_cast<u8>(value), port);
        else if (width == 2) fake_ports.write_word(static_cast<u16>(value), port);
    };
}

std::string& capture_console() {
    // Reset has to come first, as it would also drop a UART attached earlier. The returned
    // reference survives further attach_uart calls because map nodes do not move, but the next
    // reset destroys the string behind it.
    fake_ports.reset();
    fake_ports.install();
    serial_port_base = 0x3F8;
    return fake_ports.attach_uart(0x3F8).sent;
}

// A UART covers eight ports from its base, so 0x3FD on one at 0x3F8 gives register 5. On no match
// *reg stays unset and must not be read.
fake_uart* fake_port_bus::uart_at(u16 port, u16* reg) {
    for (auto& [base, uart] : uarts)
        if (port >= base && port < base + 8) {
            *reg = static_cast<u16>(port - base);
            return &uart;
        }
    return nullptr;
}

u8 fake_port_bus::read(u16 port) {
    const u8 value = device_read(port);
    log.push_back({port_op::read_byte, port, value});
    return value;
}

void fake_port_bus::write(u8 value, u16 port) {
    log.push_back({port_op::write_byte, port, value});
    device_write(value, port);
}

void fake_port_bus::write_word(u16 value, u16 port) {
    log.push_back({port_op::write_word, port, value});
    // Low byte first, so one word can select and load a CRTC register: 0x120E to 0x3D4 sets index
    // 14, then stores 0x12 in it.
    device_write(static_cast<u8>(value), port);
    device_write(static_cast<u8>(value >> 8), static_cast<u16>(port + 1));
}

std::vector<port_access> fake_port_bus::accesses(u16 first, u16 count) const {
    std::vector<port_access> out;
    for (const port_access& a : log)
        if (a.port >= first && a.port < first + count) out.push_back(a);
    return out;
}

u8 fake_port_bus::device_read(u16 port) {
    u16 reg;
    if (fake_uart* u = uart_at(port, &reg)) {
        switch (reg) {
            case 0: return u->latch_open() ? u->divisor_low : 0;
            case 1: return u->latch_open() ? u->divisor_high : u->interrupt_enable;
            case 2: return 0x01;  // no interrupt pending
            case 3: return u->line_control;
            case 4: return u->modem_control;
            case 5:
                ++u->status_reads;
                return u->transmitter_ready ? 0x60 : 0x00;
            default: return 0;
        }
    }
    if (port == 0x3D5) return color_crtc.registers[color_crtc.index & 31];
    if (port == 0x3B5) return mono_crtc.registers[mono_crtc.index & 31];
    if (port == 0x40 && pit.present) {
        const int phase = pit.phase;
        // One read-back serves three reads, status, low byte and high byte, then the phase falls
        // to -1, where reads give the low byte and change nothing.
        pit.phase = phase >= 0 && phase < 2 ? phase + 1 : -1;
        if (phase == 0) {
            // The command has already counted itself, so with null_count_read_backs at 2 the first
            // two statuses are 0x76 and the third is 0x36.
            const bool null_count = pit.read_backs <= pit.null_count_read_backs;
            return static_cast<u8>(0x36 | (null_count ? 0x40 : 0));
        }
        if (phase == 2) return static_cast<u8>(pit.count >> 8);
        return static_cast<u8>(pit.count);
    }
    return 0xFF;
}

void fake_port_bus::device_write(u8 value, u16 port) {
    u16 reg;
    if (fake_uart* u = uart_at(port, &reg)) {
        switch (reg) {
            case 0:
                if (u->latch_open()) u->divisor_low = value;
                else u->sent.push_back(static_cast<char>(value));
                break;
            case 1:
                if (u->latch_open()) u->divisor_high = value;
                else u->interrupt_enable = value;
                break;
            case 2: u->fifo_control = value; break;
            case 3: u->line_control = value; break;
            case 4: u->modem_control = value; break;
            default: break;
        }
        return;
    }
    if (port == 0x3D4) color_crtc.index = value;
    else if (port == 0x3D5) color_crtc.registers[color_crtc.index & 31] = value;
    else if (port == 0x3B4) mono_crtc.index = value;
    else if (port == 0x3B5) mono_crtc.registers[mono_crtc.index & 31] = value;
    else if (port == 0x43 && pit.present && value == 0xC2) {
        ++pit.read_backs;
        pit.phase = 0;
    }
}

}  // namespace fake
