#pragma once
// Leaving boot services and turning the final EFI memory map into the
// block's E820 table.
#include "efi/efi_types.hpp"
#include "efi/memory_map.hpp"
#include "image/boot_block.hpp"

// Set once ExitBootServices has been called, whatever it answered: from then
// on the firmware's console and Exit are off limits.
extern bool efi_exit_boot_services_called;

struct efi_exit_boot_context {
    boot_parameter_block *block;
    efi_loader_info *loader_info;
};

using efi_exit_boot_callback = EFI_STATUS (*)(efi_memory_map_buffer *map, void *context);

// Spill room for E820 entries beyond the block's 128, sized while boot
// services still exist.
struct efi_e820_spill {
    u64 record;
    u64 bytes;
};

[[nodiscard]] EFI_STATUS efi_leave_boot_services(EFI_HANDLE image, void *context, efi_exit_boot_callback callback);
EFI_STATUS efi_fill_loader_info(efi_memory_map_buffer *map, void *context);

// Everything of the exit that needs boot services; on success they are gone.
[[nodiscard]] EFI_STATUS exit_boot(EFI_HANDLE image, efi_exit_boot_context *context, efi_e820_spill *spill);
// The conversion after boot services have ended; calls no firmware service.
[[nodiscard]] EFI_STATUS efi_convert_memory_map_to_e820(boot_parameter_block *block, const efi_e820_spill &spill);
