/*
 * Checks the choice between 4-level and 5-level paging, the placing of the low-memory trampoline
 * that a switch needs, and the bytes of the switch code. The fixture holds a zeroed boot block and
 * resets the paging globals; tests then fill in a command line, CPUID answers and RAM ranges. The
 * decision, the limit and the placement are first tested one by one. The last two tests run
 * select_paging_levels() as a whole, in setups where the active depth is already the wanted one,
 * so no switch is carried out.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "image/boot_block.hpp"
#include "startup/paging_levels.hpp"
#include "tests/fakes/fake_cpu.hpp"

namespace {

// Packs four characters with the first in the lowest byte, as they lie in memory on x86: "EL64"
// gives 0x34364C45. The array type rejects a literal of another length at compile time.
constexpr u32 tag(const char (&t)[5]) {
    return u32(u8(t[0])) | u32(u8(t[1])) << 8 | u32(u8(t[2])) << 16 | u32(u8(t[3])) << 24;
}

class PagingLevels : public ::testing::Test {
protected:
    // Also called by hand between the cases of one test, so it has to undo whatever a case may
    // have set. A shift of 39 and one p4d entry are the 4-level values.
    void SetUp() override {
        fake::fake_cpu.reset();
        std::memset(&block, 0, sizeof block);
        active_boot_block = reinterpret_cast<u64>(&block);
        paging_5level_enabled = 0;
        top_level_index_shift = 39;
        p4d_entry_count = 1;
    }
    void command_line(const char* text) { set_command_line_address(block, reinterpret_cast<u64>(text)); }
    // Leaf 0 reports the highest leaf in EAX, and leaf 7 reports LA57 in bit 16 of ECX.
    void processor(u32 max_leaf, bool la57) {
        fake::fake_cpu.set_cpuid(0, 0, {max_leaf, 0, 0, 0});
        fake::fake_cpu.set_cpuid(7, 0, {0, 0, la57 ? 1u << 16 : 0u, 0});
    }
    void ram(u64 base, u64 length, u32 kind = 1) {
        block.e820_ranges[block.e820_count++] = {base, length, kind};
    }
    boot_parameter_block block;
};

TEST_F(PagingLevels, FiveLevelsOnlyWhenAskedAndSupported) {
    struct Case {
        const char* name;
        const char* cmdline;  // nullptr: none at all
        u32 max_leaf;
        bool la57;
        bool expected;
    };
    // In the row with highest leaf 6 the LA57 bit is still set in leaf 7, so the answer is right
    // only if leaf 0 is asked first.
    const Case cases[] = {
        {"capable, not refused", "console=ttyS0", 7, true, true},
        {"no5lvl given", "quiet no5lvl", 7, true, false},
        {"no command line", nullptr, 7, true, false},
        {"leaf 7 missing", "", 6, true, false},
        {"no LA57", "", 0xD, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        command_line(c.cmdline);
        processor(c.max_leaf, c.la57);
        EXPECT_EQ(want_5level_paging(), c.expected);
    }
}

TEST_F(PagingLevels, TrampolineLimitFromBiosDataArea) {
    struct Case {
        const char* name;
        u32 loader;
        u16 base_kib;
        u16 ebda_segment;
        u64 expected;
    };
    // The lower of base memory and EBDA counts, capped at 0x9F000: 636 KiB is 0x9F000, but segment
    // 0x9000 starts at 0x90000 and wins. Segment 0x1000 is 64 KiB, too low to be believed, which
    // leaves 600 KiB, 0x96000.
    const Case cases[] = {
        {"639 KiB is above the ceiling", 0, 639, 0x9FC0, 0x9F000},
        {"EBDA at the base-memory end", 0, 608, 0x9800, 0x98000},
        {"EBDA below the base-memory end", 0, 636, 0x9000, 0x90000},
        {"EBDA below 128 KiB ignored", 0, 600, 0x1000, 0x96000},
        {"implausibly small base memory", 0, 100, 0, 0x9F000},
        {"EFI loader: data area not used", tag("EL64"), 100, 0x3000, 0x9F000},
        {"32-bit EFI loader", tag("EL32"), 608, 0x9000, 0x9F000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        block.efi_loader_info.loader_tag = c.loader;
        EXPECT_EQ(trampoline_limit(block, c.base_kib, c.ebda_segment), c.expected);
    }
}

TEST_F(PagingLevels, TrampolinePlacedAtTopOfHighestUsableRam) {
    ram(0, 0x9FC00);
    EXPECT_EQ(trampoline_place(block, 0x9F000), 0x9D000u);

    // Ranges are judged one by one: the 4 KiB piece touching 0x80000 is not joined to the range
    // below, so the result is 0x80000 - 0x2000 = 0x7E000.
    std::memset(&block, 0, sizeof block);
    ram(0, 0x80000);
    ram(0x80000, 0x1000);           // too small for 8 KiB
    ram(0x90000, 0x8000, 2);        // reserved
    ram(0x100000, 0x100000);        // above the limit
    EXPECT_EQ(trampoline_place(block, 0x9F000), 0x7E000u);

    // With no RAM listed, the place falls back to the limit less 8 KiB.
    std::memset(&block, 0, sizeof block);
    EXPECT_EQ(trampoline_place(block, 0x98000), 0x96000u);
}

// Entries a loader may hand over whose end, computed plainly, would wrap:
// the trampoline must still land in low memory below the limit.
TEST_F(PagingLevels, TrampolineNeverWrapsOutOfLowMemory) {
    struct Case {
        const char* name;
        e820_range_descriptor range;
        u64 expected;
    };
    // In the fourth row the plain sum 0x90000 + (2^64 - 1 - 0x80000) wraps to 0xFFFF, below its
    // own base. Ranges too small to use end in the fallback, 0x9F000 - 0x2000 = 0x9D000.
    const Case cases[] = {
        {"one page at 0 cannot hold 8 KiB", {0, 0x1000, 1}, 0x9D000},
        {"8 KiB less one byte", {0x10000, 0x1FFF, 1}, 0x9D000},
        {"exactly 8 KiB", {0x10000, 0x2000, 1}, 0x10000},
        {"end past 2^64", {0x90000, ~u64{0} - 0x8'0000, 1}, 0x9D000},
        {"end wraps to just above the base", {0x90000, ~u64{0} - 0x8'F000 + 0x1000, 1}, 0x9D000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::memset(&block, 0, sizeof block);
        ram(c.range.range_base, c.range.range_length, c.range.range_kind);
        EXPECT_EQ(trampoline_place(block, 0x9F000), c.expected);
    }
}

TEST_F(PagingLevels, InstalledTemplateJumpsBackIntoItsCopy) {
    // The 16 spare bytes keep their 0xCC fill unless the install writes past the template's end.
    alignas(16) u8 copy[paging_switch_template_bytes + 16];
    std::memset(copy, 0xCC, sizeof copy);
    paging_switch_install(copy, 0x9E000);
    u32 target;
    std::memcpy(&target, copy + 0x60, 4);
    // The jump target follows from the address passed in, not from where the buffer lies: 0x9E000
    // + 0x1D, the offset at which the stack pointer is put together again.
    EXPECT_EQ(target, 0x9E01Du);
    EXPECT_EQ(copy[0x5F], 0xEA);
    EXPECT_EQ(copy[0x64], 0x10);
    EXPECT_EQ(copy[0x66], 0x60);
    EXPECT_EQ(copy[0x00], 0x41) << "push r15";
    EXPECT_EQ(copy[0x2E], 0xC3) << "ret ends the 64-bit part";
    EXPECT_EQ(copy[0x9F], 0x00);
    EXPECT_EQ(copy[paging_switch_template_bytes], 0xCC);
}

// Only the low halves of registers are promised to survive 32-bit mode:
// the upper half of RSP waits in EBX and RSP is put together from both on
// the way back.
TEST_F(PagingLevels, TemplateKeepsTheUpperHalfOfTheStackPointerInEbx) {
    struct Case {
        const char* name;
        usize offset;
        std::vector<u8> bytes;
    };
    // The shl clears the low half of RBX, so the or adds the upper half without touching the low
    // half of RSP.
    const Case cases[] = {
        {"mov %rsp,%rbx; shr $32,%rbx", 0x0A, {0x48, 0x89, 0xE3, 0x48, 0xC1, 0xEB, 0x20}},
        {"shl $32,%rbx; or %rbx,%rsp", 0x1D, {0x48, 0xC1, 0xE3, 0x20, 0x48, 0x09, 0xDC}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(std::vector<u8>(paging_switch_template + c.offset,
                                  paging_switch_template + c.offset + c.bytes.size()),
                  c.bytes);
    }
}

TEST_F(PagingLevels, NoSwitchWhenTheActiveDepthIsWanted) {
    struct Case {
        const char* name;
        const char* cmdline;
        bool la57_cpu;
        u64 cr4;
        u32 enabled, shift, count;
    };
    // Bit 12 of CR4 is LA57, so 0x1020 means 5-level paging is already active and 0x20 means it is
    // not.
    const Case cases[] = {
        {"4-level wanted and active", "no5lvl", true, 0x20, 0, 39, 1},
        {"no LA57", "", false, 0x20, 0, 39, 1},
        {"loader already runs 5-level", "", true, 0x1020, 1, 48, 512},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        command_line(c.cmdline);
        processor(0xD, c.la57_cpu);
        fake::fake_cpu.cr[4] = c.cr4;
        // Cleared so that the check below shows select_paging_levels() setting it.
        active_boot_block = 0;
        select_paging_levels(&block, 0);
        EXPECT_EQ(paging_5level_enabled, c.enabled);
        EXPECT_EQ(top_level_index_shift, c.shift);
        EXPECT_EQ(p4d_entry_count, c.count);
        EXPECT_EQ(fake::fake_cpu.count(fake::cpu_op::write_cr), 0);
        EXPECT_EQ(active_boot_block, reinterpret_cast<u64>(&block));
        EXPECT_EQ(paging_trampoline, 0u);
    }
}

TEST_F(PagingLevels, StaleBlockIsTrimmedToItsKeepList) {
    block.stale_fields_marker = 1;
    block.e820_count = 3;
    block.boot_protocol_header.loader_id = 0x21;
    // Fills a stretch that must be zeroed, while the e820 count and the loader id set above must
    // survive.
    std::memset(reinterpret_cast<u8*>(&block) + 0x100, 0x5A, 0x20);  // not kept
    command_line(nullptr);
    processor(0xD, false);
    fake::fake_cpu.cr[4] = 0x20;
    select_paging_levels(&block, 0);
    EXPECT_EQ(block.stale_fields_marker, 0);
    EXPECT_EQ(block.e820_count, 3);
    EXPECT_EQ(block.boot_protocol_header.loader_id, 0x21);
    EXPECT_EQ(reinterpret_cast<u8*>(&block)[0x100], 0);
}

}  // namespace
