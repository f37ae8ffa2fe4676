// Memory detection against a fake BIOS that answers E820, E801 and 88h.
#include <gtest/gtest.h>

#include "realmode/memory_map.hpp"
#include "realmode/steps.hpp"
#include "tests/fakes/fake_machine.hpp"

namespace {

constexpr u32 smap = 0x534D'4150;

// An E820 BIOS that hands out ranges 1..n; how it ends the list is the case.
struct E820Case {
    const char* name;
    int ranges;           // ranges the BIOS has
    bool end_with_carry;  // else EBX = 0 on the last range
    int bad_signature_on; // 1-based call that answers without "SMAP", 0 = none
    bool endless;         // never ends the list by itself
    u8 count;
    bool entries_of_24 = false;  // writes the attributes dword although asked for 20 bytes
};

void e820_bios(const E820Case& c, int& calls) {
    fake::state().bios = [&c, &calls](u8 vector, const bios_register_frame& in, bios_register_frame& out) {
        if (vector != 0x15 || in.eax != 0xE820) return;
        EXPECT_EQ(in.ecx, 20u);
        EXPECT_EQ(in.edx, smap);
        EXPECT_EQ(in.ebx, static_cast<u32>(calls)) << "continuation value of the previous answer";
        const int n = ++calls;
        out.eax = n == c.bad_signature_on ? 0 : smap;
        if (!c.endless && n > c.ranges) {
            out.eflags |= eflags_carry;  // only reached when the list ends with carry
            out.eax = 0x1234;
            return;
        }
        out.eflags &= ~eflags_carry;
        e820_result_buffer.range = {static_cast<u64>(n) << 20, 0x1000, 1};
        if (c.entries_of_24) {
            e820_result_buffer.extended_attributes = 1;
            out.ecx = 24;
        }
        out.ebx = (!c.endless && n == c.ranges && !c.end_with_carry) ? 0 : static_cast<u32>(n);
    };
}

TEST(RealModeMemory, E820List) {
    const E820Case cases[] = {
        {"EBX 0 on the last range keeps it", 5, false, 0, false, 5},
        {"carry on the call after the last", 5, true, 0, false, 5},
        {"no SMAP on the fifth call discards all", 8, false, 5, false, 0},
        {"stops at 128", 0, false, 0, true, 128},
        {"entries of 24 bytes", 5, false, 0, false, 5, true},
    };
    for (const E820Case& c : cases) {
        fake::reset();
        int calls = 0;
        e820_bios(c, calls);
        memory_map_probe();
        EXPECT_EQ(setup_block.e820_count, c.count) << c.name;
        if (c.count != 0) {
            EXPECT_EQ(setup_block.e820_ranges[c.count - 1].range_base, static_cast<u64>(c.count) << 20) << c.name;
            EXPECT_EQ(setup_block.e820_ranges[c.count - 1].range_kind, 1u) << c.name;
        } else {
            EXPECT_EQ(setup_block.e820_ranges[3].range_base, 4ull << 20) << "copied, though not counted";
        }
    }
}

struct E801Case {
    u16 ax, bx, cx, dx;
    bool carry;
    u32 kib;
};

TEST(RealModeMemory, E801AndExtendedSizes) {
    const E801Case cases[] = {
        {0x3C00, 0x100, 0, 0, false, 0x7C00},
        {0x2000, 0x100, 0, 0, false, 0x2000},
        {0, 0, 0x3C00, 0x10, false, 0x3C00 + 0x400},
        {0x3C01, 0x100, 0, 0, false, 0},
        {0x3C00, 0x100, 0, 0, true, 0},
    };
    for (const E801Case& c : cases) {
        fake::reset();
        fake::state().bios = [&c](u8 vector, const bios_register_frame& in, bios_register_frame& out) {
            if (vector != 0x15) return;
            if (low_word(in.eax) == 0xE801) {
                out.eax = c.ax;
                out.ebx = c.bx;
                out.ecx = c.cx;
                out.edx = c.dx;
                if (!c.carry) out.eflags &= ~eflags_carry;
            }
            if (high_byte(in.eax) == 0x88) out.eax = 0xFC00;  // carry stays set: taken anyway
        };
        memory_map_probe();
        EXPECT_EQ(setup_block.e801_memory_kib, c.kib) << std::hex << c.ax << " " << c.cx;
        EXPECT_EQ(setup_block.display_info.extended_memory_kib, 0xFC00);
    }
}

}  // namespace
