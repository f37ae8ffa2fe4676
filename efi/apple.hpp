#pragma once
// What the stub does only on Apple firmware, and the SMBIOS look-ups it needs.
#include "image/types.hpp"

// The first SMBIOS structure of `type`, or NULL.
const u8 *efi_smbios_find_record(u8 type);
// String number *string_number_field of the structure's string set, or NULL.
const char *efi_smbios_record_string(const u8 *record, const u8 *string_number_field);
