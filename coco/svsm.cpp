#include "coco/svsm.hpp"

#include "arch/cpu.hpp"
#include "arch/sev_cpu.hpp"
#include "coco/ghcb_msr.hpp"

namespace {

constexpr u64 svsm_error_busy = 0x8000'0000;
constexpr u64 svsm_error_retry = 0x8000'0007;

u8* pending_flag(const svsm_call_block* block) {
    return reinterpret_cast<u8*>(static_cast<uptr>(block->calling_area + svsm_call_pending_offset));
}

// Loads the inputs, exits, and takes the pending flag back in one exchange:
// the SVSM clears it when it has run the call, and nothing may slip between
// reading and resetting it.
u8 run_call(svsm_call_block* block, u8 leave) {
    arch::svsm_registers registers{block->rax_in, block->rcx_in, block->rdx_in, block->r8_in, block->r9_in};
    __atomic_store_n(pending_flag(block), u8{1}, __ATOMIC_SEQ_CST);
    arch::svsm_vmgexit(&registers);
    const u8 pending = __atomic_exchange_n(pending_flag(block), leave, __ATOMIC_SEQ_CST);
    block->rax_out = registers.rax;
    block->rcx_out = registers.rcx;
    block->rdx_out = registers.rdx;
    block->r8_out = registers.r8;
    block->r9_out = registers.r9;
    return pending;
}

}  // namespace

int svsm_result_errno(const svsm_call_block* block) {
    if (block->rax_out == svsm_error_busy || block->rax_out == svsm_error_retry) return -11;
    return block->rax_out == 0 ? 0 : -22;
}

int svsm_call_msr(svsm_call_block* block) {
    const u64 saved = arch::rdmsr(ghcb_msr_number);
    arch::wrmsr(ghcb_msr_number, ghcb_run_vmpl_request);
    const u8 pending = run_call(block, 0);
    const u64 reply = arch::rdmsr(ghcb_msr_number);
    arch::wrmsr(ghcb_msr_number, saved);
    if (pending != 0) return -22;
    if ((reply & ghcb_code_mask) != ghcb_run_vmpl_reply || (reply >> 32) != 0) return -22;
    return svsm_result_errno(block);
}

void svsm_call_ghcb(svsm_call_block* block, u8* pending) { *pending = run_call(block, *pending); }
