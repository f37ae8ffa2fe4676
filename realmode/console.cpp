// The setup's console: the BIOS teletype always, a UART when the command
// line names one, and the BIOS keyboard and clock for the mode menu.
#include "realmode/console.hpp"

#include "realmode/bios.hpp"
#include "realmode/cmdline.hpp"
#include "realmode/machine.hpp"

u32 serial_port_base;

namespace {

constexpr u16 uart_data = 0;
constexpr u16 uart_interrupt_enable = 1;
constexpr u16 uart_fifo_control = 2;
constexpr u16 uart_line_control = 3;
constexpr u16 uart_modem_control = 4;
constexpr u16 uart_line_status = 5;
constexpr u8 line_control_divisor_latch = 0x80;
constexpr u8 line_status_transmit_empty = 0x20;
constexpr u32 uart_clock_baud = 115200;
constexpr int default_baud = 9600;
constexpr u16 serial_ports[2] = {0x3F8, 0x2F8};

void serial_put_byte(u8 c) {
    const u16 base = static_cast<u16>(serial_port_base);
    for (u32 tries = 0xFFFF; tries != 0; --tries) {
        if (port_io_table.read_byte(base + uart_line_status) & line_status_transmit_empty) break;
        cpu_pause();
    }
    // A UART that never reports room still gets the byte.
    port_io_table.write_byte(c, base + uart_data);
}

int baud_or_default(u64 parsed) {
    const int baud = static_cast<int>(static_cast<u32>(parsed));
    return baud == 0 ? default_baud : baud;
}

bool starts_with(const char* s, const char* prefix) {
    return string_compare_n(s, prefix, string_length(prefix)) == 0;
}

void serial_from_earlyprintk(u32 cmdline) {
    char v[32];
    if (cmdline_get_value(cmdline, "earlyprintk", v, sizeof v) <= 0) return;
    u16 port = 0;
    u32 p = 0;
    bool skip_tty = false;
    if (starts_with(v, "serial")) {
        port = serial_ports[0];
        p = 6;
        if (v[6] == ',' && v[7] == '0' && v[8] == 'x') {
            char* end;
            port = static_cast<u16>(parse_unsigned(v + 7, &end, 16));
            p = static_cast<u32>(end - v);
            if (port == 0 || end == v + 9) {
                port = serial_ports[0];
                p = 7;
            }
            skip_tty = true;
        } else if (v[6] == ',') {
            p = 7;
        }
    } else {
        p = v[0] == ',' ? 1 : 0;
    }
    if (!skip_tty && starts_with(v + p, "ttyS")) {
        port = serial_ports[v[p + 4] == '1' ? 1 : 0];
        p += 5;
    }
    if (v[p] == ',') ++p;
    const int baud = baud_or_default(parse_unsigned(v + p, nullptr, 0));
    if (port != 0) serial_port_setup(port, baud);
}

void serial_from_console(u32 cmdline) {
    char v[64];
    if (cmdline_get_value(cmdline, "console", v, sizeof v) <= 0) return;
    const char* text;
    if (starts_with(v, "uart8250,io,"))
        text = v + 12;
    else if (starts_with(v, "uart,io,"))
        text = v + 8;
    else
        return;
    char* end;
    const u16 port = static_cast<u16>(parse_unsigned(text, &end, 0));
    if (port == 0) return;
    int baud;
    if (*end == ',') {
        baud = baud_or_default(parse_unsigned(end + 1, nullptr, 0));
    } else {
        // Keep the rate the UART already runs at.
        const u8 c = port_io_table.read_byte(port + uart_line_control);
        port_io_table.write_byte(c | line_control_divisor_latch, port + uart_line_control);
        const u8 low = port_io_table.read_byte(port + uart_data);
        const u8 high = port_io_table.read_byte(port + uart_interrupt_enable);
        port_io_table.write_byte(c, port + uart_line_control);
        const u32 divisor = static_cast<u32>(high) << 8 | low;
        // A UART whose rate was never programmed reads 0: it gets the
        // default rate, as on the decompressor's console, not a division by zero.
        baud = divisor == 0 ? default_baud : static_cast<int>(uart_clock_baud / divisor);
    }
    serial_port_setup(port, baud);
}

}  // namespace

void console_put_char(int c) {
    if (c == '\n') console_put_char('\r');
    bios_register_frame frame;
    bios_frame_init(&frame);
    frame.eax = 0x0E00 | static_cast<u8>(c);
    frame.ebx = 0x0007;
    frame.ecx = 1;
    bios_call(0x10, &frame, nullptr);
    if (serial_port_base != 0) serial_put_byte(static_cast<u8>(c));
}

void console_put_string(const char* s) {
    for (; *s != '\0'; ++s) console_put_char(static_cast<u8>(*s));
}

void serial_port_setup(u16 port, int baud) {
    port_io_table.write_byte(0x03, port + uart_line_control);
    port_io_table.write_byte(0x00, port + uart_interrupt_enable);
    port_io_table.write_byte(0x00, port + uart_fifo_control);
    port_io_table.write_byte(0x03, port + uart_modem_control);
    const u32 divisor = uart_clock_baud / static_cast<u32>(baud);
    const u8 c = port_io_table.read_byte(port + uart_line_control);
    port_io_table.write_byte(c | line_control_divisor_latch, port + uart_line_control);
    port_io_table.write_byte(static_cast<u8>(divisor), port + uart_data);
    port_io_table.write_byte(static_cast<u8>(divisor >> 8), port + uart_interrupt_enable);
    port_io_table.write_byte(c & ~line_control_divisor_latch, port + uart_line_control);
    serial_port_base = port;
}

void serial_console_from_cmdline() {
    // Above 1 MiB the setup cannot reach the command line at all.
    const u32 cmdline = setup_block.boot_protocol_header.command_line_low;
    if (cmdline > real_mode_address_limit) return;
    serial_from_earlyprintk(cmdline);
    if (serial_port_base != 0) return;
    serial_from_console(cmdline);
}

int key_available() {
    bios_register_frame in, out;
    bios_frame_init(&in);
    in.eax = 0x0100;
    bios_call(0x16, &in, &out);
    return (out.eflags & eflags_zero) ? 0 : 1;
}

u8 rtc_read_seconds() {
    bios_register_frame in, out;
    bios_frame_init(&in);
    in.eax = 0x0200;
    bios_call(0x1A, &in, &out);
    return high_byte(out.edx);
}

u8 key_read() {
    bios_register_frame in, out;
    bios_frame_init(&in);
    in.eax = 0x0000;
    bios_call(0x16, &in, &out);
    return low_byte(out.eax);
}

void key_flush() {
    while (key_available()) key_read();
}

u8 key_read_with_timeout() {
    u8 seconds = rtc_read_seconds();
    for (int changes = 30;;) {
        if (key_available()) return key_read();
        const u8 now = rtc_read_seconds();
        if (now != seconds) {
            if (--changes == 0) return 0;
            seconds = now;
        }
    }
}
