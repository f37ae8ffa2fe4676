#include "startup/cpu_check.hpp"

#include "arch/cpu.hpp"

namespace {

constexpr u32 required_leaf1_edx = 0x0700'A169;  // FPU PSE MSR PAE CX8 PGE CMOV FXSR SSE SSE2
constexpr u32 long_mode_bit = u32{1} << 29;
constexpr u32 ia32_misc_enable = 0x1A0;
constexpr u64 xd_bit_disable = u64{1} << 34;

bool genuine_intel(const arch::cpuid_result& leaf0) {
    return leaf0.ebx == 0x756E'6547 && leaf0.edx == 0x4965'6E69 && leaf0.ecx == 0x6C65'746E;
}

// From family 6 model 0x0D on, firmware can switch the execute-disable bit
// off; the kernel proper's page tables need it.
void enable_execute_disable(u32 signature) {
    const u32 family = (signature & 0x0FF0'0F00) >> 8;
    const u32 model = (signature & 0x000F'00F0) >> 4;
    if (family < 6 || (family == 6 && model < 0x0D)) {
        return;
    }
    const u64 misc = arch::rdmsr(ia32_misc_enable);
    if (misc & xd_bit_disable) {
        arch::wrmsr(ia32_misc_enable, misc & ~xd_bit_disable);
    }
}

}  // namespace

extern "C" u32 check_cpu_requirements() {
    const arch::cpuid_result leaf0 = arch::cpuid(0);
    if (leaf0.eax < 1) {
        return 1;
    }
    if (genuine_intel(leaf0)) {
        enable_execute_disable(arch::cpuid(1).eax);
    }
    if ((arch::cpuid(1).edx & required_leaf1_edx) != required_leaf1_edx) {
        return 1;
    }
    if (arch::cpuid(0x8000'0000).eax < 0x8000'0001) {
        return 1;
    }
    if ((arch::cpuid(0x8000'0001).edx & long_mode_bit) == 0) {
        return 1;
    }
    return 0;
}
