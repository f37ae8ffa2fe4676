#pragma once
// The paging depth the decompressor and the kernel proper run with, and the
// low-memory trampoline that changes it.
#include "image/boot_block.hpp"
#include "image/types.hpp"

// Read by the page-table code; initialised data, so they travel with the copy.
extern u32 paging_5level_enabled;
extern u32 top_level_index_shift;
extern u32 p4d_entry_count;
extern u64 paging_trampoline;

constexpr u64 trampoline_bytes = 0x2000;
constexpr u64 trampoline_code_offset = 0x1000;
constexpr u64 low_memory_ceiling = 0x9'F000;

// The flag bits below a table entry's address, and the bits of the entry
// that puts the old top-level table under a new fifth level: present,
// writable, user, accessed, dirty.
constexpr u64 low_12_bits = 0xFFF;
constexpr u64 fifth_level_entry_bits = 0x67;

// The code that turns paging off, toggles the depth and turns it on again
// with a new top-level table (startup/paging_switch.S). Its layout is fixed:
// the EFI stub copies it too.
constexpr usize paging_switch_template_bytes = 0xA0;
constexpr usize paging_switch_fixup_field = 0x66;
extern "C" const u8 paging_switch_template[paging_switch_template_bytes];

// Whether the command line and the processor ask for 5-level paging.
[[nodiscard]] bool want_5level_paging();

// The highest address the trampoline may end at. The two BIOS data-area
// words are passed in, as they are only read without an EFI loader tag.
[[nodiscard]] u64 trampoline_limit(const boot_parameter_block& block, u16 base_memory_kib,
                                   u16 ebda_segment);
[[nodiscard]] bool loader_is_efi(const boot_parameter_block& block);
// The trampoline's address: the top of the highest usable RAM below `limit`.
[[nodiscard]] u64 trampoline_place(const boot_parameter_block& block, u64 limit);
// Copies the template to `where` (its run-time address) and points its far
// jump there.
void paging_switch_install(u8* where, u64 address);

void select_paging_levels(boot_parameter_block* block, u64 page);
