/*
 * Runs the SEV status probe and the GHCB MSR protocol calls against a fake processor and a fake
 * hypervisor. The tests load CPUID leaves, MSRs or reply rules into the two global fakes, make the
 * call, then compare its result with the globals it leaves behind and the request values the fake
 * recorded. Because fakes and globals are shared, tables that loop over cases reset them inside
 * the loop, before the inputs are loaded.
 */
#include "coco/ghcb_msr.hpp"
#include "coco/sev_probe.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "tests/fakes/fake_cpu.hpp"
#include "tests/fakes/fake_sev.hpp"

namespace {

using fake::fake_cpu;
using fake::fake_sev;

class Sev : public ::testing::Test {
protected:
    void SetUp() override {
        fake_cpu.reset();
        fake_sev.reset();
        ghcb_protocol_version = 0;
        // Neither 0 nor 1, the two values the probe stores in these cases, so an untouched flag
        // can be told from a written one.
        snp_touch_after_validate = 0xAA;
    }
};

// What the EFI stub reads before it leaves the firmware. The 32-bit entry's
// own probe is tested as the 32-bit code it is (sev_entry32_test).
struct ProbeCase {
    const char* name;
    u32 extended_max;
    u32 leaf_eax;
    u32 leaf_ebx;
    bool has_status_msr;
    u64 sev_status;
    u64 expected_status;
    u8 expected_touch;  // 0xAA: left alone
};

// The probe needs leaf 0x8000001F to exist and its EAX bit 1 to be set: 0x1 fails, 0x1A passes.
// EBX bit 31 then decides the touch flag: 0x80000173 gives 0, 0x33 gives 1. The first case has bit
// 31 set as well, yet the flag must stay unwritten.
const ProbeCase probe_cases[] = {
    {"extended leaves end at 0x8000001E", 0x8000'001E, 0x2, 0x8000'0033, false, 0, 0, 0xAA},
    {"no SEV bit in 0x8000001F", 0x8000'001F, 0x1, 0x33, false, 0, 0, 0xAA},
    {"SEV reported but not enabled", 0x8000'001F, 0x2, 0x33, true, 0x0, 0x0, 1},
    {"SEV-SNP, no touch needed", 0x8000'0021, 0x1A, 0x8000'0173, true, 0x7, 0x7, 0},
    {"SEV, pages touched after validation", 0x8000'001F, 0x2, 0x2F, true, 0x1, 0x1, 1},
};

TEST_F(Sev, StatusReadProbesCpuidFirst) {
    for (const ProbeCase& c : probe_cases) {
        SCOPED_TRACE(c.name);
        fake_cpu.reset();
        snp_touch_after_validate = 0xAA;
        fake_cpu.set_cpuid(0x8000'0000, 0, {c.extended_max, 0, 0, 0});
        fake_cpu.set_cpuid(0x8000'001F, 0, {c.leaf_eax, c.leaf_ebx, 0, 0});
        // Without SEV the MSR is absent: reading it would fault.
        if (c.has_status_msr) fake_cpu.msrs[0xC001'0131] = c.sev_status;
        EXPECT_EQ(sev_status_from_cpu(), c.expected_status);
        EXPECT_EQ(snp_touch_after_validate, c.expected_touch);
    }
}

struct NegotiateCase {
    const char* name;
    u16 min, max;
    bool wrong_code;
    bool agreed;
    u16 version;
};

// The result is the highest shared version, at most 2: 1 to 5 gives 2, while 3 to 5 starts too
// high and leaves the version at 0.
const NegotiateCase negotiate_cases[] = {
    {"versions 1 to 5", 1, 5, false, true, 2},
    {"version 1 only", 1, 1, false, true, 1},
    {"versions 2 to 2", 2, 2, false, true, 2},
    {"versions 3 to 5", 3, 5, false, false, 0},
    {"highest version 0", 0, 0, false, false, 0},
    // A range that ends before it starts names no version at all.
    {"versions 2 to 1", 2, 1, false, false, 0},
    {"wrong reply code", 1, 5, true, false, 0},
};

TEST_F(Sev, NegotiatesTheProtocolVersion) {
    for (const NegotiateCase& c : negotiate_cases) {
        SCOPED_TRACE(c.name);
        // gtest runs SetUp once for the whole loop; without this call the requests and the agreed
        // version would carry over from the case before.
        SetUp();
        fake_sev.protocol_min = c.min;
        fake_sev.protocol_max = c.max;
        // Swaps reply code 0x001 for 0x005 and leaves the version fields intact, so only the code
        // can cause the refusal.
        if (c.wrong_code) fake_sev.msr_reply = [](u64, u64 honest) { return honest ^ 0x001 ^ 0x005; };
        EXPECT_EQ(ghcb_protocol_negotiate(), c.agreed);
        EXPECT_EQ(ghcb_protocol_version, c.version);
        EXPECT_EQ(fake_sev.requests, std::vector<u64>{0x002});
    }
}

// Every function answers with values naming the function and register.
void name_every_register(u32 function) {
    fake_cpu.set_cpuid(function, 0, {(function & 0xFFFF) << 8 | 0xA0, (function & 0xFFFF) << 8 | 0xA1,
                                     (function & 0xFFFF) << 8 | 0xA2, (function & 0xFFFF) << 8 | 0xA3});
}

TEST_F(Sev, AsksForCpuidOneRegisterAtATime) {
    name_every_register(0x8000'001F);
    cpuid_request request{0x8000'001F, 0, 0, 0, 0, 0};
    ASSERT_EQ(ghcb_msr_cpuid(&request), 0);
    // The function sits in the upper 32 bits, the register number in bits 30 and 31, and the code
    // 0x004 at the bottom. EBX is register 1, which adds 0x40000000.
    EXPECT_EQ(fake_sev.requests,
              (std::vector<u64>{0x8000'001F'0000'0004, 0x8000'001F'4000'0004,
                                0x8000'001F'8000'0004, 0x8000'001F'C000'0004}));
    EXPECT_EQ(request.eax, 0x1FA0u);
    EXPECT_EQ(request.ebx, 0x1FA1u);
    EXPECT_EQ(request.ecx, 0x1FA2u);
    EXPECT_EQ(request.edx, 0x1FA3u);
}

struct SubfunctionCase {
    const char* name;
    u32 function;
    u32 subfunction;
    int result;
    std::size_t requests;
};

// The request has no room for a subleaf. A nonzero one gives -22 before anything is sent if the
// leaf depends on it; otherwise it is dropped and the usual four requests go out.
const SubfunctionCase subfunction_cases[] = {
    {"leaf 7 subleaf 1 cannot be asked", 0x7, 1, -22, 0},
    {"leaf 7 subleaf 0", 0x7, 0, 0, 4},
    {"leaf 2 ignores the subleaf", 0x2, 1, 0, 4},
    {"leaf 3 is never subleaf-dependent", 0x3, 5, 0, 4},
    {"leaf 0x24 subleaf 1", 0x24, 1, -22, 0},
    {"leaf 0x25 is outside the mask", 0x25, 1, 0, 4},
    {"leaf 0xD subleaf 1", 0xD, 1, -22, 0},
    {"leaf 0xE is not in the mask", 0xE, 1, 0, 4},
    {"leaf 0x8000001D subleaf 0", 0x8000'001D, 0, 0, 4},
    {"leaf 0x8000001D subleaf 2", 0x8000'001D, 2, -22, 0},
};

TEST_F(Sev, RefusesSubfunctionsTheProtocolCannotCarry) {
    for (const SubfunctionCase& c : subfunction_cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        cpuid_request request{c.function, c.subfunction, 0, 0, 0, 0};
        EXPECT_EQ(ghcb_msr_cpuid(&request), c.result);
        EXPECT_EQ(fake_sev.requests.size(), c.requests);
    }
}

TEST_F(Sev, WrongCpuidReplyKeepsWhatWasRead) {
    name_every_register(0x1);
    // Spoils only the answer for register 1, EBX, with code 0x006. EAX was stored before that and
    // stays; ECX and EDX are not asked for, hence two requests.
    fake_sev.msr_reply = [](u64 request, u64 honest) {
        return ((request >> 30) & 3) == 1 ? u64{0x1234'5678'0000'0006} : honest;
    };
    cpuid_request request{0x1, 0, 0, 0, 0, 0};
    EXPECT_EQ(ghcb_msr_cpuid(&request), -5);
    EXPECT_EQ(request.eax, 0x01A0u);
    EXPECT_EQ(request.ebx, 0u);
    EXPECT_EQ(fake_sev.requests.size(), 2u);
}

struct TerminateCase {
    const char* name;
    u32 reason_set;
    u32 reason_code;
    u64 request;
};

// The set goes to bits 12 to 15 and the code to bits 16 to 23, above 0x100. Set 1 with code 4
// gives 0x1000 + 0x40000 + 0x100 = 0x41100.
const TerminateCase terminate_cases[] = {
    {"general", 0, 0, 0x100},
    {"CPUID table", 1, 4, 0x41100},
    {"SVSM calling area", 1, 9, 0x91100},
    {"oversized fields are cut to 4 and 8 bits", 0x1F, 0x1FF, 0xFFF100},
};

TEST_F(Sev, TerminationRequestEndsTheGuest) {
    for (const TerminateCase& c : terminate_cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        EXPECT_THROW(ghcb_msr_terminate(c.reason_set, c.reason_code), fake::cpu_halted);
        EXPECT_EQ(fake_sev.requests, std::vector<u64>{c.request});
        ASSERT_FALSE(fake_cpu.log.empty());
        EXPECT_EQ(fake_cpu.log.back().op, fake::cpu_op::halt_forever);
    }
}

TEST_F(Sev, HypervisorFeaturesNeedProtocolVersion2) {
    fake_sev.features = 0x21;
    ghcb_protocol_version = 1;
    EXPECT_EQ(ghcb_msr_hv_features(), 0u);
    EXPECT_TRUE(fake_sev.requests.empty());

    ghcb_protocol_version = 2;
    EXPECT_EQ(ghcb_msr_hv_features(), 0x21u);
    EXPECT_EQ(fake_sev.requests, std::vector<u64>{0x080});

    // Carries the feature bits 0x21 from bit 12 up, but under the request's own code 0x080, so
    // they must not be believed.
    fake_sev.msr_reply = [](u64, u64) { return u64{0x0000'0000'0002'1080}; };
    EXPECT_EQ(ghcb_msr_hv_features(), 0u);
}

}  // namespace
