/*
 * Locates the ACPI root pointer and, through the SRAT, lists the memory that cannot be
 * hot-unplugged. The two entry points are separate: the search returns the pointer without storing
 * it, while the range collection takes it from the command line or the boot block and does no
 * search of its own. From there it goes through the RSDT or XSDT to the SRAT and fills
 * immovable_ranges. Both need active_boot_block set first, and all table reads go through
 * boot_read.
 */
#include "startup/acpi.hpp"

#include "extract/cmdline.hpp"
#include "extract/messages.hpp"
#include "extract/string.hpp"
#include "image/boot_block.hpp"
#include "startup/boot_memory.hpp"
#include "startup/efi_tables.hpp"

memory_region immovable_ranges[immovable_range_slots];

namespace {

// The eight signature bytes read as one little-endian number, so the first letter is the lowest
// byte.
constexpr u64 rsdp_signature = 0x2052'5450'2044'5352;  // "RSD PTR "
constexpr u64 rsdp_checksum_bytes = 20;
constexpr u64 rsdp_extended_checksum_bytes = 36;
constexpr u64 rsdp_revision = 15;
constexpr u64 rsdp_rsdt_address = 16;
constexpr u64 rsdp_xsdt_address = 24;

// The root pointer sits on a 16-byte boundary in the first KiB of the
// extended BIOS data area or in the BIOS read-only area.
constexpr u64 ebda_segment_word = 0x40E;
constexpr u16 ebda_lowest_segment = 0x40;
constexpr u64 ebda_search_bytes = 1024;
constexpr u64 bios_area_start = 0xE0000;
// Exclusive, but with 16-byte steps the last address tried is still 0xFFFF0.
constexpr u64 bios_area_end = 0xFFFFF;
constexpr u64 rsdp_step = 16;

constexpr u64 table_header_bytes = 36;
constexpr u64 table_length = 4;
constexpr u32 srat_signature = 0x5441'5253;  // "SRAT"
constexpr u64 srat_subtables = 48;
constexpr u8 srat_memory_affinity = 1;
constexpr u64 affinity_base = 8;
constexpr u64 affinity_length = 16;
constexpr u64 affinity_flags = 28;
constexpr u32 affinity_hot_pluggable = 1u << 1;

// Longest hexadecimal address "acpi_rsdp=" may give, and room for its NUL.
constexpr int rsdp_option_chars = 18;

// The sum wraps modulo 256; a valid ACPI structure includes a checksum byte that brings it to 0.
bool bytes_sum_to_zero(u64 address, u64 bytes) {
    u8 sum = 0;
    for (u64 i = 0; i < bytes; ++i) {
        sum = static_cast<u8>(sum + boot_read<u8>(address + i));
    }
    return sum == 0;
}

bool is_rsdp(u64 address) {
    if (boot_read<u64>(address) != rsdp_signature || !bytes_sum_to_zero(address, rsdp_checksum_bytes)) {
        return false;
    }
    // Only revision 2 and later carry the extended part and its checksum.
    return boot_read<u8>(address + rsdp_revision) <= 1 ||
           bytes_sum_to_zero(address, rsdp_extended_checksum_bytes);
}

// Steps from start without aligning it, so start must already be on a 16-byte boundary. Returns 0
// when nothing matches.
u64 scan_for_rsdp(u64 start, u64 end) {
    for (u64 address = start; address < end; address += rsdp_step) {
        if (is_rsdp(address)) {
            return address;
        }
    }
    return 0;
}

u64 rsdp_from_efi(const boot_parameter_block *block) {
    if (efi_system_table_addr(block) == 0) {
        fatal_error("EFI support advertised, but unable to locate system table.");
    }
    u64 table = 0;
    u32 count = 0;
    if (efi_config_table_addr(block, &table, &count) != 0 || table == 0) {
        fatal_error("EFI config table not found.");
    }
    // The ACPI 2.0 entry is preferred, since its root pointer can carry an XSDT; the 1.0 entry is
    // the fallback. With neither, the 0 returned sends the caller on to the BIOS areas.
    const auto acpi20 = guid_halves(ACPI_20_TABLE_GUID);
    if (const u64 rsdp = efi_vendor_table_by_guid(block, table, count, acpi20.low, acpi20.high)) {
        return rsdp;
    }
    const auto acpi10 = guid_halves(ACPI_TABLE_GUID);
    return efi_vendor_table_by_guid(block, table, count, acpi10.low, acpi10.high);
}

// The length is compared first, so a negative result or a longer value is rejected before the
// buffer is looked at.
bool option_is(int length, const char *value, const char *text, int text_length) {
    return length == text_length && bytes_differ(value, text, static_cast<u64>(text_length)) == 0;
}

// A usable acpi_rsdp= value overrides the boot block. One that is absent, too long, unparsable or
// zero falls back to the block's field, which may itself be 0.
u64 rsdp_for_srat(const boot_parameter_block *block) {
    char text[rsdp_option_chars + 1];
    const int length = boot_cmdline_get_value("acpi_rsdp", text, sizeof text);
    if (length > rsdp_option_chars) {
        report_warning("acpi_rsdp= value too long; ignoring");
    } else if (length >= 0) {
        u64 address = 0;
        if (parse_unsigned_checked(text, 16, &address) == 0 && address != 0) {
            return address;
        }
    }
    return block->rsdp_physical_address;
}

// Entries are 4 bytes wide in an RSDT and 8 in an XSDT, and follow the 36-byte header. An XSDT of
// length 76 holds (76 - 36) / 8 = 5 of them. The length check up front also keeps the unsigned
// subtraction from wrapping.
u64 find_srat(u64 root, u64 entry_bytes) {
    const u32 length = boot_read<u32>(root + table_length);
    if (length < table_header_bytes + entry_bytes) {
        return 0;
    }
    const u64 entries = (length - table_header_bytes) / entry_bytes;
    for (u64 i = 0; i < entries; ++i) {
        const u64 at = root + table_header_bytes + i * entry_bytes;
        const u64 table = entry_bytes == 8 ? boot_read<u64>(at) : boot_read<u32>(at);
        if (table != 0 && boot_read<u32>(table) == srat_signature) {
            return table;
        }
    }
    return 0;
}

}  // namespace

