// The setup's processor check against a fake CPUID, MSRs and FPU.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "realmode/cpu_check.hpp"
#include "realmode/steps.hpp"
#include "tests/fakes/fake_machine.hpp"

namespace {

// Describes a processor to the fake machine and checks what the setup's processor check makes of
// it: the return value, the text on the screen and, for two vendors, the MSR writes that bring
// masked feature bits back. `processor()` fills the CPUID leaves from a vendor string and two
// feature words; the tests then set MSRs or CR0 on the same shared `fake::state()`. A test calls
// `fake::reset()` first, because CPUID leaves, MSRs, CR0 and screen all live in that one state.
constexpr u32 all_required_edx = 0x0700'A169;
constexpr u32 long_mode = 1u << 29;

// Vendor strings as CPUID leaf 0 returns them: EBX, EDX, ECX.
std::array<u32, 4> vendor_leaf(const char* v, u32 max_leaf = 7) {
    std::array<u32, 4> r{max_leaf, 0, 0, 0};
    std::memcpy(&r[1], v, 4);
    // The array holds EAX, EBX, ECX, EDX in that order, so the middle four characters go to index
    // 3: "GenuineIntel" puts "Genu" in [1], "ineI" in [3] and "ntel" in [2].
    std::memcpy(&r[3], v + 4, 4);
    std::memcpy(&r[2], v + 8, 4);
    return r;
}

void processor(const char* vendor, u32 family_model_eax, u32 edx, u32 ext_edx, u32 max_leaf = 7) {
    fake::machine_state& m = fake::state();
    m.cpuid[0] = vendor_leaf(vendor, max_leaf);
    m.cpuid[1] = {family_model_eax, 0, 0, edx};
    // EAX of this leaf gives the highest extended leaf, here above 0x80000001, so the long mode
    // bit in the next leaf counts.
    m.cpuid[0x8000'0000] = {0x8000'0008, 0, 0, 0};
    m.cpuid[0x8000'0001] = {0, 0, 0, ext_edx};
}

struct Case {
    const char* name;
    const char* vendor;
    u32 eax;  // leaf 1: family in bits 11..8, model in 7..4
    u32 edx;
    u32 ext_edx;
    // With 0 there is no leaf 1 to ask, so the family in `eax` has no effect and the level comes
    // out as 4.
    u32 max_leaf;
    int result;
    const char* console;
};

TEST(RealModeCpuCheck, Verdicts) {
    const Case cases[] = {
        {"fit processor, silent", "GenuineIntel", 0x0006'06A0, all_required_edx, long_mode, 7, 0, ""},
        {"family 6 without long mode", "GenuineIntel", 0x0600, all_required_edx, 0, 7, -1,
         "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\r\n"},
        {"family 15 is named i686", "GenuineIntel", 0x0F00, all_required_edx, 0, 7, -1,
         "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\r\n"},
        {"family 5", "GenuineIntel", 0x0500, all_required_edx, 0, 7, -1,
         "This kernel requires an x86-64 CPU, but only detected an i586 CPU.\r\n"},
        {"no standard leaves: level 4", "GenuineIntel", 0x0600, all_required_edx, 0, 0, -1,
         "This kernel requires an x86-64 CPU, but only detected an i486 CPU.\r\n"},
        {"long mode without PAE", "GenuineIntel", 0x0600, all_required_edx & ~(1u << 6), long_mode, 7, -1,
         "This kernel requires the following features not present on the CPU:\r\npae \r\n"},
        {"names in bit order", "GenuineIntel", 0x0600, all_required_edx & ~((1u << 13) | (1u << 3)), long_mode, 7,
         -1, "This kernel requires the following features not present on the CPU:\r\npse pge \r\n"},
        {"AMD lacking SSE2 and CMOV: no fix-up", "AuthenticAMD", 0x0F00,
         all_required_edx & ~((1u << 26) | (1u << 15)), long_mode, 7, -1,
         "This kernel requires the following features not present on the CPU:\r\ncmov sse2 \r\n"},
        {"Centaur model 5 lacking CX8", "CentaurHauls", 0x0650, all_required_edx & ~(1u << 8), long_mode, 7, -1,
         "This kernel requires the following features not present on the CPU:\r\ncx8 \r\n"},
        {"Centaur model 6 lacking CX8", "CentaurHauls", 0x0660, all_required_edx & ~(1u << 8), long_mode, 7, 0, ""},
    };
    for (const Case& c : cases) {
        // The screen is compared as a whole, so text left by the case before would fail this one.
        fake::reset();
        processor(c.vendor, c.eax, c.edx, c.ext_edx, c.max_leaf);
        EXPECT_EQ(cpu_requirements_verify(), c.result) << c.name;
        EXPECT_EQ(fake::state().screen, c.console) << c.name;
    }
}

TEST(RealModeCpuCheck, AmdFixupUnmasksSse2) {
    fake::reset();
    processor("AuthenticAMD", 0x0F00, all_required_edx & ~(1u << 26), long_mode);
    fake::machine_state& m = fake::state();
    // Bit 4 is a bystander: the fix-up has to clear bit 15 alone, turning 0x8010 into 0x10.
    m.msrs[0xC001'0015] = 0x8000 | 0x10;
    // The processor reports SSE2 once bit 15 of the MSR is clear.
    m.msr_written = [&](u32 index, u64 v) {
        if (index == 0xC001'0015 && !(v & 0x8000)) m.cpuid[1][3] = all_required_edx;
    };
    // Success depends on leaf 1 being read again after the MSR write, since the first reading
    // lacks SSE2.
    EXPECT_EQ(cpu_requirements_verify(), 0);
    EXPECT_EQ(m.msrs[0xC001'0015], 0x10u);
    EXPECT_EQ(m.screen, "");
}

TEST(RealModeCpuCheck, TransmetaMaskIsRestored) {
    fake::reset();
    processor("GenuineTMx86", 0x0500, all_required_edx & ~(1u << 15), long_mode);
    fake::machine_state& m = fake::state();
    // The upper half is not zero, so a restore that wrote back just the low 32 bits would show.
    m.msrs[0x8086'0004] = 0x1234'5678'0000'00FFull;
    m.msr_written = [&](u32 index, u64 v) {
        if (index == 0x8086'0004 && static_cast<u32>(v) == 0xFFFF'FFFF) m.cpuid[1][3] = all_required_edx;
    };
    int level = 0;
    // Starts out non-null, so the null expected below must have been stored by the check itself.
    const u32* missing = cpu_missing_features;
    EXPECT_EQ(cpu_requirements_check(&level, nullptr, &missing), 0);
    // The long mode bit decides the level here, although the family is 5.
    EXPECT_EQ(level, 64);
    EXPECT_EQ(missing, nullptr);
    EXPECT_EQ(m.msrs[0x8086'0004], 0x1234'5678'0000'00FFull);
}

TEST(RealModeCpuCheck, FpuProbeSetsBitZero) {
    fake::reset();
    processor("GenuineIntel", 0x0600, 0, 0, 0);  // no leaf 1: only the probe speaks
    fake::state().cr0 = 0x1C;                    // EM and TS set
    (void)cpu_requirements_check(nullptr, nullptr, nullptr);
    EXPECT_EQ(cpu_state.feature_words[0], 1u);
    // 0x1C without EM (bit 2) and TS (bit 3) is 0x10: the probe must leave bit 4 as it was.
    EXPECT_EQ(fake::state().cr0, 0x10u);
}

}  // namespace
