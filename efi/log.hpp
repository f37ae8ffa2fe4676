#pragma once
// Messages of the EFI stub: a level marker, the "EFI stub: " prefix and the
// firmware's text console.
#include "efi/efi_types.hpp"
#include "image/types.hpp"

// A message starts with 0x01 and a level digit, or 'c' to continue an
// earlier line; the word ("ERROR: " ...) is part of the text itself.
#define EFI_LOG_ERROR "\001" "3"
#define EFI_LOG_WARNING "\001" "4"
#define EFI_LOG_INFO "\001" "6"
#define EFI_LOG_DEBUG "\001" "7"
#define EFI_LOG_CONTINUE "\001" "c"

// Hands one UTF-16 text to ConOut->OutputString; the status is the firmware's.
EFI_STATUS efi_put_ucs2(const u16 *text);

// Prints a UTF-8 text; every line feed reaches the console as CR LF.
void efi_put_utf8(const char *text);

// Returns 0 when filtered out, -1 when cut at 255 bytes, else the length of
// the formatted text without the prefix.
int efi_log(const char *format, ...);
