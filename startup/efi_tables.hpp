#pragma once
// The EFI tables that an EFI-aware loader describes in the block, read on the
// decompressor path long after the firmware's boot services are gone.
#include "efi/efi_types.hpp"
#include "image/boot_block.hpp"
#include "image/types.hpp"

// 0 "EL64", 1 "EL32", 2 no EFI information.
constexpr int efi_loader_64bit = 0;
constexpr int efi_loader_32bit = 1;
constexpr int efi_loader_none = 2;

// A GUID as the two little-endian halves of its 16 bytes in memory.
struct efi_guid_halves {
    u64 low;
    u64 high;
};

constexpr efi_guid_halves guid_halves(const EFI_GUID &g) {
    u64 high = 0;
    for (int i = 7; i >= 0; --i) {
        high = high << 8 | g.Data4[i];
    }
    return {static_cast<u64>(g.Data1) | static_cast<u64>(g.Data2) << 32 | static_cast<u64>(g.Data3) << 48,
            high};
}

inline constexpr EFI_GUID ACPI_20_TABLE_GUID{
    0x8868E871, 0xE4F1, 0x11D3, {0xBC, 0x22, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}};
inline constexpr EFI_GUID ACPI_TABLE_GUID{
    0xEB9D2D30, 0x2D88, 0x11D3, {0x9A, 0x16, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};

[[nodiscard]] int efi_loader_kind(const boot_parameter_block *block);
[[nodiscard]] u64 efi_system_table_addr(const boot_parameter_block *block);
// 0, or -22 without a usable system table or EFI information.
[[nodiscard]] int efi_config_table_addr(const boot_parameter_block *block, u64 *table, u32 *count);
// The VendorTable of the first entry with the GUID, 0 when none.
[[nodiscard]] u64 efi_vendor_table_by_guid(const boot_parameter_block *block, u64 table, u32 count,
                                           u64 guid_low, u64 guid_high);
