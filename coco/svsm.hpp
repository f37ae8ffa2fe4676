#pragma once
// Calls into the SVSM, the more privileged guest component that validates
// pages for a guest that does not run at VMPL0.
#include <cstddef>

#include "image/types.hpp"

struct svsm_call_block {
    u64 calling_area;
    u64 rax_in;
    u64 rcx_in;
    u64 rdx_in;
    u64 r8_in;
    u64 r9_in;
    u64 rax_out;
    u64 rcx_out;
    u64 rdx_out;
    u64 r8_out;
    u64 r9_out;
};
static_assert(sizeof(svsm_call_block) == 11 * 8);
static_assert(offsetof(svsm_call_block, rax_out) == 6 * 8);

// The calling area's first byte: set by the guest, cleared by the SVSM once
// it has run the call.
constexpr u32 svsm_call_pending_offset = 0;
constexpr u32 svsm_request_offset = 8;
constexpr u64 svsm_core_pvalidate = 1;
// The SVSM calling-area MSR, for when no secrets page said where it is.
constexpr u32 svsm_calling_area_msr = 0xC001'F000;
// CPUID 0x8000001F EAX: the guest may run under an SVSM.
constexpr u32 cpuid_svsm_present = 1u << 28;

// 0, -11 when the SVSM asks for a retry, -22 for any other failure.
[[nodiscard]] int svsm_call_msr(svsm_call_block* block);
[[nodiscard]] int svsm_result_errno(const svsm_call_block* block);
// The call itself, with the GHCB MSR left to the caller.
void svsm_call_ghcb(svsm_call_block* block, u8* pending);
