#pragma once
// The steps of the stub's main routine, each in a file of its own.
#include "efi/efi_types.hpp"
#include "efi/memory_map.hpp"
#include "image/boot_block.hpp"

// What a loaded initial RAM disk looks like to the stub and the kernel proper.
struct initrd_config_table {
    u64 initrd_base;
    u64 initrd_bytes;
};

[[nodiscard]] EFI_STATUS efi_setup_5level_paging();
void efi_switch_paging_levels();
[[nodiscard]] EFI_STATUS efi_make_range_executable(u64 base, u64 size);
EFI_STATUS efi_rng_get_bytes(u64 size, void *out);
[[nodiscard]] EFI_STATUS efi_fetch_initrd(u64 loaded_image, u64 soft_limit, u64 hard_limit,
                                          initrd_config_table **table);
u8 efi_query_secure_boot();
void efi_request_memory_overwrite();
EFI_STATUS efi_collect_random_seed();
void efi_save_tpm_event_log();
EFI_STATUS efi_setup_graphics(display_info *screen);
void efi_collect_pci_option_roms(boot_parameter_block *block);
void efi_apply_apple_quirks(boot_parameter_block *block);
void efi_pci_stop_bus_masters();
