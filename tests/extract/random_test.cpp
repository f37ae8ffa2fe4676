/*
 * Pins down what kaslr_random_value returns by rebuilding it from known inputs: banner and boot
 * block are mixed into one word, the readings of the entropy sources are XORed in, and random_fold
 * gives the result. The fakes script and log RDRAND, the time-stamp counter and the timer chip, so
 * the tests also see which sources were asked and how often.
 */
#include <cstring>

#include "extract/random.hpp"
#include "tests/extract/runtime_fixture.hpp"

namespace {

using fake::cpu_op;
using fake::fake_cpu;

// The results fit a 128-bit product with the constant in the second row, its two halves combined:
// 1 << 63 puts that constant >> 1 in the high half and its lowest bit at bit 63 of the low half.
TEST(random_fold, vectors) {
    struct Case {
        u64 h;
        u64 folded;
    } cases[] = {
        {0, 0},
        {1, 0x5D60'08CB'F384'8DD3},
        {u64{1} << 63, 0xAEB0'0465'F9C2'46E9},
        {2, 0xBAC0'1197'E709'1BA6},
    };
    for (const Case& c : cases) EXPECT_EQ(random_fold(c.h), c.folded) << std::hex << c.h;
}

class random_value : public runtime_fixture {
protected:
    // Leaf 0 gives 1 as the highest leaf; leaf 1 reports RDRAND in bit 30 of ECX and the
    // time-stamp counter in bit 4 of EDX.
    void processor(bool rdrand, bool tsc) {
        fake_cpu.set_cpuid(0, 0, {1, 0, 0, 0});
        fake_cpu.set_cpuid(1, 0, {0, 0, rdrand ? 1u << 30 : 0, tsc ? 1u << 4 : 0});
    }
    int timer_accesses() const {
        return static_cast<int>(fake::fake_ports.accesses(0x40, 4).size());
    }
    // The mix of the banner and the block, stated independently: each
    // little-endian word is XORed into the value rotated right by 7.
    u64 expected_mix() const {
        u64 h = 0;
        auto mix = [&h](const void* bytes, int words) {
            for (int i = 0; i < words; ++i) {
                u64 word;
                std::memcpy(&word, static_cast<const u8*>(bytes) + 8 * i, 8);
                h = ((h >> 7) | (h << 57)) ^ word;
            }
        };
        // The banner goes first, since the rotation makes the result depend on the order. 20 words
        // are 160 bytes of banner, 512 words are 4096 bytes of block.
        mix(build_banner, 20);
        mix(&block, 512);
        return h;
    }
};

// RDRAND and the time-stamp counter are both used where they work, and the timer is read only when
// neither gave a value. RDRAND is given up after ten failures.
TEST_F(random_value, entropy_sources) {
    struct Case {
        const char* name;
        bool rdrand, tsc;
        std::vector<bool> rdrand_attempts;
        int executed_rdrands;
        bool uses_rdrand, uses_tsc;
        int timer_read_backs;
    } cases[] = {
        {"rdrand and tsc", true, true, {true}, 1, true, true, 0},
        {"rdrand on third try", true, false, {false, false, true}, 3, true, false, 0},
        {"rdrand fails ten times", true, true, std::vector<bool>(10, false), 10, false, true, 0},
        {"rdrand fails, no tsc", true, false, std::vector<bool>(10, false), 10, false, false, 1},
        {"tsc only", false, true, {}, 0, false, true, 0},
        {"neither", false, false, {}, 0, false, false, 1},
    };
    for (const Case& c : cases) {
        // Drops the logs and CPU state of the previous row, so the counts belong to this one.
        SetUp();
        block.e820_count = 3;
        processor(c.rdrand, c.tsc);
        fake_cpu.rdrand_succeeds = c.rdrand_attempts;
        fake_cpu.rdrand_value = 0x0123'4567'89AB'CDEF;
        fake_cpu.tsc = 0x55'0000'1234;
        fake::fake_ports.pit.count = 0xBEEF;

        u64 h = expected_mix();
        if (c.uses_rdrand) h ^= 0x0123'4567'89AB'CDEF;
        if (c.uses_tsc) h ^= 0x55'0000'1234;
        if (c.timer_read_backs) h ^= 0xBEEF;
        EXPECT_EQ(kaslr_random_value("Physical"), random_fold(h)) << c.name;
        EXPECT_EQ(fake_cpu.count(cpu_op::rdrand), c.executed_rdrands) << c.name;
        EXPECT_EQ(fake_cpu.count(cpu_op::rdtsc), c.uses_tsc ? 1 : 0) << c.name;
        EXPECT_EQ(fake::fake_ports.pit.read_backs, c.timer_read_backs) << c.name;
        if (c.timer_read_backs == 0) {
            EXPECT_EQ(timer_accesses(), 0) << c.name;
        }
    }
}

TEST_F(random_value, timer_read_back_sequence) {
    processor(false, false);
    fake::fake_ports.pit.null_count_read_backs = 2;
    fake::fake_ports.pit.count = 0x0102;
    const u64 value = kaslr_random_value("Virtual");
    using fake::port_access;
    using fake::port_op;
    // One round: command 0xC2 latches status and count of channel 0, then port 0x40 yields status,
    // low byte and high byte. Bit 6 of the status, set in 0x76, marks a count not yet loaded; such
    // a round is still read out in full before the next command.
    std::vector<port_access> one = {
        {port_op::write_byte, 0x43, 0xC2}, {port_op::read_byte, 0x40, 0x76},
        {port_op::read_byte, 0x40, 0x02}, {port_op::read_byte, 0x40, 0x01},
    };
    std::vector<port_access> expected = one;
    expected.insert(expected.end(), one.begin(), one.end());
    one[1].value = 0x36;  // null count now clear
    expected.insert(expected.end(), one.begin(), one.end());
    EXPECT_EQ(fake::fake_ports.log, expected);
    EXPECT_EQ(value, random_fold(expected_mix() ^ 0x0102));
}

TEST_F(random_value, absent_timer_cannot_hang_the_boot) {
    processor(false, false);
    fake::fake_ports.pit.present = false;  // every read gives 0xFF: null count for ever
    const u64 value = kaslr_random_value("EFI");
    EXPECT_EQ(value, random_fold(expected_mix() ^ 0xFFFF));
    // Each round sends one command to port 0x43, so the wait ends after 1000 rounds and the last
    // count read, 0xFFFF, is used.
    EXPECT_EQ(fake::fake_ports.accesses(0x43, 1).size(), 1000u);
}

TEST_F(random_value, every_block_byte_and_no_label_counts) {
    processor(false, true);
    const u64 base = kaslr_random_value("Physical");
    EXPECT_EQ(kaslr_random_value("Virtual"), base) << "the label does not enter the value";
    for (std::size_t offset : {0u, 0x1F1u, 0x7FFu, 4095u}) {
        reinterpret_cast<u8*>(&block)[offset] ^= 0x80;
        EXPECT_NE(kaslr_random_value("Physical"), base) << offset;
        // Flipping the same bit again restores the block, so each offset is compared with base on
        // its own.
        reinterpret_cast<u8*>(&block)[offset] ^= 0x80;
    }
}

}  // namespace
