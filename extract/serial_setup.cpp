// The serial console's set-up from the options "earlyprintk" and "console".
// The 16-bit setup compiles this same file, so that both programs read the
// options by one set of rules.
#include "extract/cmdline.hpp"
#include "extract/port_io.hpp"
#include "extract/serial.hpp"
#include "extract/string.hpp"

namespace {

constexpr u8 line_8n1 = 0x03;
constexpr u8 line_divisor_latch = 0x80;
constexpr u8 modem_dtr_rts = 0x03;

constexpr int uart_clock_baud = 115200;
constexpr int default_baud = 9600;

constexpr u16 serial_port_bases[2] = {0x3F8, 0x2F8};

void uart_write(u16 port, u16 reg, u8 value) { port_io_table.write_byte(value, port + reg); }
u8 uart_read(u16 port, u16 reg) { return port_io_table.read_byte(port + reg); }

int baud_or_default(u64 parsed) {
    const u32 baud = static_cast<u32>(parsed);
    return baud == 0 ? default_baud : static_cast<int>(baud);
}

// The rate a UART already runs at, from its divisor latch. A latch that was
// never programmed reads 0 and defines no rate; the default rate stands in.
int programmed_baud(u16 port) {
    const u8 line = uart_read(port, uart_line_control);
    uart_write(port, uart_line_control, line | line_divisor_latch);
    const u8 low = uart_read(port, uart_data);
    const u8 high = uart_read(port, uart_interrupt_enable);
    uart_write(port, uart_line_control, line);
    const int divisor = high << 8 | low;
    return divisor == 0 ? default_baud : uart_clock_baud / divisor;
}

// Neither program shares the other's string routines, so the one test
// both need is here.
bool starts_with(const char* text, const char* prefix) {
    for (; *prefix != 0; ++prefix, ++text)
        if (*text != *prefix) return false;
    return true;
}

// The "earlyprintk" forms: serial[,0xPORT|,ttySn][,baud] and ttySn[,baud].
// Every index stays at or before the value's terminator.
void serial_from_earlyprintk(const char* v) {
    u16 port = 0;
    u32 p = 0;
    bool port_given_as_number = false;
    if (starts_with(v, "serial")) {
        port = serial_port_bases[0];
        p = 6;
        if (v[6] == ',' && v[7] == '0' && v[8] == 'x') {
            char* end;
            const u64 number = parse_unsigned(v + 7, &end, 16);
            if (number == 0 || end == v + 9) {
                p = 7;
            } else {
                port = static_cast<u16>(number);
                p = static_cast<u32>(end - v);
            }
            port_given_as_number = true;
        } else if (v[6] == ',') {
            p = 7;
        }
    } else {
        p = v[0] == ',' ? 1 : 0;
    }
    if (!port_given_as_number && starts_with(v + p, "ttyS")) {
        port = serial_port_bases[v[p + 4] == '1' ? 1 : 0];
        p += 4;
        if (v[p] != 0) ++p;
    }
    if (v[p] == ',') ++p;
    const int baud = baud_or_default(parse_unsigned(v + p, nullptr, 0));
    if (port != 0) serial_port_setup(port, baud);
}

// The "console" forms uart8250,io,PORT[,baud] and uart,io,PORT[,baud].
void serial_from_console(const char* v) {
    const char* number;
    if (starts_with(v, "uart8250,io,"))
        number = v + 12;
    else if (starts_with(v, "uart,io,"))
        number = v + 8;
    else
        return;
    char* end;
    const u16 port = static_cast<u16>(parse_unsigned(number, &end, 0));
    if (port == 0) return;
    const int baud = *end == ',' ? baud_or_default(parse_unsigned(end + 1, nullptr, 0))
                                 : programmed_baud(port);
    serial_port_setup(port, baud);
}

}  // namespace

void serial_port_setup(u16 port, int baud) {
    uart_write(port, uart_line_control, line_8n1);
    uart_write(port, uart_interrupt_enable, 0);
    uart_write(port, uart_fifo_control, 0);
    uart_write(port, uart_modem_control, modem_dtr_rts);
    const int divisor = uart_clock_baud / baud;
    const u8 line = uart_read(port, uart_line_control);
    uart_write(port, uart_line_control, line | line_divisor_latch);
    uart_write(port, uart_data, static_cast<u8>(divisor & 0xFF));
    uart_write(port, uart_interrupt_enable, static_cast<u8>((divisor >> 8) & 0xFF));
    uart_write(port, uart_line_control, line & static_cast<u8>(~line_divisor_latch));
    serial_port_base = port;
}

void serial_console_from_cmdline() {
    char earlyprintk[32];
    if (boot_cmdline_get_value("earlyprintk", earlyprintk, sizeof earlyprintk) > 0)
        serial_from_earlyprintk(earlyprintk);
    if (serial_port_base != 0) return;
    char console[64];
    if (boot_cmdline_get_value("console", console, sizeof console) > 0)
        serial_from_console(console);
}
