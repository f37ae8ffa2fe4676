#pragma once
// The kernel command line of a PE start, made from the image's load options.
#include "efi/efi_types.hpp"
#include "image/types.hpp"

// Each firmware-bug warning prints once per boot, however many callers
// pass such options.
extern u8 load_option_warned;
extern u8 optional_data_warned;

// A NUL-terminated UTF-8 line of at most 2047 bytes in EfiLoaderData pool
// memory that the kernel proper keeps, or NULL when the pool is exhausted.
[[nodiscard]] char *efi_build_cmdline_from_load_options(u64 loaded_image);

// Some firmwares pass a whole boot-option record instead of its optional
// data; when the options parse as one, they are replaced by that data
// (NULL and 0 when it is empty). Anything else is left as it is.
void efi_apply_load_option_workaround(void **options, u32 *size);
