/*
 * Sends text to the serial port and to VGA text memory, each only when it is set up, and formats
 * numbers for both. The VGA side resumes at the cursor kept in the boot block, writes character
 * cells, scrolls at the bottom and stores the cursor back, so successive calls continue each
 * other. Screen geometry, text_memory, crtc_index_port and port_io_table must be set before the
 * first VGA output.
 */
#include "extract/console.hpp"

#include "image/boot_block.hpp"
#include "extract/memory.hpp"
#include "extract/port_io.hpp"
#include "extract/serial.hpp"

// Initialised data: a fatal halt can come before the copy clears image_bss
// (on the 64-bit entry), and then the console must read as "none" rather
// than as whatever memory held.
[[gnu::section(".data.text_columns")]] u32 text_columns = 0;
[[gnu::section(".data.text_rows")]] u32 text_rows = 0;
[[gnu::section(".data.text_memory")]] u64 text_memory = 0;
[[gnu::section(".data.crtc_index_port")]] u32 crtc_index_port = 0;

namespace {

constexpr u8 crtc_cursor_high = 14;
constexpr u8 crtc_cursor_low = 15;
constexpr int number_digits_max = 79;

// A cell is two bytes, character first and attribute second; with 80 columns, column 5 of row 2 is
// at offset 2 * (2 * 80 + 5) = 330. Callers write only the character, so the attribute stays.
volatile u8* text_cell(u32 x, u32 y) {
    return reinterpret_cast<volatile u8*>(static_cast<uptr>(text_memory)) +
           2 * (static_cast<u64>(y) * text_columns + x);
}

// Rejecting zero geometry also keeps the "- 1" computations on rows and columns from wrapping
// around. An 80 by 25 screen needs 4000 bytes and passes.
bool vga_usable() {
    return text_rows != 0 && text_columns != 0 &&
           2 * static_cast<u64>(text_rows) * text_columns <= text_window_bytes;
}

void serial_put_string(const char* text) {
    for (; *text != 0; ++text) {
        if (*text == '\n') serial_put_byte('\r');
        serial_put_byte(static_cast<u8>(*text));
    }
}

// The index port selects a cursor register and the data port takes its value, so each index write
// must come right before its data write. Position 330 goes out as high byte 1 and low byte 74.
void set_hardware_cursor(u32 position) {
    const u16 index = static_cast<u16>(crtc_index_port);
    const u16 data = static_cast<u16>(index + 1);
    port_io_table.write_byte(crtc_cursor_high, index);
    port_io_table.write_byte(static_cast<u8>(position >> 8), data);
    port_io_table.write_byte(crtc_cursor_low, index);
    port_io_table.write_byte(static_cast<u8>(position), data);
}

void vga_put_string(const char* text) {
    boot_parameter_block* block = boot_block_at(active_boot_block);
    // A loader's cursor outside the screen would place characters outside
    // the text window: keep it on the last column or row.
    u32 x = block->display_info.cursor_column;
    u32 y = block->display_info.cursor_row;
    if (x >= text_columns) x = text_columns - 1;
    if (y >= text_rows) y = text_rows - 1;

    for (; *text != 0; ++text) {
        const char c = *text;
        if (c != '\n') {
            *text_cell(x, y) = static_cast<u8>(c);
            // A full row falls through to the newline handling, so long text wraps.
            if (++x < text_columns) continue;
        }
        x = 0;
        if (y + 1 < text_rows)
            ++y;
        else
            text_screen_scroll();
    }
    block->display_info.cursor_column = static_cast<u8>(x);
    block->display_info.cursor_row = static_cast<u8>(y);
    set_hardware_cursor(y * text_columns + x);
}

}  // namespace

void console_put_string(const char* text) {
    if (serial_port_base != 0) serial_put_string(text);
    if (vga_usable()) vga_put_string(text);
}

void text_screen_scroll() {
    if (!vga_usable()) return;
    u8* cells = reinterpret_cast<u8*>(static_cast<uptr>(text_memory));
    const u64 row_bytes = 2 * static_cast<u64>(text_columns);
    // Source and destination overlap by all but one row, hence memmove. The old last row stays
    // behind and is blanked below, with its attributes kept.
    runtime::memmove(cells, cells + row_bytes, row_bytes * (text_rows - 1));
    for (u32 x = 0; x < text_columns; ++x)
        *text_cell(x, text_rows - 1) = ' ';
}

void console_put_number(u64 value, u32 base, int min_digits) {
    if (base < 2 || min_digits > number_digits_max) return;
    char digits[number_digits_max + 1];
    int i = number_digits_max;
    digits[i] = 0;
    int produced = 0;
    // Digits are filled in from the end of the buffer. Running at least once makes 0 print as "0",
    // and even base 2 yields at most 64 digits, which fits; 255 in base 16 with 4 digits gives
    // "00ff".
    do {
        const u32 d = static_cast<u32>(value % base);
        digits[--i] = static_cast<char>(d < 10 ? '0' + d : 'a' + (d - 10));
        value /= base;
        ++produced;
    } while (value != 0 || produced < min_digits);
    console_put_string(digits + i);
}

void console_put_hex(u64 value) { console_put_number(value, 16, 16); }

void console_put_decimal(u64 value) { console_put_number(value, 10, 1); }
