#pragma once
// Output on the BIOS screen and the serial line, the setup's formatting
// engine, and its keyboard and clock. All BIOS services go through bios_call.
#include <stdarg.h>

#include "extract/serial.hpp"
#include "image/types.hpp"

void console_put_char(int c);
void console_put_string(const char* s);


// Each argument is 32 bits wide; strings and 'n' targets are setup offsets.
char* format_number(char* out, u32 value, int base, int width, int precision, int flags);
int format_text(char* out, const char* format, va_list args);
int format_to_buffer(char* out, const char* format, ...);
// Formats straight onto the console; returns the number of bytes.
int print_formatted(const char* format, ...);

int key_available();
u8 rtc_read_seconds();
u8 key_read();
void key_flush();
// A key's character code, or 0 after about 30 seconds.
u8 key_read_with_timeout();
