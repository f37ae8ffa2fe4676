#pragma once
// Firmware variables the stub reads for the secure-boot state and writes to
// ask for memory to be cleared on the next reset.
#include "efi/efi_types.hpp"

constexpr u32 EFI_VARIABLE_NON_VOLATILE = 1u << 0;
constexpr u32 EFI_VARIABLE_BOOTSERVICE_ACCESS = 1u << 1;
constexpr u32 EFI_VARIABLE_RUNTIME_ACCESS = 1u << 2;

// RuntimeServices->GetVariable; attributes may be NULL.
[[nodiscard]] EFI_STATUS efi_get_variable(const u16 *name, const EFI_GUID *vendor, u32 *attributes, u64 *size,
                                          void *data);
