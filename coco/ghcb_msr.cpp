// GHCB MSR protocol requests. They run before any console and before any
// shared page exists, so failures go back to the caller or end the guest.
#include "coco/ghcb_msr.hpp"

#include "arch/cpu.hpp"
#include "coco/cpuid_request.hpp"

// Initialised data: the relocated copy of the image must keep the version.
[[gnu::section(".data.ghcb_protocol_version")]] u16 ghcb_protocol_version = 0;

namespace {

u64 reply_code(u64 reply) { return reply & ghcb_code_mask; }

}  // namespace

u64 ghcb_msr_exchange(u64 request) {
    arch::wrmsr(ghcb_msr_number, request);
    ghcb_vmgexit();
    return arch::rdmsr(ghcb_msr_number);
}

bool ghcb_protocol_negotiate() {
    u64 reply = ghcb_msr_exchange(ghcb_sev_info_request);
    if (reply_code(reply) != ghcb_sev_info_reply) return false;
    auto max = static_cast<u16>(reply >> 48);
    auto min = static_cast<u16>(reply >> 32);
    // A range that ends before it starts holds no version to agree on.
    if (max == 0 || min > ghcb_protocol_max_supported || max < min) return false;
    ghcb_protocol_version = max < ghcb_protocol_max_supported ? max : ghcb_protocol_max_supported;
    return true;
}

int ghcb_msr_cpuid(cpuid_request* request) {
    // The MSR protocol has no field for a subfunction.
    if (cpuid_depends_on_subfunction(request->function) && request->subfunction != 0) return -22;
    u32* registers[4] = {&request->eax, &request->ebx, &request->ecx, &request->edx};
    for (u32 index = 0; index < 4; ++index) {
        u64 reply = ghcb_msr_exchange(ghcb_msr_cpuid_encode(request->function, index));
        if (reply_code(reply) != ghcb_cpuid_reply) return -5;
        *registers[index] = static_cast<u32>(reply >> 32);
    }
    return 0;
}

void ghcb_msr_terminate(u32 reason_set, u32 reason_code) {
    ghcb_msr_exchange(ghcb_msr_terminate_encode(reason_set, reason_code));
    // The hypervisor should never resume the guest; if it does, stay put.
    arch::halt_forever();
}

u64 ghcb_msr_hv_features() {
    // The request exists from protocol version 2 on.
    if (ghcb_protocol_version <= 1) return 0;
    u64 reply = ghcb_msr_exchange(ghcb_hv_features_request);
    return reply_code(reply) == ghcb_hv_features_reply ? reply >> 12 : 0;
}
