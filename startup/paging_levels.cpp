/*
 * Decides between 4-level and 5-level paging and, when the processor is running at the other
 * depth, changes it through code placed in borrowed low memory. select_paging_levels drives the
 * rest: it records the wanted depth, compares it with CR4, picks an 8 KiB spot, saves that memory,
 * builds a new top-level table in its first page and calls the switch code in its second. The new
 * table then moves to the caller's page before the borrowed memory is restored, so that order must
 * hold.
 */
#include "startup/paging_levels.hpp"

#include "arch/cpu.hpp"
#include "coco/sev_boot.hpp"
#include "extract/cmdline.hpp"
#include "extract/memory.hpp"
#include "image/saturating.hpp"

// A zero initial value would put it in image_bss, which the copy clears.
[[gnu::section(".data.paging_5level_enabled")]] u32 paging_5level_enabled = 0;
// These two start with the values for four levels, where the p4d level is folded to one entry.
// Being non-zero, they need no section attribute to stay out of image_bss.
u32 top_level_index_shift = 39;
u32 p4d_entry_count = 1;
[[gnu::section(".data.paging_trampoline")]] u64 paging_trampoline = 0;

namespace {

constexpr u32 cpuid_la57_bit = u32{1} << 16;

constexpr u32 tag(const char (&text)[5]) {
    // Packed lowest byte first, as the loader tag lies in memory: "EL64" gives 0x34364C45.
    return static_cast<u32>(text[0]) | static_cast<u32>(text[1]) << 8 |
           static_cast<u32>(text[2]) << 16 | static_cast<u32>(text[3]) << 24;
}

// The old contents of the borrowed low memory, and a scratch block for the
// stale-field clean-up.
alignas(4096) u8 trampoline_save_area[trampoline_bytes];
boot_parameter_block paging_block_scratch;

u8* at(u64 address) {
    return reinterpret_cast<u8*>(static_cast<uptr>(address));
}

// Accepts a CR3 value or a table entry and leaves only the page address: 0x12345067 becomes
// 0x12345000.
u64 table_address(u64 value) {
    return value & physical_address_mask & ~encryption_mask & ~low_12_bits;
}

}  // namespace

bool want_5level_paging() {
    if (boot_cmdline_has_flag("no5lvl") != 0) {
        return false;
    }
    // Leaf 7 may be queried only if the processor reports it as supported; otherwise its ECX says
    // nothing about LA57.
    if (arch::cpuid(0).eax <= 6) {
        return false;
    }
    return (arch::cpuid(7, 0).ecx & cpuid_la57_bit) != 0;
}

bool loader_is_efi(const boot_parameter_block& block) {
    const u32 loader = block.efi_loader_info.loader_tag;
    return loader == tag("EL32") || loader == tag("EL64");
}

u64 trampoline_limit(const boot_parameter_block& block, u16 base_memory_kib, u16 ebda_segment) {
    if (loader_is_efi(block)) {
        return low_memory_ceiling;
    }
    u64 limit = u64{base_memory_kib} * 1024;
    if (limit < 0x2'0000 || limit > low_memory_ceiling) {
        limit = low_memory_ceiling;
    }
    // A segment counts 16-byte units, so 0x9000 means 0x90000, which then becomes the limit. A
    // value at or below 128 KiB is taken as unset, which also keeps the result large enough for
    // the subtraction in trampoline_place.
    const u64 ebda = u64{ebda_segment} * 16;
    if (ebda > 0x2'0000 && ebda < limit) {
        return ebda & ~low_12_bits;
    }
    return limit & ~low_12_bits;
}

u64 trampoline_place(const boot_parameter_block& block, u64 limit) {
    constexpr u32 usable_ram = 1;
    for (u32 i = e820_valid_count(block); i-- > 0;) {
        const e820_range_descriptor range = block.e820_ranges[i];
        if (range.range_base >= limit || range.range_kind != usable_ram) {
            continue;
        }
        // The loader's numbers may pass 2^64 or leave less than the 8 KiB:
        // neither may wrap into an address above low memory.
        u64 top = saturating_add(range.range_base, range.range_length);
        if (top > limit) {
            top = limit;
        }
        top &= ~low_12_bits;
        // Rounding top down can cost the range its fit: from 0x9C800 to 0x9E900, top becomes
        // 0x9E000, short of the 0x9E800 needed, so the walk goes on to the entry before it.
        if (top >= range.range_base + trampoline_bytes) {
            return top - trampoline_bytes;
        }
    }
    return limit - trampoline_bytes;
}

void paging_switch_install(u8* where, u64 address) {
    runtime::memcpy(where, paging_switch_template, paging_switch_template_bytes);
    u16 field;
    runtime::memcpy(&field, where + paging_switch_fixup_field, sizeof field);
    u32 target;
    runtime::memcpy(&target, where + field, sizeof target);
    // The template holds this target relative to its own start, so adding the run-time address
    // makes it absolute. The fresh copy above keeps a second install from adding the address
    // twice.
    target += static_cast<u32>(address);
    runtime::memcpy(where + field, &target, sizeof target);
}

void select_paging_levels(boot_parameter_block* block, u64 page) {
    if (block->stale_fields_marker != 0) {
        sanitize_boot_block(*block, paging_block_scratch);
    }
    active_boot_block = reinterpret_cast<u64>(block);

    const bool five_levels = want_5level_paging();
    if (five_levels) {
        paging_5level_enabled = 1;
        top_level_index_shift = 48;
        p4d_entry_count = 512;
    }
    // With the depth already right, the current tables stay in use and paging_trampoline keeps its
    // zero.
    if (((arch::read_cr4() & arch::cr4_la57) != 0) == five_levels) {
        return;
    }

    u16 base_memory_kib = 0;
    u16 ebda_segment = 0;
    if (!loader_is_efi(*block)) {
        runtime::memcpy(&base_memory_kib, at(0x413), sizeof base_memory_kib);
        runtime::memcpy(&ebda_segment, at(0x40E), sizeof ebda_segment);
    }
    const u64 trampoline =
        trampoline_place(*block, trampoline_limit(*block, base_memory_kib, ebda_segment));
    paging_trampoline = trampoline;

    runtime::memcpy(trampoline_save_area, at(trampoline), trampoline_bytes);
    runtime::memset(at(trampoline), 0, trampoline_bytes);
    paging_switch_install(at(trampoline + trampoline_code_offset), trampoline + trampoline_code_offset);

    const u64 current_top = table_address(arch::read_cr3());
    if (five_levels) {
        // The 4-level table becomes the first 256 TiB of the 5-level space.
        const u64 entry = current_top | fifth_level_entry_bits;
        runtime::memcpy(at(trampoline), &entry, sizeof entry);
    } else {
        // Going down to four levels, entry 0 of the 5-level table already points to a 4-level
        // table for the lowest 256 TiB; that table is copied as the new top.
        u64 first;
        runtime::memcpy(&first, at(current_top), sizeof first);
        runtime::memcpy(at(trampoline), at(table_address(first)), 0x1000);
    }

    using paging_switch_code = void (*)(u64 new_top_level_table);
    reinterpret_cast<paging_switch_code>(trampoline + trampoline_code_offset)(trampoline);

    // The trampoline's memory goes back: the table moves to the page kept
    // for it in the image.
    runtime::memcpy(at(page), at(trampoline), 0x1000);
    // CR3 must leave the trampoline before the restore below, which would otherwise overwrite the
    // live top-level table.
    arch::write_cr3(page);
    runtime::memcpy(at(trampoline), trampoline_save_area, trampoline_bytes);
}
