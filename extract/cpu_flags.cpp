#include "extract/cpu_flags.hpp"

#include "arch/cpu.hpp"

cpu_feature_record cpu_feature_state;

namespace {

constexpr u16 fpu_control_probe_mask = 0x103F;
constexpr u16 fpu_control_after_init = 0x003F;

// FNINIT must not fault on EM or TS; without an FPU the stores do nothing and
// the preset all-ones words remain.
bool fpu_present() {
    const u64 cr0 = arch::read_cr0();
    if (cr0 & (arch::cr0_em | arch::cr0_ts)) arch::write_cr0(cr0 & ~(arch::cr0_em | arch::cr0_ts));
    u16 status = 0xFFFF;
    u16 control = 0xFFFF;
    arch::fninit();
    arch::fnstsw(&status);
    arch::fnstcw(&control);
    return status == 0 && (control & fpu_control_probe_mask) == fpu_control_after_init;
}

}  // namespace

void cpu_flags_read() {
    u32* words = cpu_feature_state.words;
    cpu_feature_state.read_once = 1;
    if (fpu_present()) words[0] |= 1;

    // A highest leaf of 0x10000 or more is bogus for leaf 1 but still
    // allows leaf 7.
    const u32 max_standard = arch::cpuid(0, 0).eax;
    if (max_standard >= 1 && max_standard <= 0xFFFF) {
        const arch::cpuid_result r = arch::cpuid(1, 0);
        words[0] = r.edx;
        words[4] = r.ecx;
    }
    if (max_standard >= 7) {
        const arch::cpuid_result r = arch::cpuid(7, 0);
        words[9] = r.ebx;
        words[16] = r.ecx;
        words[18] = r.edx;
    }

    const u32 max_extended = arch::cpuid(0x8000'0000, 0).eax;
    if (max_extended >= 0x8000'0001 && max_extended <= 0x8000'FFFF) {
        const arch::cpuid_result r = arch::cpuid(0x8000'0001, 0);
        words[1] = r.edx;
        words[6] = r.ecx;
    }
}

bool cpu_flags_test(int bit) {
    if (!cpu_feature_state.read_once) cpu_flags_read();
    return (cpu_feature_state.words[bit / 32] >> (bit % 32)) & 1;
}

void cpu_flags_read_once() {
    if (!cpu_feature_state.read_once) cpu_flags_read();
}

void cpuid_query(u32 leaf, u32 subleaf, u32* eax, u32* ebx, u32* ecx, u32* edx) {
    const arch::cpuid_result r = arch::cpuid(leaf, subleaf);
    *eax = r.eax;
    *ebx = r.ebx;
    *ecx = r.ecx;
    *edx = r.edx;
}
