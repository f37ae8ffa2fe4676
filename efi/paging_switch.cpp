#include "efi/paging_switch.hpp"

#include "arch/cpu.hpp"
#include "coco/sev_boot.hpp"
#include "efi/executable_ranges.hpp"
#include "efi/firmware_call.hpp"
#include "efi/memory_map.hpp"
#include "efi/options.hpp"
#include "efi/stub_steps.hpp"
#include "extract/memory.hpp"
#include "image/image_layout.hpp"
#include "startup/paging_levels.hpp"

u64 efi_paging_trampoline;

namespace {
constexpr u64 switch_code_bytes = 0x66;
constexpr u32 cpuid_la57 = 1u << 16;

// The mode-switch code relies on exactly these selectors: 0x08 flat 32-bit
// code, 0x10 64-bit code.
alignas(8) constexpr u64 switch_gdt[3] = {0, 0x00CF'9B00'0000'FFFF, 0x00AF'9B00'0000'FFFF};

struct [[gnu::packed]] descriptor_table_pointer {
    u16 limit;
    u64 base;
};
// Filled at run time: the image holds no initialised pointers.
descriptor_table_pointer switch_gdt_pointer;

u8 *at(u64 address) { return reinterpret_cast<u8 *>(static_cast<uptr>(address)); }

u64 table_address(u64 value) { return value & physical_address_mask & ~encryption_mask & ~low_12_bits; }

}  // namespace

EFI_STATUS efi_setup_5level_paging()
{
    if (!efi_firmware_64())
        return EFI_SUCCESS;
    if (arch::cpuid(0).eax <= 6 || (arch::cpuid(7, 0).ecx & cpuid_la57) == 0)
        return EFI_SUCCESS;

    u64 address = 0;
    const EFI_STATUS status = efi_alloc_pages_below(2 * page_size, &address, 0xFFFF'FFFF);
    if (status != EFI_SUCCESS)
        return status;
    memcpy(at(address), paging_switch_template, switch_code_bytes);
    efi_paging_trampoline = address;
    memset(at(address + switch_code_bytes), 0x90, page_size - switch_code_bytes);

    // The far jump back to 64-bit mode is relative to the code's start.
    u16 fixup = 0;
    memcpy(&fixup, paging_switch_template + paging_switch_fixup_field, sizeof fixup);
    u32 target = 0;
    memcpy(&target, at(address + fixup), sizeof target);
    target += static_cast<u32>(address);
    memcpy(at(address + fixup), &target, sizeof target);

    (void)efi_make_range_executable(address, page_size);
    return EFI_SUCCESS;
}

void efi_switch_paging_levels()
{
    const bool five_levels_active = (arch::read_cr4() & arch::cr4_la57) != 0;
    const bool four_levels_wanted = efi_opt_no5lvl != 0;
    if (four_levels_wanted != five_levels_active || efi_paging_trampoline == 0)
        return;

    const u64 spare_page = efi_paging_trampoline + page_size;
    const u64 root = table_address(arch::read_cr3());
    u64 new_root;
    if (!five_levels_active) {
        memset(at(spare_page), 0, page_size);
        const u64 entry = root | fifth_level_entry_bits;
        memcpy(at(spare_page), &entry, sizeof entry);
        new_root = spare_page;
    } else {
        u64 first = 0;
        memcpy(&first, at(root), sizeof first);
        new_root = table_address(first);
        // The 32-bit code can load only a 32-bit CR3.
        if (new_root > 0xFFFF'FFFF) {
            memcpy(at(spare_page), at(new_root), page_size);
            new_root = spare_page;
        }
    }

    // The firmware's interrupt gates name its own code selector, which lies
    // past this table's limit: no interrupt may arrive from here on.
    arch::cli();
    switch_gdt_pointer = {sizeof switch_gdt - 1, reinterpret_cast<uptr>(switch_gdt)};
    arch::lgdt(&switch_gdt_pointer);
    arch::call_code(efi_paging_trampoline, new_root);
}
