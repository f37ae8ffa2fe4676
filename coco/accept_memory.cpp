/*
 * Turns memory that firmware left unaccepted into memory the guest may touch, and finds the table
 * that describes it. unaccepted_table_find validates the firmware table before publishing its
 * address in active_unaccepted_table. accept_memory_range settles the platform once, then either
 * walks the range with one TDCALL per attempted page or hands it to the SEV-SNP functions. A
 * refused TDX page or an unknown platform ends in fatal_error, so the caller sees no failure.
 */
#include "coco/accept_memory.hpp"

#include <cstdarg>

#include "arch/tdx_cpu.hpp"
#include "coco/tdx.hpp"
#include "efi/format.hpp"
#include "efi/unaccepted_table.hpp"
#include "extract/messages.hpp"
#include "image/boot_block.hpp"
#include "image/image_layout.hpp"
#include "startup/efi_tables.hpp"

u8 cc_platform_probed;
u8 tdx_guest_detected;

namespace {

constexpr u64 tdg_mem_page_accept = 6;

char fatal_format_buffer[1024];

// Level 0 = 4 KiB, 1 = 2 MiB, 2 = 1 GiB.
bool tdx_accept_page(u64 address, u64 level) {
    tdx_call_record record{};
    // The address is aligned to its page size, which leaves the low bits free for the level: 1 GiB
    // at level 2 gives 0x40000002.
    record.rcx = address | level;
    return arch::tdcall_plain(tdg_mem_page_accept, &record) == 0;
}

// The size accepted at start, 0 when nothing could be.
u64 tdx_accept_largest(u64 start, u64 length) {
    if (start % page_size_1g == 0 && length >= page_size_1g) {
        // A refused size falls back to the next smaller one at the same address. After a 2 MiB
        // success here the next start is no longer 1 GiB aligned, so the walk goes on in smaller
        // pages.
        if (tdx_accept_page(start, 2)) return page_size_1g;
        if (tdx_accept_page(start, 1)) return page_size_2m;
        return tdx_accept_page(start, 0) ? page_size : 0;
    }
    if (start % page_size_2m == 0 && length >= page_size_2m) {
        if (tdx_accept_page(start, 1)) return page_size_2m;
        return tdx_accept_page(start, 0) ? page_size : 0;
    }
    if (start % page_size == 0 && length >= page_size) {
        return tdx_accept_page(start, 0) ? page_size : 0;
    }
    return 0;
}

}  // namespace

bool unaccepted_table_find() {
    const auto *block = reinterpret_cast<const boot_parameter_block *>(static_cast<uptr>(active_boot_block));
    if (efi_loader_kind(block) == efi_loader_none) {
        return false;
    }
    u64 config_table = 0;
    u32 count = 0;
    if (efi_config_table_addr(block, &config_table, &count) != 0) {
        // Only an unreadable config table is worth a warning; firmware without the
        // unaccepted-memory entry returns false silently below.
        report_warning("EFI config table not found.");
        return false;
    }
    constexpr efi_guid_halves guid = guid_halves(UNACCEPTED_BITMAP_CONFIG_GUID);
    const u64 table = efi_vendor_table_by_guid(block, config_table, count, guid.low, guid.high);
    if (table == 0) {
        return false;
    }
    if (reinterpret_cast<const unaccepted_memory_table *>(static_cast<uptr>(table))->format_version !=
        unaccepted_table_version) {
        fatal_error("Unknown version of unaccepted memory table\n");
    }
    // Every walk divides by the unit: a table without one describes nothing.
    if (reinterpret_cast<const unaccepted_memory_table *>(static_cast<uptr>(table))->bytes_per_bit == 0) {
        fatal_error("Unaccepted memory table has no unit size\n");
    }
    active_unaccepted_table = table;
    return true;
}

void accept_memory_range(u64 start, u64 end) {
    if (cc_platform_probed == 0) {
        tdx_guest_detected = tdx_guest_signature() ? 1 : 0;
        cc_platform_probed = 1;
    }
    if (tdx_guest_detected != 0) {
        if (!tdx_page_accept_range(start, end)) {
            fatal_formatted("TDX: Failed to accept memory\n");
        }
        return;
    }
    if (snp_active_for_accept()) {
        snp_range_make_private(start, end);
        return;
    }
    fatal_error("Cannot accept memory: unknown platform\n");
}

bool tdx_page_accept_range(u64 start, u64 end) {
    while (start < end) {
        // From 0x1FF000 to 0x401000 this takes 4 KiB, then 2 MiB at 0x200000, then 4 KiB at
        // 0x400000. An empty range succeeds without a call; after a failure the pages before start
        // stay accepted.
        const u64 accepted = tdx_accept_largest(start, end - start);
        if (accepted == 0) {
            return false;
        }
        start += accepted;
    }
    return true;
}

// fatal_error frames every message itself, so the text's own final line
// feed goes. A text that filled the buffer was cut short and has none left.
void fatal_formatted(const char *format, ...) {
    va_list args;
    va_start(args, format);
    const int n = efi_vformat(fatal_format_buffer, sizeof(fatal_format_buffer), format, args);
    va_end(args);
    // The upper bound keeps n - 1 inside the buffer when the full text was longer than 1024 bytes.
    if (n > 0 && static_cast<u64>(n) < sizeof(fatal_format_buffer) && fatal_format_buffer[n - 1] == '\n') {
        fatal_format_buffer[n - 1] = '\0';
    }
    fatal_error(fatal_format_buffer);
}
