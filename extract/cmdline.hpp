#pragma once
// Lookups straight on the kernel command line in memory: words are runs of
// bytes above 0x20, and a scan never passes the NUL or the 64 KiB window that
// starts at the line's 16-byte paragraph.
#include "image/types.hpp"

// Length of the value of the last word name=value (cut to size - 1 bytes in
// buffer, NUL-terminated), -1 when none matches or address is 0.
int cmdline_get_value(u64 address, const char* name, char* buffer, int size);
// 1-based position of the first bare word name, 0 when absent, -1 when
// address is 0.
int cmdline_has_flag(u64 address, const char* name);

u64 boot_cmdline_address();
int boot_cmdline_get_value(const char* name, char* buffer, int size);
int boot_cmdline_has_flag(const char* name);
