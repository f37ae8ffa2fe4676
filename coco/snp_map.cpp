// The steps the identity-map set-up ends with: keeping the CC pages
// reachable, proving the new map encrypts, and refusing SEV-SNP features the
// image cannot run with.
#include <cstddef>

#include "arch/cpu.hpp"
#include "coco/ghcb_msr.hpp"
#include "coco/ghcb_page.hpp"
#include "coco/sev_boot.hpp"
#include "startup/boot_memory.hpp"
#include "startup/ident_map.hpp"

// Shared with the 32-bit entry's check, whose data holds it in the image.
extern "C" volatile u64 cbit_check_scratch;
#if defined(ORVAN_HOST)
volatile u64 cbit_check_scratch = 0;
#endif

namespace {

constexpr u64 cr4_global_pages = 1u << 7;
constexpr u64 unusable_stack_top = 0xFFFF'FFFF'FFFF'F000;
// The GHCB protocol's exit that asks the hypervisor to end the guest.
constexpr u64 ghcb_exit_terminate = 0x8000'FFFE;

[[noreturn]] void terminate(ghcb_termination_reason reason) {
    ghcb_msr_terminate(reason.reason_set, reason.reason_code);
}

}  // namespace

u64 sev_check_cbit_mapping(u64 top_level_table) {
    if (encryption_mask == 0 || sev_status_copy == 0) return top_level_table;
    const u64 cr4 = arch::read_cr4();
    arch::write_cr4(cr4 & ~cr4_global_pages);
    u64 value = 0;
    while (!arch::rdrand64(&value)) {
    }
    cbit_check_scratch = value;
    const u64 cr3 = arch::read_cr3();
    arch::write_cr3(top_level_table);
    const bool same = cbit_check_scratch == value;
    arch::write_cr3(cr3);
    arch::write_cr4(cr4);
    // A table that maps our data shared would let the hypervisor read and
    // write it: stop before anything more is done with it, on a stack that
    // cannot be used, so that whatever wakes the processor ends the guest
    // instead of running on memory the hypervisor may see.
    if (!same) arch::halt_forever_on_stack(unusable_stack_top);
    return top_level_table;
}

extern "C" {

void snp_map_cc_pages(u64 top_level_table) {
    if (sev_status_copy & sev_status_snp_active) {
        const auto* block = reinterpret_cast<const boot_parameter_block*>(static_cast<uptr>(active_boot_block));
        const u64 address = block != nullptr ? block->cc_blob_location : 0;
        // Without a blob there is nothing firmware asked us to keep reachable.
        if (address != 0) {
            const auto blob = boot_read<cc_blob>(address);
            ident_map_range(address, address + sizeof(cc_blob));
            ident_map_range(blob.cpuid_page_base, blob.cpuid_page_base + blob.cpuid_page_length);
        }
    }
    sev_check_cbit_mapping(top_level_table);
}

void snp_features_enforce() {
    if (!(sev_status_copy & sev_status_snp_active)) return;
    const u64 refused = sev_status_copy & ~snp_supported_features;
    if (refused == 0) return;
    if (ghcb_protocol_version < 2) terminate(term_snp_unsupported);
    if (active_ghcb == 0 && !ghcb_setup_boot()) terminate(term_snp_unsupported);

    // Only the GHCB page can carry the refused bits to the hypervisor.
    auto* page = reinterpret_cast<GHCB*>(static_cast<uptr>(active_ghcb));
    page->sw_exitcode = 0;
    page->valid_bitmap[0] = page->valid_bitmap[1] = 0;
    page->sw_exitcode = ghcb_exit_terminate;
    page->sw_exitinfo1 = (u64{term_snp_unsupported.reason_code} << 4) | term_snp_unsupported.reason_set;
    page->sw_exitinfo2 = refused;
    ghcb_valid_set(page, offsetof(GHCB, sw_exitcode));
    ghcb_valid_set(page, offsetof(GHCB, sw_exitinfo1));
    ghcb_valid_set(page, offsetof(GHCB, sw_exitinfo2));
    arch::wrmsr(ghcb_msr_number, reinterpret_cast<uptr>(page));
    ghcb_vmgexit();
    arch::halt_forever();
}

}  // extern "C"
