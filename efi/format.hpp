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
