#pragma once
// The decompressor's output: the serial console and VGA text memory, at the
// cursor the setup code or the boot loader left in the screen record.
#include "image/types.hpp"

// Set by the extraction driver from the screen record; while both geometry
// values are 0 (and no serial console exists) output goes nowhere.
extern u32 text_columns;
extern u32 text_rows;
extern u64 text_memory;      // 0xB8000, or 0xB0000 for the monochrome mode 7
extern u32 crtc_index_port;  // 0x3D4, or 0x3B4 for mode 7; data port is +1

// Bytes the VGA text window holds from text_memory on; a geometry larger
// than that turns VGA output off.
constexpr u64 text_window_bytes = 0x8000;

void console_put_string(const char* text);
void text_screen_scroll();
// Refused (prints nothing) for a base below 2 or more than 79 digits.
void console_put_number(u64 value, u32 base, int min_digits);
void console_put_hex(u64 value);
void console_put_decimal(u64 value);
