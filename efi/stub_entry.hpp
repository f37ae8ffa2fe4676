#pragma once
// The stub's main routine and the globals it owns.
#include "efi/efi_types.hpp"
#include "image/boot_block.hpp"

extern "C" {
[[noreturn]] void efi_stub_entry(EFI_HANDLE image, u64 system_table, boot_parameter_block *block);
// Jumps to the kernel proper with the block in RSI; never returns.
[[noreturn]] void efi_enter_kernel(u64 entry, boot_parameter_block *block);
}

[[noreturn]] void efi_exit_image(EFI_HANDLE image, EFI_STATUS status);
void efi_decompress_error(const char *message);

// UTF-16 texts compared unit by unit; a shorter text ends the comparison at
// its NUL, never reading past it.
bool efi_text16_equal(u64 text, const char16_t *wanted);

extern u64 efi_loaded_image;
extern u64 efi_dxe_services;
extern u64 efi_memory_attribute_proto;
extern u64 efi_kaslr_blocker;
