// The steps the identity-map set-up ends with: keeping the CC pages
// reachable, proving the new map encrypts, and refusing SEV-SNP features the
// image cannot run with.
#include "arch/cpu.hpp"
#include "coco/ghcb_msr.hpp"
#include "coco/sev_boot.hpp"
#include "coco/snp_ghcb_page.hpp"
#include "startup/boot_memory.hpp"
#include "startup/ident_map.hpp"

[[gnu::section(".data.cbit_check_scratch")]] volatile u64 cbit_check_scratch = 0;

namespace {

constexpr u64 cr4_global_pages = 1u << 7;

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
    // write it: stop before anything more is done with it.
    if (!same) arch::halt_forever();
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
    auto* page = reinterpret_cast<u8*>(static_cast<uptr>(active_ghcb));
    const auto put = [page](u32 offset, u64 value) { __builtin_memcpy(page + offset, &value, sizeof value); };
    put(ghcb_sw_exit_code_offset, 0);
    __builtin_memset(page + ghcb_valid_bitmap_offset, 0, ghcb_valid_bitmap_bytes);
    const u64 reason = (u64{term_snp_unsupported.reason_code} << 4) | term_snp_unsupported.reason_set;
    put(ghcb_sw_exit_code_offset, ghcb_exit_terminate);
    put(ghcb_sw_exit_info1_offset, reason);
    put(ghcb_sw_exit_info2_offset, refused);
    const u32 fields[] = {ghcb_sw_exit_code_offset, ghcb_sw_exit_info1_offset, ghcb_sw_exit_info2_offset};
    for (u32 offset : fields) {
        const u32 bit = offset / 8;
        page[ghcb_valid_bitmap_offset + bit / 8] |= static_cast<u8>(1u << (bit % 8));
    }
    arch::wrmsr(ghcb_msr_number, reinterpret_cast<uptr>(page));
    ghcb_vmgexit();
    arch::halt_forever();
}

}  // extern "C"
