/*
 * Checks how feature words are filled from CPUID and then answered from memory. processor() plants
 * the leaf maxima and contents in the fake CPU, the code reads them into cpu_feature_state, and
 * the tests compare words, single bits and the number of CPUID instructions. The state outlasts a
 * read, so a second processor in the same test needs SetUp first.
 */
#include "extract/cpu_flags.hpp"
#include "tests/extract/runtime_fixture.hpp"

namespace {

using fake::cpu_op;
using fake::fake_cpu;

class cpu_flags : public runtime_fixture {
protected:
    // The leaf answers are planted whatever the maxima say, so code that reads a leaf beyond its
    // maximum gets nonzero words and fails the comparison.
    void processor(u32 max_standard, u32 max_extended, bool fpu) {
        fake_cpu.fpu_present = fpu;
        fake_cpu.set_cpuid(0, 0, {max_standard, 0, 0, 0});
        fake_cpu.set_cpuid(1, 0, {0, 0, 0x4000'0001, 0x0000'0011});
        fake_cpu.set_cpuid(7, 0, {0, 0x209, 0x77, 0x10});
        fake_cpu.set_cpuid(0x8000'0000, 0, {max_extended, 0, 0, 0});
        fake_cpu.set_cpuid(0x8000'0001, 0, {0, 0, 0x21, 0x2000'0000});
    }
};

TEST_F(cpu_flags, words_from_the_leaves_the_processor_has) {
    struct Case {
        const char* name;
        u32 max_standard, max_extended;
        bool fpu;
        u32 word0, word1, word4, word6, word9, word16, word18;
    } cases[] = {
        {"modern", 0xD, 0x8000'0008, true, 0x11, 0x2000'0000, 0x4000'0001, 0x21, 0x209, 0x77, 0x10},
        {"leaf 1 only", 1, 0x8000'0001, true, 0x11, 0x2000'0000, 0x4000'0001, 0x21, 0, 0, 0},
        {"no leaves, FPU", 0, 0, true, 0x01, 0, 0, 0, 0, 0, 0},
        {"no leaves, no FPU", 0, 0, false, 0, 0, 0, 0, 0, 0, 0},
        {"bogus standard maximum", 0x1'0000, 0x8000'0000, true, 0x01, 0, 0, 0, 0x209, 0x77, 0x10},
        {"bogus extended maximum", 1, 0x8001'0000, false, 0x11, 0, 0x4000'0001, 0, 0, 0, 0},
    };
    // With a standard maximum of 0x10000 leaf 1 is not used, so word 0 holds just the bit from the
    // FPU probe, while leaf 7 is still read.
    for (const Case& c : cases) {
        SetUp();
        processor(c.max_standard, c.max_extended, c.fpu);
        cpu_flags_read();
        const u32* w = cpu_feature_state.words;
        EXPECT_EQ(w[0], c.word0) << c.name;
        EXPECT_EQ(w[1], c.word1) << c.name;
        EXPECT_EQ(w[4], c.word4) << c.name;
        EXPECT_EQ(w[6], c.word6) << c.name;
        EXPECT_EQ(w[9], c.word9) << c.name;
        EXPECT_EQ(w[16], c.word16) << c.name;
        EXPECT_EQ(w[18], c.word18) << c.name;
        EXPECT_EQ(cpu_feature_state.read_once, 1) << c.name;
    }
}

TEST_F(cpu_flags, cpuid_runs_once_for_all_queries) {
    processor(0xD, 0x8000'0008, true);
    fake_cpu.cpuid_answers[{1, 0}] = {0, 0, 1u << 30, 1u << 4};
    EXPECT_TRUE(cpu_flags_test(cpu_feature_rdrand));
    const int cpuids = fake_cpu.count(cpu_op::cpuid);
    // Leaves 0, 1, 7, 0x80000000 and 0x80000001, once each.
    EXPECT_EQ(cpuids, 5);
    EXPECT_TRUE(cpu_flags_test(cpu_feature_tsc));
    EXPECT_FALSE(cpu_flags_test(5));
    EXPECT_TRUE(cpu_flags_test(cpu_feature_erms));
    EXPECT_TRUE(cpu_flags_test(cpu_feature_fsrm));
    cpu_flags_read_once();
    EXPECT_EQ(fake_cpu.count(cpu_op::cpuid), cpuids);
}

TEST_F(cpu_flags, no_leaves_means_no_rdrand_or_tsc) {
    processor(0, 0, true);
    EXPECT_FALSE(cpu_flags_test(cpu_feature_rdrand));
    EXPECT_FALSE(cpu_flags_test(cpu_feature_tsc));
    EXPECT_TRUE(cpu_flags_test(0));
}

TEST_F(cpu_flags, fpu_probe_clears_em_and_ts_first) {
    processor(0, 0, true);
    // The probe must clear just the two added bits and leave 0x11.
    fake_cpu.cr[0] = 0x11 | arch::cr0_em | arch::cr0_ts;
    cpu_flags_read();  // the fake faults on FNINIT with either bit still set
    EXPECT_EQ(fake_cpu.cr[0], 0x11u);
    EXPECT_EQ(cpu_feature_state.words[0], 1u);

    // Starts afresh, so that the CR0 write of the first half is not counted below.
    SetUp();
    processor(0, 0, true);
    cpu_flags_read();
    EXPECT_EQ(fake_cpu.count(cpu_op::write_cr), 0) << "CR0 is left alone when it needs no change";
}

TEST_F(cpu_flags, cpuid_query_passes_leaf_and_subleaf) {
    // Four different values, so registers handed back in the wrong order would show.
    fake_cpu.set_cpuid(0x21, 3, {1, 2, 3, 4});
    u32 a, b, c, d;
    cpuid_query(0x21, 3, &a, &b, &c, &d);
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 2u);
    EXPECT_EQ(c, 3u);
    EXPECT_EQ(d, 4u);
}

}  // namespace
