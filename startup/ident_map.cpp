#include "startup/ident_map.hpp"

#include "arch/cpu.hpp"
#include "coco/sev_boot.hpp"
#include "extract/cmdline.hpp"
#include "extract/memory.hpp"
#include "extract/messages.hpp"
#include "image/extension_chain.hpp"
#include "image/image_layout.hpp"
#include "startup/boot_memory.hpp"
#include "startup/paging_levels.hpp"

pgt_pool boot_pgt_pool;
ident_map_params boot_map_params;
u64 top_level_table;

namespace {

constexpr u64 table_slots = 512;
constexpr u64 span_512g = u64{1} << 39;

u64* table_at(u64 address) {
    return reinterpret_cast<u64*>(static_cast<uptr>(address));
}

u64 entry_target(u64 entry) {
    return entry & physical_address_mask & ~low_12_bits;
}

// The end of the piece of [a, end) that one entry of `span` bytes covers.
// Compared minus one so that a piece at the very top of the address space,
// whose next boundary wraps to 0, still ends at `end`.
u64 piece_end(u64 a, u64 span, u64 end) {
    const u64 next = (a + span) & ~(span - 1);
    return next - 1 >= end - 1 ? end : next;
}

u64 take_page(ident_map_params* params) {
    return params->alloc_page(params->context);
}

// The tables of one page-fault region: the PMD entry of an address, found
// through whatever depth is active.
u64* pmd_entry_of(u64 address) {
    u64* top = table_at(top_level_table);
    u64* p4d_entry;
    if (paging_5level_enabled) {
        const u64 p4d = entry_target(top[(address >> top_level_index_shift) & (table_slots - 1)]);
        p4d_entry = &table_at(p4d)[(address >> 39) & (p4d_entry_count - 1)];
    } else {
        p4d_entry = &top[(address >> 39) & (table_slots - 1)];
    }
    u64* pud = table_at(entry_target(*p4d_entry));
    u64* pmd = table_at(entry_target(pud[(address >> 30) & (table_slots - 1)]));
    return &pmd[(address >> 21) & (table_slots - 1)];
}

void reload_cr3() {
    arch::write_cr3(arch::read_cr3());
}

void map_or_halt(u64 start, u64 end) {
    start &= ~(page_size_2m - 1);
    end = align_up(end, page_size_2m);
    if (start < end &&
        kernel_ident_mapping_init(&boot_map_params, top_level_table, start, end) != 0) {
        fatal_error(ident_map_failure_text);
    }
}

}  // namespace

u64 pgt_pool_alloc_page(void* context) {
    auto* pool = static_cast<pgt_pool*>(context);
    if (pool->used >= pool->size) {
        return 0;
    }
    const u64 page = pool->base + pool->used;
    pool->used += 0x1000;
    return page;
}

void ident_fill_pmd_level(ident_map_params* params, u64 table, u64 start, u64 end) {
    constexpr u64 in_use = 0x181;
    u64* pmd = table_at(table);
    for (u64 a = start & ~(page_size_2m - 1); a < end;) {
        u64& entry = pmd[(a >> 21) & (table_slots - 1)];
        // Existing mappings are never changed.
        if ((entry & in_use) == 0) {
            entry = (a - params->address_offset) | params->leaf_flags;
        }
        const u64 next = a + page_size_2m;
        if (next < a) {
            break;
        }
        a = next;
    }
}

int ident_fill_pud_level(ident_map_params* params, u64 table, u64 start, u64 end) {
    u64* pud = table_at(table);
    for (u64 a = start; a < end;) {
        const u64 next = piece_end(a, page_size_1g, end);
        u64& entry = pud[(a >> 30) & (table_slots - 1)];
        if (entry & pte_large) {
            // already a 1 GiB leaf
        } else if (params->gigabyte_pages && (a & (page_size_1g - 1)) == 0 && next - a == page_size_1g &&
                   (entry & pte_present) == 0) {
            entry = (a - params->address_offset) | params->leaf_flags;
        } else if (entry & pte_present) {
            ident_fill_pmd_level(params, entry_target(entry), a, next);
        } else {
            const u64 page = take_page(params);
            if (page == 0) {
                return no_page_left;
            }
            ident_fill_pmd_level(params, page, a, next);
            entry = page | params->table_flags;
        }
        if (next == end) {
            break;
        }
        a = next;
    }
    return 0;
}

int ident_fill_p4d_level(ident_map_params* params, u64 table, u64 start, u64 end) {
    u64* p4d = table_at(table);
    for (u64 a = start; a < end;) {
        const u64 next = piece_end(a, span_512g, end);
        u64& entry = p4d[(a >> 39) & (p4d_entry_count - 1)];
        if (entry & pte_present) {
            if (const int r = ident_fill_pud_level(params, entry_target(entry), a, next); r != 0) {
                return r;
            }
        } else {
            const u64 page = take_page(params);
            if (page == 0) {
                return no_page_left;
            }
            if (const int r = ident_fill_pud_level(params, page, a, next); r != 0) {
                return r;
            }
            entry = page | params->table_flags | made_here_bit;
        }
        if (next == end) {
            break;
        }
        a = next;
    }
    return 0;
}

