#pragma once
// The register conversation with the hypervisor that works before any shared
// GHCB page exists: one 64-bit request in the GHCB MSR, VMGEXIT, the reply in
// the same MSR. Bits 11:0 of both hold the code.
#include "coco/cpuid_request.hpp"
#include "image/types.hpp"

constexpr u32 ghcb_msr_number = 0xC001'0130;
constexpr u32 sev_status_msr_number = 0xC001'0131;

constexpr u64 ghcb_code_mask = 0xFFF;
constexpr u64 ghcb_sev_info_request = 0x002;
constexpr u64 ghcb_sev_info_reply = 0x001;
constexpr u64 ghcb_cpuid_request = 0x004;
constexpr u64 ghcb_cpuid_reply = 0x005;
constexpr u64 ghcb_gpa_register_request = 0x012;
constexpr u64 ghcb_gpa_register_reply = 0x013;
constexpr u64 ghcb_page_state_request = 0x014;
constexpr u64 ghcb_page_state_reply = 0x015;
constexpr u64 ghcb_run_vmpl_request = 0x016;
constexpr u64 ghcb_run_vmpl_reply = 0x017;
constexpr u64 ghcb_hv_features_request = 0x080;
constexpr u64 ghcb_hv_features_reply = 0x081;
constexpr u64 ghcb_terminate_request = 0x100;

// The newest protocol version the image speaks.
constexpr u16 ghcb_protocol_max_supported = 2;

// Why a guest asks to be ended: set 0 holds the GHCB protocol's general
// reasons, set 1 this image's own.
struct ghcb_termination_reason {
    u32 reason_set;
    u32 reason_code;
};
constexpr ghcb_termination_reason term_general{0, 0};          // #VC that cannot be handled
constexpr ghcb_termination_reason term_protocol{0, 1};         // protocol negotiation failed
constexpr ghcb_termination_reason term_snp_unsupported{0, 2};  // SEV-SNP set-up impossible
constexpr ghcb_termination_reason term_ghcb_register{1, 0};
constexpr ghcb_termination_reason term_page_state{1, 1};
constexpr ghcb_termination_reason term_page_validate{1, 2};
constexpr ghcb_termination_reason term_svsm_feature{1, 3};
constexpr ghcb_termination_reason term_cpuid_table{1, 4};
constexpr ghcb_termination_reason term_cpuid_hv{1, 5};
constexpr ghcb_termination_reason term_secrets_page{1, 6};
constexpr ghcb_termination_reason term_svsm_address{1, 7};
constexpr ghcb_termination_reason term_svsm_vmpl{1, 8};
constexpr ghcb_termination_reason term_svsm_calling_area{1, 9};

constexpr u64 ghcb_msr_cpuid_encode(u32 function, u32 register_index) {
    return static_cast<u64>(function) << 32 | static_cast<u64>(register_index & 3) << 30 |
           ghcb_cpuid_request;
}

constexpr u64 ghcb_msr_terminate_encode(u32 reason_set, u32 reason_code) {
    return ghcb_terminate_request | ((static_cast<u64>(reason_set) << 12) & 0xF000) |
           ((static_cast<u64>(reason_code) << 16) & 0xFF'0000);
}

// Agreed with the hypervisor by ghcb_protocol_negotiate; 0 until then.
extern u16 ghcb_protocol_version;

// Writes the request, exits to the hypervisor and returns its reply. The
// previous contents of the MSR are not kept.
u64 ghcb_msr_exchange(u64 request);

[[nodiscard]] bool ghcb_protocol_negotiate();
// 0, -22 for a subfunction the protocol cannot carry, -5 for a wrong reply.
[[nodiscard]] int ghcb_msr_cpuid(cpuid_request* request);
[[noreturn]] void ghcb_msr_terminate(u32 reason_set, u32 reason_code);
// The hypervisor's feature bitmap, 0 when it cannot be had.
u64 ghcb_msr_hv_features();

extern "C" {
// VMGEXIT itself (coco/ghcb_vmgexit.S); the host tests link a hypervisor.
void ghcb_vmgexit();
}
