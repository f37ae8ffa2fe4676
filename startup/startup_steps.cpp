/*
 * Orders the early boot work on either side of the image's move: fault handling and paging depth
 * before it, then identity mapping and extraction after it. Each half loads its own interrupt
 * table first.
 */
#include "startup/startup_steps.hpp"

#include "arch/cpu.hpp"
#include "coco/sev_boot.hpp"
#include "extract/extraction.hpp"
#include "startup/ident_map.hpp"
#include "startup/interrupts.hpp"
#include "startup/paging_levels.hpp"

// Layout symbols of the running image.
extern "C" char image_memory_end[];
extern "C" char page_table_area[];

void setup_identity_page_tables(boot_parameter_block* block) {
    const running_image_extent image{
        .image_start = reinterpret_cast<u64>(&boot_entry_32[0]),
        .image_end = reinterpret_cast<u64>(&image_memory_end[0]),
        .page_table_area = reinterpret_cast<u64>(&page_table_area[0]),
    };
    setup_identity_map(block, image);
}

extern "C" void boot_entry_64_steps(boot_parameter_block* block, u64 paging_switch_page) {
    // Before anything can fault: under SEV-ES the first CPUID already does.
    load_first_stage_idt();
    sev_snp_init_boot(block);
    constexpr u64 kept_cr4_bits = 0x1060;  // PAE, MCE, LA57
    // PAE and LA57 cannot be cleared while long mode is active, and select_paging_levels reads
    // LA57 next to learn the current depth.
    arch::write_cr4(arch::read_cr4() & kept_cr4_bits);
    select_paging_levels(block, paging_switch_page);
}

extern "C" u64 relocated_image_steps(boot_parameter_block* block, u64 output) {
    load_second_stage_idt();
    setup_identity_page_tables(block);
    return run_extraction(block, output);
}
