/*
 * Follows the EFI data from the boot block to a single vendor table. The loader kind decides the
 * firmware width, which sets the field offsets and the entry size. Callers first get the
 * configuration table's address and count, then pass both to the GUID search.
 */
#include "startup/efi_tables.hpp"

#include "image/extension_chain.hpp"
#include "startup/boot_memory.hpp"

namespace {

// System-table fields in the two firmware widths.
constexpr u64 system_table_count_64 = 0x68;
constexpr u64 system_table_config_64 = 0x70;
constexpr u64 system_table_count_32 = 0x40;
constexpr u64 system_table_config_32 = 0x44;

// An entry is a 16-byte GUID followed by a pointer of the firmware's width, so 16 + 8 or 16 + 4
// bytes.
constexpr u64 config_entry_bytes_64 = 24;
constexpr u64 config_entry_bytes_32 = 20;
constexpr u64 config_entry_vendor_table = 16;

}  // namespace

int efi_loader_kind(const boot_parameter_block *block) {
    switch (efi_start_kind_of(block->efi_loader_info)) {
    case efi_start_kind::efi64:
        return efi_loader_64bit;
    case efi_start_kind::efi32:
        return efi_loader_32bit;
    case efi_start_kind::none:
        break;
    }
    return efi_loader_none;
}

u64 efi_system_table_addr(const boot_parameter_block *block) { return system_table_address(*block); }

// On -22 neither output has been written. On success the table address may still be 0, so callers
// check it too.
int efi_config_table_addr(const boot_parameter_block *block, u64 *table, u32 *count) {
    if (table == nullptr || count == nullptr) {
        return -22;
    }
    const u64 system_table = efi_system_table_addr(block);
    const int kind = efi_loader_kind(block);
    if (system_table == 0 || kind == efi_loader_none) {
        return -22;
    }
    if (kind == efi_loader_32bit) {
        *count = boot_read<u32>(system_table + system_table_count_32);
        *table = boot_read<u32>(system_table + system_table_config_32);
        return 0;
    }
    *count = boot_read<u32>(system_table + system_table_count_64);
    // A loader that moved the table away from the firmware's copy says where
    // in an extension record; that address wins.
    extension_visit found{};
    // The payload must be long enough for the address before it is read. Without such a record, or
    // with a zero address in it, the firmware's own field is used; the count comes from the system
    // table in either case.
    if (find_extension_record(extension_chain_head(*block), boot_memory{}, extension_kind::ext_efi_tables,
                              found) &&
        payload_holds(found, efi_tables_config_table_offset, sizeof(u64))) {
        const u64 moved = boot_read<u64>(found.payload_address + efi_tables_config_table_offset);
        if (moved != 0) {
            *table = moved;
            return 0;
        }
    }
    *table = boot_read<u64>(system_table + system_table_config_64);
    return 0;
}

// The GUID halves must be in the little-endian form that guid_halves builds, because they are
// compared with raw memory. The first match ends the search, even if its pointer is 0.
u64 efi_vendor_table_by_guid(const boot_parameter_block *block, u64 table, u32 count, u64 guid_low,
                             u64 guid_high) {
    const int kind = efi_loader_kind(block);
    if (kind == efi_loader_none) {
        return 0;
    }
    const u64 stride = kind == efi_loader_64bit ? config_entry_bytes_64 : config_entry_bytes_32;
    for (u32 i = 0; i < count; ++i) {
        const u64 entry = table + i * stride;
        if (boot_read<u64>(entry) != guid_low || boot_read<u64>(entry + 8) != guid_high) {
            continue;
        }
        return kind == efi_loader_64bit ? boot_read<u64>(entry + config_entry_vendor_table)
                                        : boot_read<u32>(entry + config_entry_vendor_table);
    }
    return 0;
}
