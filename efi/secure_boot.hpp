#pragma once
// Firmware variables the stub reads for the secure-boot state and writes to
// ask for memory to be cleared on the next reset.
#include "efi/efi_types.hpp"

inline constexpr EFI_GUID EFI_GLOBAL_VARIABLE{
    0x8be4df61, 0x93ca, 0x11d2, {0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}};
inline constexpr EFI_GUID MOK_STATE_VENDOR_GUID{
    0x605dab50, 0xe046, 0x4300, {0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23}};
inline constexpr EFI_GUID MEMORY_ONLY_RESET_CONTROL_GUID{
    0xe20939be, 0x32d4, 0x41be, {0xa1, 0x50, 0x89, 0x7f, 0x85, 0xd4, 0x98, 0x29}};

constexpr u32 EFI_VARIABLE_NON_VOLATILE = 1u << 0;
constexpr u32 EFI_VARIABLE_BOOTSERVICE_ACCESS = 1u << 1;
constexpr u32 EFI_VARIABLE_RUNTIME_ACCESS = 1u << 2;

// RuntimeServices->GetVariable; attributes may be NULL.
[[nodiscard]] EFI_STATUS efi_get_variable(const u16 *name, const EFI_GUID *vendor, u32 *attributes, u64 *size,
                                          void *data);
