/*
 * Runs check_cpu_requirements against a scripted fake processor and checks both its verdict and
 * which privileged instructions it used to reach it. The first test walks a table of processors,
 * loading each one's CPUID leaves and MSR 0x1A0 before the call. The second counts the CPUID
 * reads, to show that leaves beyond the reported maximum are not queried.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "startup/cpu_check.hpp"
#include "tests/fakes/fake_cpu.hpp"

namespace {

// CPUID leaf 1 EDX bits 0, 3, 5, 6, 8, 13, 15 and 24 to 26; the failing rows clear one of them,
// such as bit 25 for SSE.
constexpr u32 all_features = 0x0700'A169;
constexpr u64 xd_disable = u64{1} << 34;

enum class vendor { intel, amd };

struct Case {
    const char* name;
    vendor maker;
    u32 max_leaf;
    u32 signature;   // leaf 1 EAX
    u32 leaf1_edx;
    u32 max_extended;
    u32 ext1_edx;
    u64 misc_enable;
    // 0 when the processor is accepted, 1 when it is refused.
    u32 expected;
    int expected_rdmsr;
    int expected_wrmsr;
};

// A refused row breaks one requirement and keeps the rest: where extended leaves end at
// 0x80000000, the long-mode bit 29 is still set, so only the maximum can cause the refusal.
constexpr Case cases[] = {
    {"all requirements met", vendor::amd, 0xD, 0x00A20F10, all_features, 0x8000'0008, 1u << 29, 0, 0, 0, 0},
    {"no leaf 1", vendor::intel, 0, 0x000906EA, all_features, 0x8000'0008, 1u << 29, xd_disable, 1, 0, 0},
    {"Intel 6/0x0C untouched", vendor::intel, 0xD, 0x000006C0, all_features, 0x8000'0008, 1u << 29, xd_disable, 0, 0, 0},
    {"Intel 6/0x0D fixed", vendor::intel, 0xD, 0x000006D0, all_features, 0x8000'0008, 1u << 29, xd_disable, 0, 1, 1},
    {"Intel extended model fixed", vendor::intel, 0xD, 0x000106A0, all_features, 0x8000'0008, 1u << 29, xd_disable, 0, 1, 1},
    {"Intel family 15, bit clear", vendor::intel, 0xD, 0x00000F29, all_features, 0x8000'0008, 1u << 29, 0, 0, 1, 0},
    {"fix-up stays when features fail", vendor::intel, 0xD, 0x000906EA, all_features & ~(1u << 26), 0x8000'0008, 1u << 29, xd_disable, 1, 1, 1},
    {"AMD family 6 model 0x0F", vendor::amd, 0xD, 0x000006F0, all_features, 0x8000'0008, 1u << 29, xd_disable, 0, 0, 0},
    {"no SSE", vendor::amd, 0xD, 0x00A20F10, all_features & ~(1u << 25), 0x8000'0008, 1u << 29, 0, 1, 0, 0},
    {"extended leaves end at 0x80000000", vendor::amd, 0xD, 0x00A20F10, all_features, 0x8000'0000, 1u << 29, 0, 1, 0, 0},
    {"no long mode", vendor::amd, 0xD, 0x00A20F10, all_features, 0x8000'0008, 0, 0, 1, 0, 0},
};

TEST(CpuCheck, DecidesFromCpuidAndFixesExecuteDisable) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake::fake_cpu.reset();
        if (c.maker == vendor::intel) {
            // Registers go in as EAX, EBX, ECX, EDX, while the vendor string reads EBX, EDX, ECX.
            fake::fake_cpu.set_cpuid(0, 0, {c.max_leaf, 0x756E'6547, 0x6C65'746E, 0x4965'6E69});
        } else {
            fake::fake_cpu.set_cpuid(0, 0, {c.max_leaf, 0x6874'7541, 0x444D'4163, 0x6974'6E65});
        }
        fake::fake_cpu.set_cpuid(1, 0, {c.signature, 0, 0, c.leaf1_edx});
        fake::fake_cpu.set_cpuid(0x8000'0000, 0, {c.max_extended, 0, 0, 0});
        fake::fake_cpu.set_cpuid(0x8000'0001, 0, {0, 0, 0, c.ext1_edx});
        // Bit 0 is an unrelated bit that the fix-up must preserve: bit 34 | 1 has to end as
        // exactly 1.
        fake::fake_cpu.msrs[0x1A0] = c.misc_enable | 1;

        EXPECT_EQ(check_cpu_requirements(), c.expected);
        EXPECT_EQ(fake::fake_cpu.count(fake::cpu_op::rdmsr), c.expected_rdmsr);
        EXPECT_EQ(fake::fake_cpu.count(fake::cpu_op::wrmsr), c.expected_wrmsr);
        if (c.expected_wrmsr) {
            EXPECT_EQ(fake::fake_cpu.msrs[0x1A0], 1u);
        }
    }
}

TEST(CpuCheck, StopsAsSoonAsALeafIsMissing) {
    const auto leaves_read = [](u32 leaf) {
        return std::count_if(fake::fake_cpu.log.begin(), fake::fake_cpu.log.end(), [&](const fake::cpu_event& e) {
            return e.op == fake::cpu_op::cpuid && e.a == leaf;
        });
    };
    fake::fake_cpu.reset();
    fake::fake_cpu.set_cpuid(0, 0, {0, 0, 0, 0});
    EXPECT_EQ(check_cpu_requirements(), 1u);
    EXPECT_EQ(fake::fake_cpu.count(fake::cpu_op::cpuid), 1);

    fake::fake_cpu.reset();
    fake::fake_cpu.set_cpuid(0, 0, {0xD, 0, 0, 0});
    // Complete leaf 1 features let the check get as far as the extended leaves; otherwise the zero
    // count below would prove nothing.
    fake::fake_cpu.set_cpuid(1, 0, {0, 0, 0, all_features});
    fake::fake_cpu.set_cpuid(0x8000'0000, 0, {0x8000'0000, 0, 0, 0});
    EXPECT_EQ(check_cpu_requirements(), 1u);
    EXPECT_EQ(leaves_read(0x8000'0001), 0);
}

}  // namespace
