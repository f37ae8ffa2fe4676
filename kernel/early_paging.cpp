// The kernel's own page tables, built while it still runs at its physical
// address on the image's identity map: every address it forms is relative
// to where it runs (the kernel is compiled position-independent).
#include "kernel/kernel_cpu.hpp"

namespace {

constexpr u64 page_present = 0x1;
constexpr u64 page_writable = 0x2;
constexpr u64 page_large = 0x80;
constexpr u64 large_page = 0x20'0000;
constexpr u64 cr4_la57 = 1ull << 12;

// Loaders put the block, the command line and the RAM disk anywhere in RAM;
// 64 GiB is more than any test machine has.
constexpr u64 identity_gib = 64;

struct alignas(4096) table {
    u64 entry[512];
};

table top_level;        // PML5 with five levels, PML4 with four
table low_pml4;         // five levels only
table high_pml4;        // five levels only
table low_pdpt;
table high_pdpt;
table low_pd[identity_gib];
// The kernel spans less than 1 GiB, so it touches at most two directories.
table high_pd[2];

u64 entry_for(const table& t) { return reinterpret_cast<u64>(&t) | page_present | page_writable; }

u64 index_of(u64 virt, int level) { return (virt >> (12 + 9 * level)) & 511; }

}  // namespace

extern "C" u8 kernel_start[];
extern "C" u8 kernel_end[];

// Returns the value for CR3, or 0 when the kernel cannot be mapped.
extern "C" [[gnu::section(".init.text")]] u64 early_build_page_tables(u64 physical_base, u64 virtual_base,
                                                                      u64 cr4) {
    const u64 span = static_cast<u64>(kernel_end - kernel_start);
    if ((physical_base | virtual_base) & (large_page - 1)) return 0;
    // The instruction after the CR3 switch still runs at the physical address.
    if (physical_base + span > (identity_gib << 30)) return 0;
    // The kernel is built for the top 2 GiB of the address space.
    if (virtual_base < 0xFFFF'FFFF'8000'0000 || virtual_base + span < virtual_base) return 0;

    for (u64 gib = 0; gib < identity_gib; ++gib) {
        low_pdpt.entry[gib] = entry_for(low_pd[gib]);
        for (u64 i = 0; i < 512; ++i) {
            low_pd[gib].entry[i] = ((gib << 30) + (i << 21)) | page_present | page_writable | page_large;
        }
    }
    const u64 first_pdpt_index = index_of(virtual_base, 2);
    for (u64 offset = 0; offset < span; offset += large_page) {
        const u64 virt = virtual_base + offset;
        table& pd = high_pd[index_of(virt, 2) - first_pdpt_index];
        high_pdpt.entry[index_of(virt, 2)] = entry_for(pd);
        pd.entry[index_of(virt, 1)] = (physical_base + offset) | page_present | page_writable | page_large;
    }

    // The paging depth cannot change while paging is on: follow the image's.
    if (cr4 & cr4_la57) {
        low_pml4.entry[0] = entry_for(low_pdpt);
        high_pml4.entry[511] = entry_for(high_pdpt);
        top_level.entry[0] = entry_for(low_pml4);
        top_level.entry[511] = entry_for(high_pml4);
    } else {
        top_level.entry[0] = entry_for(low_pdpt);
        top_level.entry[511] = entry_for(high_pdpt);
    }
    return reinterpret_cast<u64>(&top_level);
}

extern "C" [[gnu::section(".init.text")]] void early_report_failure() {
    serial_init();
    for (const char* p = "ORVAN-KERNEL early failure: cannot map the kernel at its virtual address\n"; *p; ++p) {
        serial_put(*p);
    }
    debug_exit(debug_exit_fail);
}
