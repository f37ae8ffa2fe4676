#pragma once
// Byte strings and number parsing for the image, which has no C library.
// Strings end at a NUL; bytes compare as unsigned values.
#include "image/types.hpp"

// 0 when the n bytes are equal, 1 otherwise; nothing about order.
[[nodiscard]] int bytes_differ(const void* a, const void* b, u64 n);
[[nodiscard]] int string_compare(const char* a, const char* b);
// -1, 0 or 1 over at most n bytes.
[[nodiscard]] int string_compare_n(const char* a, const char* b, u64 n);
[[nodiscard]] u64 string_length(const char* s);
// Reads no byte beyond s[n-1].
[[nodiscard]] u64 string_length_bounded(const char* s, u64 n);
[[nodiscard]] char* string_find(const char* haystack, const char* needle);
[[nodiscard]] char* string_find_char(const char* s, int c);

// Never fails; wraps modulo 2^64. end may be null.
u64 parse_unsigned(const char* s, char** end, int base);
i64 parse_signed(const char* s, char** end, int base);
// Strict: 0 with *result set, or -22 (no digits, trailing text, base above
// 16) or -34 (overflow) with *result untouched.
[[nodiscard]] int parse_unsigned_checked(const char* s, unsigned base, u64* result);
