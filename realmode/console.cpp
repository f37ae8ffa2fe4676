// The setup's console: the BIOS teletype always, a UART when the command
// line names one, and the BIOS keyboard and clock for the mode menu.
#include "realmode/console.hpp"

#include "extract/serial.hpp"
#include "realmode/bios.hpp"
#include "realmode/machine.hpp"

u32 serial_port_base;

void serial_put_byte(u8 c) {
    const u16 base = static_cast<u16>(serial_port_base);
    for (u32 tries = 0xFFFF; tries != 0; --tries) {
        if (port_io_table.read_byte(base + uart_line_status) & uart_transmit_empty) break;
        cpu_pause();
    }
    // A UART that never reports room still gets the byte.
    port_io_table.write_byte(c, base + uart_data);
}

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
    // A keyboard service that returns without touching the flags reads as
    // a key for ever; no BIOS keeps this many.
    for (int keys = 0x100; keys != 0 && key_available(); --keys) key_read();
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
