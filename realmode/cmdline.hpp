#pragma once
// The setup's own command-line scanners and string routines. The command
// line is addressed linearly and read through FS; callers make sure the
// address is below 1 MiB first.
#include "image/types.hpp"

constexpr u32 real_mode_address_limit = 0xFFFFF;

int cmdline_get_value(u32 address, const char* name, char* buffer, int size);
int cmdline_has_flag(u32 address, const char* name);
// cmdline_get_value on the block's command line, -1 when that lies above 1 MiB.
int boot_cmdline_get_value(const char* name, char* buffer, int size);

int string_compare(const char* a, const char* b);
int string_compare_n(const char* a, const char* b, u32 n);
u32 string_length(const char* s);
u32 string_length_bounded(const char* s, u32 n);
const char* string_find(const char* haystack, const char* needle);
const char* string_find_char(const char* s, int c);
int bytes_differ(const void* a, const void* b, u32 n);
int is_hex_digit(int c);
u64 parse_unsigned(const char* s, char** end, int base);
i32 parse_signed(const char* s, char** end, int base);
int parse_unsigned_checked(const char* s, int base, u64* result);
int parse_unsigned_checked32(const char* s, int base, u32* result);
