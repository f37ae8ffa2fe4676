#include "coco/snp_pages.hpp"

#include "arch/cpu.hpp"
#include "arch/sev_cpu.hpp"
#include "coco/ghcb_msr.hpp"
#include "coco/sev_boot.hpp"
#include "coco/sev_probe.hpp"
#include "coco/svsm.hpp"
#include "image/image_layout.hpp"

u8 snp_accept_probed = 0;

namespace {

constexpr u64 page_frame_mask = 0x000F'FFFF'FFFF'F000;
constexpr u64 page_state_private = u64{1} << 52;
constexpr u64 page_state_shared = u64{2} << 52;
constexpr u32 svsm_call_attempts = 1000;

[[noreturn]] void terminate(ghcb_termination_reason reason) {
    ghcb_msr_terminate(reason.reason_set, reason.reason_code);
}

// The GHCB MSR may hold a registered GHCB page: it is put back afterwards.
void page_state_change(u64 address, u64 operation) {
    const u64 saved = arch::rdmsr(ghcb_msr_number);
    const u64 reply = ghcb_msr_exchange((address & page_frame_mask) | operation | ghcb_page_state_request);
    if ((reply & ghcb_code_mask) != ghcb_page_state_reply || (reply >> 32) != 0) terminate(term_page_state);
    arch::wrmsr(ghcb_msr_number, saved);
}

void validate_through_svsm(u64 virtual_address, bool validate, u64 calling_area, u64 calling_area_physical) {
    const bool interrupts = (arch::read_rflags() & arch::rflags_interrupt) != 0;
    arch::cli();
    auto* area = reinterpret_cast<u8*>(static_cast<uptr>(calling_area));
    const u32 count = 1;
    const u64 entry = (virtual_address & ~(page_size - 1)) | (u64{validate} << 2);
    __builtin_memset(area + svsm_request_offset, 0, 8);
    __builtin_memcpy(area + svsm_request_offset, &count, sizeof count);
    __builtin_memcpy(area + svsm_request_offset + 8, &entry, sizeof entry);

    svsm_call_block block{};
    block.calling_area = calling_area;
    block.rax_in = svsm_core_pvalidate;
    block.rcx_in = calling_area_physical + svsm_request_offset;
    // A busy or unfinished call is asked again. One page is one entry and
    // the boot has one processor, so a call the SVSM never gets to is not
    // waited for for ever.
    int result = -11;
    for (u32 attempt = 0; attempt < svsm_call_attempts && result == -11; ++attempt) {
        result = svsm_call_msr(&block);
    }
    if (result != 0) terminate(term_page_validate);
    if (interrupts) arch::sti();
}

}  // namespace

void snp_pvalidate_page(u64 virtual_address, u64, bool validate, u64 calling_area, u64 calling_area_physical) {
    if (svsm_vmpl == 0) {
        const arch::pvalidate_result r = arch::pvalidate(virtual_address, false, validate);
        // Carry: the page already was in that state, so someone else changed
        // it behind our back.
        if (r.eax != 0 || r.carry) terminate(term_page_validate);
    } else {
        validate_through_svsm(virtual_address, validate, calling_area, calling_area_physical);
    }
    if (validate && snp_touch_after_validate) {
        const auto* bytes = reinterpret_cast<const volatile u8*>(static_cast<uptr>(virtual_address));
        (void)bytes[0];
        (void)bytes[page_size - 1];
    }
}

void snp_range_make_private(u64 start, u64 end) {
    // From the page that holds start: stepping from an unaligned start would
    // miss the last page and touch past the one just validated.
    for (u64 p = start & ~(page_size - 1); p < end; p += page_size) {
        page_state_change(p, page_state_private);
        snp_pvalidate_page(p, p, true, svsm_ca_address, svsm_ca_address);
    }
}

extern "C" {

void snp_page_make_private(u64 page) {
    if (!(sev_status_copy & sev_status_snp_active)) return;
    page_state_change(page, page_state_private);
    snp_pvalidate_page(page, page, true, svsm_ca_address, svsm_ca_address);
}

void snp_page_make_shared(u64 page) {
    if (!(sev_status_copy & sev_status_snp_active)) return;
    snp_pvalidate_page(page, page, false, svsm_ca_address, svsm_ca_address);
    page_state_change(page, page_state_shared);
}

}  // extern "C"

bool snp_active_for_accept() {
    if (snp_accept_probed) return true;
    if (!sev_cpu_reports_sev()) return false;
    const u32 eax = arch::cpuid(sev_cpuid_leaf).eax;
    snp_touch_after_validate = (arch::cpuid(sev_cpuid_leaf).ebx & sev_cpuid_no_touch_bit) ? 0 : 1;
    if (!(arch::rdmsr(sev_status_msr_number) & sev_status_snp_active)) return false;
    snp_accept_probed = 1;
    if (svsm_vmpl == 0 && (eax & cpuid_svsm_present)) {
        svsm_ca_address = arch::rdmsr(svsm_calling_area_msr);
        svsm_vmpl = 0xFF;
    }
    return true;
}
