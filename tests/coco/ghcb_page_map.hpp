#pragma once
// The boot map over the GHCB page as the start-up leaves it before the first
// #VC of an SEV-ES guest: the page's 2 MiB region is one encrypted leaf of
// tables from a small pool, so that sharing the page and taking it back
// change real entries. With the pool used up, the split of that leaf (and so
// any change of the page) is refused, as in a start-up that ran out of
// table pages.
#include <cstring>

#include "coco/ghcb_page.hpp"
#include "coco/sev_boot.hpp"
#include "startup/ident_map.hpp"
#include "startup/paging_levels.hpp"
#include "tests/fakes/fake_cpu.hpp"

namespace ghcb_map {

constexpr u64 encryption_bit = u64{1} << 51;

// The top, PUD and PMD tables of the region, and the page its split takes.
alignas(4096) inline u8 pool[4 * 4096];

inline u64 ghcb_address() { return reinterpret_cast<uptr>(&boot_ghcb_page); }

inline void map_ghcb_region() {
    paging_5level_enabled = 0;
    top_level_index_shift = 39;
    p4d_entry_count = 1;
    encryption_mask = encryption_bit;
    physical_address_mask = 0x000F'FFFF'FFFF'FFFF & ~encryption_bit;
    std::memset(pool, 0, sizeof pool);
    boot_pgt_pool = {reinterpret_cast<uptr>(pool), sizeof pool, 0};
    boot_map_params = {};
    boot_map_params.alloc_page = pgt_pool_alloc_page;
    boot_map_params.context = &boot_pgt_pool;
    boot_map_params.leaf_flags = encryption_bit | leaf_entry_bits;
    boot_map_params.table_flags = encryption_bit | table_entry_bits;
    top_level_table = pgt_pool_alloc_page(&boot_pgt_pool);
    fake::fake_cpu.cr[3] = top_level_table;
    ident_map_range(ghcb_address(), ghcb_address() + 4096);
}

inline void use_up_pool() { boot_pgt_pool.used = boot_pgt_pool.size; }

// The GHCB page's own 4 KiB entry; 0 while its region is still one leaf.
inline u64 ghcb_entry() {
    const u64 a = ghcb_address();
    auto next = [](u64 entry) { return reinterpret_cast<const u64*>(entry & physical_address_mask & ~u64{0xFFF}); };
    const u64* top = reinterpret_cast<const u64*>(top_level_table);
    const u64 pud = next(top[(a >> 39) & 511])[(a >> 30) & 511];
    const u64 pmd = next(pud)[(a >> 21) & 511];
    if (pmd & pte_large) return 0;
    return next(pmd)[(a >> 12) & 511];
}

// A processor with RDRAND, which the end of the boot map's GHCB use needs.
inline void processor_with_rdrand() {
    fake::fake_cpu.set_cpuid(0, 0, {1, 0, 0, 0});
    fake::fake_cpu.set_cpuid(1, 0, {0, 0, 1u << 30, 0});
}

}  // namespace ghcb_map
