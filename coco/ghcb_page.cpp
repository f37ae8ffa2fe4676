// The decompressor's GHCB page: shared with the hypervisor on first need,
// private and unmapped again before the kernel proper runs.
#include "coco/ghcb_page.hpp"

#include "arch/cpu.hpp"
#include "arch/sev_cpu.hpp"
#include "coco/ghcb_msr.hpp"
#include "coco/sev_boot.hpp"
#include "coco/sev_status.hpp"
#include "coco/vc.hpp"
#include "extract/cpu_flags.hpp"
#include "extract/memory.hpp"
#include "extract/messages.hpp"
#include "image/image_layout.hpp"
#include "startup/ident_map.hpp"

// Turns the boot page into a channel to the hypervisor, carries single exits through it and takes
// it out of use again. Setup has to come before an exit: it shares the page, wipes it and
// publishes its address in active_ghcb, the state that teardown tests and clears. A CPUID exit
// fills register fields with their valid bits and goes through ghcb_exit_call, whose reply
// ghcb_exit_result sorts into success, a hypervisor error or an exception recorded in the
// vc_context.
alignas(4096) GHCB boot_ghcb_page;
[[gnu::section(".data.active_ghcb")]] u64 active_ghcb = 0;

namespace {

u64 boot_ghcb_address() { return reinterpret_cast<uptr>(&boot_ghcb_page); }

// SW_EXITINFO2 of a reply that asks for an exception: bit 31 valid, bits
// 10:8 type (3 = hardware exception), bit 11 error code valid, bits 7:0 the
// vector. Only #UD and #GP can be forwarded.
constexpr u64 event_valid = 1u << 31;
constexpr u64 event_error_code_valid = 1u << 11;
constexpr u64 event_type_exception = 3;
constexpr u64 vector_invalid_opcode = 6;
constexpr u64 vector_general_protection = 13;

}  // namespace

bool ghcb_setup_boot() {
    const u64 page = boot_ghcb_address();
    if (page_clear_encryption(page) != 0) return false;
    // Once shared, the page's old private contents read as noise.
    memset(&boot_ghcb_page, 0, page_size);
    // Set after the page is shared and wiped, so a nonzero value names a page ready for use.
    active_ghcb = page;
    insn_tables_init();
    if (sev_status_copy & sev_status_snp_active) ghcb_gpa_register(page);
    return true;
}

void ghcb_gpa_register(u64 page_address) {
    const u64 frame = page_address >> 12;
    const u64 reply = ghcb_msr_exchange(frame << 12 | ghcb_gpa_register_request);
    // The reply must carry both the right code and the same frame: page 0x5000 is frame 5, sent as
    // 0x5012 and accepted when 0x5013 comes back.
    if ((reply & ghcb_code_mask) != ghcb_gpa_register_reply || reply >> 12 != frame) {
        ghcb_msr_terminate(term_ghcb_register.reason_set, term_ghcb_register.reason_code);
    }
}

// Returns true or ends in fatal_error, so callers have no false to handle.
bool sev_es_require_rdrand() {
    if (cpu_flags_test(cpu_feature_rdrand)) return true;
    fatal_error("RDRAND instruction not supported - no trusted source of randomness available\n");
}

extern "C" void ghcb_teardown_boot() {
    if (active_ghcb == 0) return;
    // The kernel proper seeds its own randomness; without RDRAND a guest
    // would have only what the hypervisor lets it see.
    sev_es_require_rdrand();
    const u64 page = active_ghcb;
    // Cleared before the page changes state, so that active_ghcb does not name a page already
    // private or unmapped.
    active_ghcb = 0;
    if (page_set_encryption(page) != 0) fatal_error("Can't map GHCB page encrypted");
    if (page_clear_present(page) != 0) fatal_error("Can't unmap GHCB page");
}

extern "C" bool addr_in_ghcb_page(u64 address) {
    // The page is 4096-byte aligned, so dropping the offset bits is enough: with the page at
    // 0x5000, address 0x5FF8 becomes 0x5000 and matches.
    return (address & ~(page_size - 1)) == boot_ghcb_address();
}

