#pragma once
// The one bounded printf-style formatter of the 64-bit code: integers,
// characters, pointers, narrow strings and UTF-16 strings converted to UTF-8.
#include <cstdarg>

#include "image/types.hpp"

// Formats into buffer, never storing at or beyond buffer[size], and
// terminates the text whenever size > 0. Returns the length the whole output
// would have had (up to the end of the format or an unrecognised conversion).
// The caller's argument list is not advanced.
[[nodiscard]] int efi_vformat(char *buffer, u64 size, const char *format, va_list args);
int efi_format(char *buffer, u64 size, const char *format, ...);

// UTF-16 to UTF-8, one rule for everything that measures or converts such
// text. A valid pair is one 4-byte character; any other surrogate becomes
// U+FFFD (3 bytes), except a high surrogate that is the last of the
// `available` units, which is marked unpaired_at_end: what follows it is not
// known. Units need not be aligned.
struct efi_utf16_char {
    u32 code_point;
    u32 units;
    u32 bytes;
    bool unpaired_at_end;
};
efi_utf16_char efi_utf16_next(const u16 *text, u64 available);

// Converts the first `units` units of text as efi_utf16_next splits them,
// storing a character only whole and only when a terminator still fits
// behind it, then the terminator (size > 0). Returns the bytes the whole
// conversion takes.
u64 efi_utf16_to_utf8(char *buffer, u64 size, const u16 *text, u64 units);
