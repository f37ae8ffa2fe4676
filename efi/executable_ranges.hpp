#pragma once
// Making code that the stub placed itself executable under firmware that
// maps fresh allocations non-executable.
#include "efi/efi_types.hpp"

[[nodiscard]] EFI_STATUS efi_make_range_executable(u64 start, u64 size);
void efi_protect_image_regions(u64 image_base, u32 image_size, u64 code_size);
