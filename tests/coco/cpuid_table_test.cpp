/*
 * Checks how CPUID questions are answered in an SEV-SNP guest, from a table of entries, from live
 * processor state and from a hypervisor callback. Tests fill the global table with table(), set
 * CR4, XCR0 or XSS on the fakes where the answer depends on them, and ask through look(). The
 * callback logs its questions, which shows when the table alone was enough.
 */
#include <vector>

#include "coco/cpuid_table.hpp"
#include "tests/coco/snp_fixture.hpp"

namespace {

constexpr u64 cr4_osxsave = u64{1} << 18;
constexpr u64 cr4_pke = u64{1} << 22;

// The hypervisor of the callback: every answer is a fixed pattern, and every
// question is kept.
struct hv_log {
    std::vector<cpuid_request> asked;
};

// The question is logged before it is overwritten. The four patterns differ, so a register or byte
// taken from the wrong place shows.
int hv_answer(void* context, cpuid_request* request) {
    static_cast<hv_log*>(context)->asked.push_back(*request);
    request->eax = 0xA0A0'A0A0;
    request->ebx = 0xB1B1'B1B1;
    request->ecx = 0xC2C2'C2C2;
    request->edx = 0xD3D3'D3D3;
    return 0;
}

class cpuid_table : public snp_guest {
protected:
    void table(std::initializer_list<snp_cpuid_entry> entries, u32 std_max = 0x1F) {
        u32 i = 0;
        for (const auto& e : entries) snp_cpuid_copy.entries[i++] = e;
        snp_cpuid_copy.count = i;
        cpuid_std_max = std_max;
        // These limits put 0x4000'0002 and 0x8000'0022 just out of range.
        cpuid_hv_max = 0x4000'0001;
        cpuid_ext_max = 0x8000'0021;
    }

    cpuid_request look(u32 function, u32 subfunction, int expected = 0) {
        // The registers start at 1, so a zero in the answer was written by the lookup.
        cpuid_request r{function, subfunction, 0x1, 0x1, 0x1, 0x1};
        EXPECT_EQ(cpuid_table_lookup(hv_answer, &hv, &r), expected);
        return r;
    }