int kernel_ident_mapping_init(ident_map_params* params, u64 top, u64 start, u64 end) {
    start += params->address_offset;
    end += params->address_offset;
    if (params->table_flags == 0) {
        params->table_flags = encryption_mask | table_entry_bits;
    }
    if (start >= end) {
        return 0;
    }
    const u64 span = u64{1} << top_level_index_shift;
    u64* table = table_at(top);
    for (u64 a = start; a < end;) {
        const u64 next = piece_end(a, span, end);
        u64& entry = table[(a >> top_level_index_shift) & (table_slots - 1)];
        if (!paging_5level_enabled) {
            // The P4D level folds into the top level: its table is the one
            // entry selected here.
            if (const int r = ident_fill_p4d_level(params, reinterpret_cast<u64>(&entry), a, next);
                r != 0) {
                return r;
            }
        } else if (entry & pte_present) {
            if (const int r = ident_fill_p4d_level(params, entry_target(entry), a, next); r != 0) {
                return r;
            }
        } else {
            const u64 page = take_page(params);
            if (page == 0) {
                return no_page_left;
            }
            if (const int r = ident_fill_p4d_level(params, page, a, next); r != 0) {
                return r;
            }
            entry = page | params->table_flags | made_here_bit;
        }
        if (next == end) {
            break;
        }
        a = next;
    }
    return 0;
}

namespace {

// Frees the tables below one table of `level` (1 = page table), then the
// table itself.
void free_table(ident_map_params* params, u64 table, int level) {
    if (level > 1) {
        const u64* entries = table_at(table);
        for (u64 i = 0; i < table_slots; ++i) {
            const u64 entry = entries[i];
            if ((entry & pte_present) && !(level <= 3 && (entry & pte_large))) {
                free_table(params, entry_target(entry), level - 1);
            }
        }
    }
    params->free_page(table, params->context);
}

}  // namespace

void ident_free_page_tables(ident_map_params* params, u64 top) {
    if (params->free_page == nullptr) {
        return;
    }
    // With four levels the top-level table is the P4D level's only table.
    free_table(params, top, paging_5level_enabled ? 5 : 4);
}

void ident_map_range(u64 start, u64 end) {
    map_or_halt(start, end);
}

bool boot_map_is_live() {
    return entry_target(arch::read_cr3()) == top_level_table;
}

int change_page_entry_bits(u64 address, u64 set, u64 clear) {
    // The read faults the region in when it is not mapped yet.
    (void)*reinterpret_cast<volatile u64*>(static_cast<uptr>(address));

    u64* pmd_entry = pmd_entry_of(address);
    if (*pmd_entry & pte_large) {
        const u64 table = take_page(&boot_map_params);
        if (table == 0) {
            return no_page_left;
        }
        const u64 region = address & ~(page_size_2m - 1);
        u64* pte = table_at(table);
        for (u64 i = 0; i < table_slots; ++i) {
            pte[i] = (region + i * 0x1000) | (boot_map_params.leaf_flags & ~pte_large);
        }
        *pmd_entry = table | boot_map_params.table_flags;
        reload_cr3();
    }
    u64& entry = table_at(entry_target(*pmd_entry))[(address >> 12) & (table_slots - 1)];
    const u64 page = address & ~low_12_bits;

    // A page whose encryption changes must leave the caches first, or old
    // lines written back later would land with the wrong key.
    if ((set | clear) & encryption_mask) {
        flush_page_from_caches(page);
        if (clear & encryption_mask) {
            snp_page_make_shared(page);
        }
    }
    entry = (entry | set) & ~clear;
    if (set & encryption_mask) {
        snp_page_make_private(page);
    }
    reload_cr3();
    return 0;
}

int page_clear_encryption(u64 address) { return change_page_entry_bits(address, 0, encryption_mask); }
int page_set_encryption(u64 address) { return change_page_entry_bits(address, encryption_mask, 0); }
int page_clear_present(u64 address) { return change_page_entry_bits(address, 0, pte_present); }

void setup_identity_map(boot_parameter_block* block, const running_image_extent& image) {
    boot_map_params.alloc_page = pgt_pool_alloc_page;
    boot_map_params.context = &boot_pgt_pool;
    boot_map_params.leaf_flags = encryption_mask | leaf_entry_bits;
    boot_map_params.table_flags = encryption_mask | table_entry_bits;
    boot_pgt_pool.used = 0;
    physical_address_mask &= ~encryption_mask;

    top_level_table = entry_target(arch::read_cr3());
    const u64 examined = paging_5level_enabled ? entry_target(table_at(top_level_table)[0])
                                               : top_level_table;
    // The 32-bit entry's six pages at the start of the area are the active
    // tables: keep them and grow them with the rest of the area.
    constexpr u64 entry_table_bytes = 6 * 0x1000;
    if (examined == image.page_table_area) {
        boot_pgt_pool.base = image.page_table_area + entry_table_bytes;
        boot_pgt_pool.size = page_table_area_size - entry_table_bytes;
    } else {
        boot_pgt_pool.base = image.page_table_area;
        boot_pgt_pool.size = page_table_area_size;
    }
    runtime::memset(table_at(boot_pgt_pool.base), 0, boot_pgt_pool.size);
    if (examined != image.page_table_area) {
        top_level_table = pgt_pool_alloc_page(&boot_pgt_pool);
    }

    map_or_halt(image.image_start, image.image_end);
    active_boot_block = reinterpret_cast<u64>(block);
    map_or_halt(active_boot_block, active_boot_block + sizeof(boot_parameter_block));
    const u64 command_line = boot_cmdline_address();
    map_or_halt(command_line, command_line + 0x800);

    snp_map_cc_pages(top_level_table);
    arch::write_cr3(top_level_table);
    // The records are read only now: the loader's tables need not cover
    // them, and a fault on one maps it into the live map instead of into
    // tables the processor does not use.
    walk_extension_chain(block->boot_protocol_header.extension_chain, boot_memory{},
                         [](const extension_visit& node) {
                             map_or_halt(node.address, node.record_end);
                             return walk_step::proceed;
                         });
    snp_features_enforce();
}
