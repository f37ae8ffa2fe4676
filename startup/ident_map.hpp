#pragma once
// The decompressor's own 1:1 page tables: built from a fixed pool of pages
// inside the image and grown 2 MiB at a time on demand.
#include "image/boot_block.hpp"
#include "image/types.hpp"

struct pgt_pool {
    u64 base;
    u64 size;
    u64 used;
};

struct ident_map_params {
    u64 (*alloc_page)(void* context);
    void (*free_page)(u64 page, void* context);
    void* context;
    u64 leaf_flags;
    u64 address_offset;
    u8 gigabyte_pages;
    u64 table_flags;
};

inline constexpr char ident_map_failure_text[] = "Error: kernel_ident_mapping_init() failed\n";

constexpr u64 pte_present = 0x001;
constexpr u64 pte_large = 0x080;
constexpr u64 leaf_entry_bits = 0x1E3;
constexpr u64 table_entry_bits = 0x063;
// Ignored by the processor; marks the entries that this map made at the top
// and P4D levels.
constexpr u64 made_here_bit = u64{1} << 58;
constexpr int no_page_left = -12;

extern pgt_pool boot_pgt_pool;
extern ident_map_params boot_map_params;
extern u64 top_level_table;

[[nodiscard]] int kernel_ident_mapping_init(ident_map_params* params, u64 top, u64 start, u64 end);
[[nodiscard]] int ident_fill_p4d_level(ident_map_params* params, u64 table, u64 start, u64 end);
[[nodiscard]] int ident_fill_pud_level(ident_map_params* params, u64 table, u64 start, u64 end);
void ident_fill_pmd_level(ident_map_params* params, u64 table, u64 start, u64 end);
u64 pgt_pool_alloc_page(void* pool);
// Hands every table page of the tree to the free-page callback, the top one
// last.
void ident_free_page_tables(ident_map_params* params, u64 top);
void ident_map_range(u64 start, u64 end);
// Whether CR3 holds the boot map, so that what is mapped into it takes effect.
[[nodiscard]] bool boot_map_is_live();

[[nodiscard]] int change_page_entry_bits(u64 address, u64 set, u64 clear);
[[nodiscard]] int page_clear_encryption(u64 address);
[[nodiscard]] int page_set_encryption(u64 address);
[[nodiscard]] int page_clear_present(u64 address);

// Where the running image lies: its first byte, the end of its memory image
// and its page-table area.
struct running_image_extent {
    u64 image_start;
    u64 image_end;
    u64 page_table_area;
};

// Builds the boot map for the image, the block, the command line and the
// extension records and makes it active.
void setup_identity_map(boot_parameter_block* block, const running_image_extent& image);
void setup_identity_page_tables(boot_parameter_block* block);

// Memory fence, then every cache line of the 4 KiB page written back and
// dropped (startup/cache.S).
extern "C" void flush_page_from_caches(u64 page);