    hv_log hv;
};

TEST_F(cpuid_table, without_a_table_nothing_is_answered) {
    cpuid_request r{0, 0, 0, 0, 0, 0};
    // A missing table is an error, unlike a missing entry, which succeeds with zeros.
    EXPECT_EQ(cpuid_table_lookup(hv_answer, &hv, &r), -95);
    EXPECT_TRUE(hv.asked.empty());
}

TEST_F(cpuid_table, entries_match_by_function_and_where_it_counts_by_subfunction) {
    // The first two fields are the function and subfunction, the fifth to eighth the answers EAX,
    // EBX, ECX and EDX.
    table({{0x2, 0, 0, 0, 0x22, 0x23, 0x24, 0x25, 0},
           {0x4, 1, 0, 0, 0x41, 0, 0, 0, 0},
           {0x4, 3, 0, 0, 0x43, 0, 0, 0, 0},
           {0x8000'001D, 2, 0, 0, 0x1D2, 0, 0, 0, 0},
           {0x4000'0000, 0, 0, 0, 0x4000'0001, 0, 0, 0, 0}});
    struct Case {
        u32 function, subfunction, eax;
    };
    const Case cases[] = {
        {0x2, 5, 0x22},             // subfunction ignored
        {0x4, 3, 0x43},
        {0x4, 2, 0},                // in range, missing: zeros
        {0x8000'001D, 2, 0x1D2},
        {0x12345, 0, 0},            // above the standard range: zeros
        {0x4000'0000, 0, 0x4000'0001},
        {0x4000'0002, 0, 0},        // above the hypervisor range
        {0x8000'0022, 0, 0},        // above the extended range
    };
    for (const Case& c : cases) {
        const cpuid_request r = look(c.function, c.subfunction);
        EXPECT_EQ(r.eax, c.eax) << std::hex << c.function << " " << c.subfunction;
    }
    EXPECT_TRUE(hv.asked.empty());
    const cpuid_request r = look(0x12345, 0);
    EXPECT_EQ(r.ebx | r.ecx | r.edx, 0u);
}

TEST_F(cpuid_table, processor_specific_registers_come_from_the_hypervisor) {
    fake::fake_cpu.cr[4] = cr4_osxsave;
    fake::fake_sev.xcr0 = 0x3;
    table({{0x1, 0, 0, 0, 0x1, 0x0012'3456, 0x1, 0x0000'0001, 0},
           {0x8000'001E, 0, 0, 0, 0x11, 0x2200, 0x3300, 0x44, 0}});

    cpuid_request r = look(0x1, 0);
    // The top byte 0xB1 is the hypervisor's, the rest the table's 0x12'3456.
    EXPECT_EQ(r.ebx, 0xB112'3456u);                  // initial APIC ID
    EXPECT_EQ(r.edx, 0x0000'0001u | 1u << 9);        // APIC bit
    // Bit 27 is clear in both the table and the hypervisor's 0xC2C2'C2C2, so it must follow CR4.
    EXPECT_EQ(r.ecx, 0x1u | 1u << 27);               // OSXSAVE
    r = look(0xB, 7);                                // absent, in the standard range
    EXPECT_EQ(r.eax | r.ebx | r.ecx, 0u);
    EXPECT_EQ(r.edx, 0xD3D3'D3D3u);
    r = look(0x8000'001E, 0);
    EXPECT_EQ(r.eax, 0xA0A0'A0A0u);
    // The low byte is the hypervisor's 0xB1, the next one 0x22 from the table's 0x2200.
    EXPECT_EQ(r.ebx, 0x22B1u);
    EXPECT_EQ(r.ecx, 0x33C2u);
    EXPECT_EQ(r.edx, 0x44u);
    ASSERT_EQ(hv.asked.size(), 3u);
    EXPECT_EQ(hv.asked[1].function, 0xBu);
    // The lookup was for subfunction 7, but the hypervisor is asked for 0.
    EXPECT_EQ(hv.asked[1].subfunction, 0u);
}

TEST_F(cpuid_table, ospke_follows_cr4_either_way) {
    // The table contradicts CR4 both times: bit 4 is set while CR4 has PKE clear, then clear while
    // PKE is set.
    table({{0x7, 0, 0, 0, 0, 0, 0x10 | 0x1, 0, 0}, {0x7, 1, 0, 0, 0, 0, 0x0, 0, 0}});
    EXPECT_EQ(look(0x7, 0).ecx, 0x1u);
    fake::fake_cpu.cr[4] = cr4_pke;
    EXPECT_EQ(look(0x7, 1).ecx, 0x10u);
    EXPECT_TRUE(hv.asked.empty());
}

TEST_F(cpuid_table, xsave_size_counts_the_enabled_components) {
    const snp_cpuid_entry leaf_d0_all{0xD, 0, 0x7, 0, 0xFFFF, 0x9999, 0, 0, 0};
    const snp_cpuid_entry leaf_d0{0xD, 0, 0x1, 0, 0x7, 0x9999, 0, 0, 0};
    const snp_cpuid_entry leaf_d1{0xD, 1, 0x3, 0, 0x8 | 0x2, 0x9999, 0, 0, 0};
    const snp_cpuid_entry avx{0xD, 2, 0, 0, 256, 576, 0, 0, 0};
    // A duplicate that must not count: the first entry gives 576 + 256 = 832, this one would give
    // 1576.
    const snp_cpuid_entry avx_again{0xD, 2, 0, 0, 1000, 576, 0, 0, 0};
    const snp_cpuid_entry pt{0xD, 8, 0, 0, 128, 0, 0, 0, 0};  // a supervisor component
    struct Case {
        const char* name;
        u64 xcr0;
        u64 xss;
        u32 subfunction;
        int result;
        u32 ebx;
    };
    // The base is 0x240 = 576 bytes, the legacy area and header. XCR0 0x207 enables component 9,
    // which has no entry, so the lookup fails. XSS 0x100 adds component 8 and its 128 bytes. The
    // table's own EBX, 0x9999, is replaced each time.
    const Case cases[] = {
        {"standard, AVX enabled", 0x7, 0, 0, 0, 832},
        {"standard, x87 and SSE only", 0x3, 0, 0, 0, 0x240},
        {"component 9 has no entry", 0x207, 0, 0, -22, 0},
        {"compacted with XSS", 0x7, 0x100, 1, 0, 0x240 + 256 + 128},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The framework runs SetUp once per test, so each case calls it again for a clean guest.
        SetUp();
        fake::fake_cpu.cr[4] = cr4_osxsave;
        fake::fake_sev.xcr0 = c.xcr0;
        fake::fake_cpu.msrs[0xDA0] = c.xss;
        // The first entry of sub-leaf 0 was made for other XCR0 values.
        table({leaf_d0_all, leaf_d0, leaf_d1, avx, avx_again, pt});
        const cpuid_request r = look(0xD, c.subfunction, c.result);
        if (c.result == 0) {
            EXPECT_EQ(r.ebx, c.ebx);
            EXPECT_EQ(r.eax, c.subfunction == 0 ? 0x7u : 0xAu);
        }
    }
}

TEST_F(cpuid_table, compacted_size_needs_xsavec_or_xsaves) {
    // EAX has neither bit 1 nor bit 3, unlike the 0x8 | 0x2 of the test above.
    table({{0xD, 1, 0x1, 0, 0x1, 0, 0, 0, 0}});
    look(0xD, 1, -22);
    // Without OSXSAVE only x87 counts, whatever XCR0 holds.
    fake::fake_sev.xcr0 = 0x207;
    table({{0xD, 0, 0x1, 0, 0x1, 0, 0, 0, 0}});
    EXPECT_EQ(look(0xD, 0).ebx, 0x240u);
}

TEST_F(cpuid_table, the_msr_fallback_terminates_when_the_hypervisor_fails) {
    cpuid_request r{0x7, 1, 0, 0, 0, 0};  // the MSR protocol cannot carry it
    EXPECT_THROW(cpuid_fallback_msr(nullptr, &r), fake::cpu_halted);
    // Read before the reset below, while the terminate request is still the last one.
    EXPECT_EQ(last_request(), terminate_request(1, 5));
    fake::fake_sev.reset();  // a fresh guest: the last one asked to be ended
    fake::fake_cpu.set_cpuid(0x2, 0, {0x42, 0x42, 0x42, 0x42});
    cpuid_request ok{0x2, 0, 0, 0, 0, 0};
    EXPECT_EQ(cpuid_fallback_msr(nullptr, &ok), 0);
    EXPECT_EQ(ok.eax, 0x42u);
    EXPECT_EQ(ok.edx, 0x42u);
}

}  // namespace
