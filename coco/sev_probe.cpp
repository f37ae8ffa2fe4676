/*
 * Checks through CPUID that SEV exists before reading SEV_STATUS, noting on the way whether
 * validated pages need a touch.
 */
#include "coco/sev_probe.hpp"

#include "arch/cpu.hpp"
#include "coco/ghcb_msr.hpp"

[[gnu::section(".data.snp_touch_after_validate")]] u8 snp_touch_after_validate = 0;

namespace {
constexpr u32 cpuid_extended_max_leaf = 0x8000'0000;
}

bool sev_cpu_reports_sev() {
    // A maximum of 0x80000008, say, ends here: a leaf past the maximum returns no meaningful bits.
    if (arch::cpuid(cpuid_extended_max_leaf).eax < sev_cpuid_leaf) return false;
    return (arch::cpuid(sev_cpuid_leaf).eax & sev_cpuid_sev_bit) != 0;
}

u64 sev_status_from_cpu() {
    // Stops before RDMSR, which faults on a missing MSR; the touch flag keeps its old value.
    if (!sev_cpu_reports_sev()) return 0;
    u32 ebx = arch::cpuid(sev_cpuid_leaf).ebx;
    snp_touch_after_validate = (ebx & sev_cpuid_no_touch_bit) ? 0 : 1;
    return arch::rdmsr(sev_status_msr_number);
}