// The low half of sw_exitinfo1 picks the case: 0 is success, 1 asks for an exception, the rest are
// errors. Event 0x80000B0D has vector 13, type 3 and bit 11 set, so its upper 32 bits become the
// error code.
int ghcb_exit_result(GHCB* ghcb, vc_context* context) {
    const u32 status = static_cast<u32>(ghcb->sw_exitinfo1);
    if (status == 0) return ghcb_result_ok;
    if (status != 1) return ghcb_result_hv_error;
    const u64 event = ghcb->sw_exitinfo2;
    if (event <= 0x7FFF'FFFF) return ghcb_result_hv_error;
    const u64 vector = event & 0xFF;
    if (vector != vector_invalid_opcode && vector != vector_general_protection) {
        return ghcb_result_hv_error;
    }
    if (((event >> 8) & 7) != event_type_exception) return ghcb_result_hv_error;
    context->forwarded_vector = vector;
    if (event & event_error_code_valid) context->forwarded_error_code = event >> 32;
    return ghcb_result_exception;
}

int ghcb_exit_call(GHCB* ghcb, vc_context* context, u64 exit_code, u64 exit_info1,
                   u64 exit_info2) {
    ghcb->ghcb_usage = 0;
    ghcb->protocol_version = ghcb_protocol_version;
    ghcb->sw_exitcode = exit_code;
    ghcb->sw_exitinfo1 = exit_info1;
    ghcb->sw_exitinfo2 = exit_info2;
    // Offset 0x390 is bit 114, which lands in bit 50 of valid_bitmap[1].
    ghcb_valid_set(ghcb, offsetof(GHCB, sw_exitcode));
    ghcb_valid_set(ghcb, offsetof(GHCB, sw_exitinfo1));
    ghcb_valid_set(ghcb, offsetof(GHCB, sw_exitinfo2));
    // The MSR also carries the requests of ghcb_msr_exchange, which overwrite it, so the page
    // address is written again before each exit.
    arch::wrmsr(ghcb_msr_number, reinterpret_cast<uptr>(ghcb));
    ghcb_vmgexit();
    return ghcb_exit_result(ghcb, context);
}

u64 ghcb_xcr0_for_cpuid() {
    // XGETBV raises #UD unless CR4.OSXSAVE is set; 1 is x87 state alone, the reset value of XCR0.
    return (arch::read_cr4() & arch::cr4_osxsave) ? arch::xgetbv(0) : 1;
}

int cpuid_via_ghcb(void* context, cpuid_request* request) {
    auto* cpuid = static_cast<ghcb_cpuid_context*>(context);
    GHCB* ghcb = cpuid->ghcb;
    ghcb->rax = request->function;
    ghcb_valid_set(ghcb, offsetof(GHCB, rax));
    ghcb->rcx = request->subfunction;
    ghcb_valid_set(ghcb, offsetof(GHCB, rcx));
    ghcb->xcr0 = ghcb_xcr0_for_cpuid();
    ghcb_valid_set(ghcb, offsetof(GHCB, xcr0));
    const bool answered = ghcb_exit_call(ghcb, cpuid->vc, svm_exit_cpuid, 0, 0) == ghcb_result_ok &&
                          ghcb_valid_test(ghcb, offsetof(GHCB, rax)) &&
                          ghcb_valid_test(ghcb, offsetof(GHCB, rbx)) &&
                          ghcb_valid_test(ghcb, offsetof(GHCB, rcx)) &&
                          ghcb_valid_test(ghcb, offsetof(GHCB, rdx));
    // A failed exit or a missing valid bit ends the guest here, so a caller that gets control back
    // has a full answer.
    if (!answered) ghcb_msr_terminate(term_cpuid_hv.reason_set, term_cpuid_hv.reason_code);
    request->eax = static_cast<u32>(ghcb->rax);
    request->ebx = static_cast<u32>(ghcb->rbx);
    request->ecx = static_cast<u32>(ghcb->rcx);
    request->edx = static_cast<u32>(ghcb->rdx);
    return 0;
}