// Tries the cheapest source first: the address in the boot block, then the EFI tables, then a scan
// of BIOS memory. The first nonzero result wins.
u64 find_acpi_rsdp() {
    const auto *block = boot_block_at(active_boot_block);
    if (block->rsdp_physical_address != 0) {
        return block->rsdp_physical_address;
    }
    if (efi_loader_kind(block) != efi_loader_none) {
        if (const u64 rsdp = rsdp_from_efi(block)) {
            return rsdp;
        }
    }
    const u16 ebda_segment = boot_read<u16>(ebda_segment_word);
    if (ebda_segment > ebda_lowest_segment) {
        // A real-mode segment counts 16-byte units: 0x9FC0 becomes 0x9FC00, which also gives the
        // scan its alignment.
        const u64 ebda = u64{ebda_segment} << 4;
        if (const u64 rsdp = scan_for_rsdp(ebda, ebda + ebda_search_bytes)) {
            return rsdp;
        }
    }
    return scan_for_rsdp(bios_area_start, bios_area_end);
}

u32 collect_immovable_ranges() {
    const auto *block = boot_block_at(active_boot_block);
    char acpi[10];
    const int acpi_length = boot_cmdline_get_value("acpi", acpi, sizeof acpi);
    if (option_is(acpi_length, acpi, "off", 3)) {
        return 0;
    }
    const u64 rsdp = rsdp_for_srat(block);
    if (rsdp == 0) {
        return 0;
    }

    u64 root = 0;
    u64 entry_bytes = 4;
    // The order matters: a root pointer of revision 0 or 1 has no XSDT field, so the revision is
    // tested before that field is read.
    const bool use_rsdt = option_is(acpi_length, acpi, "rsdt", 4) || boot_read<u8>(rsdp + rsdp_revision) <= 1 ||
                          boot_read<u64>(rsdp + rsdp_xsdt_address) == 0;
    if (use_rsdt) {
        root = boot_read<u32>(rsdp + rsdp_rsdt_address);
    } else {
        root = boot_read<u64>(rsdp + rsdp_xsdt_address);
        entry_bytes = 8;
    }
    if (root == 0) {
        return 0;
    }
    const u64 srat = find_srat(root, entry_bytes);
    if (srat == 0) {
        return 0;
    }

    u64 end = 0;
    // A length that would carry the end past the top of the address space makes the whole table
    // unusable.
    if (__builtin_add_overflow(srat, boot_read<u32>(srat + table_length), &end)) {
        return 0;
    }
    u32 count = 0;
    // The condition guarantees that the type and length bytes lie inside the table before they are
    // read.
    for (u64 sub = srat + srat_subtables; sub + 2 <= end;) {
        const u8 type = boot_read<u8>(sub);
        const u8 length = boot_read<u8>(sub + 1);
        // A zero length would never move on, and a memory subtable shorter
        // than its fields would lend them from the next: the table cannot be
        // trusted.
        if (length == 0 || (type == srat_memory_affinity && length < affinity_flags + 4)) {
            return 0;
        }
        // The table ends inside this subtable: it holds nothing more.
        if (end - sub < length) {
            break;
        }
        if (type == srat_memory_affinity) {
            const u64 size = boot_read<u64>(sub + affinity_length);
            // Hot-pluggable memory may go away and an empty range describes nothing, so neither
            // takes a slot.
            if (!(boot_read<u32>(sub + affinity_flags) & affinity_hot_pluggable) && size != 0) {
                // The store stays in bounds because the check below returns as soon as the last
                // slot is filled.
                immovable_ranges[count++] = {boot_read<u64>(sub + affinity_base), size};
            }
            // A table that fills every slot may hold more: no restriction
            // beats a wrong one.
            if (count == immovable_range_slots) {
                return 0;
            }
        }
        sub += length;
    }
    return count;
}
