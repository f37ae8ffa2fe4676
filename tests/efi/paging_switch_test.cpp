// The paging-depth switch on the EFI path: the copied mode-switch code below
// 4 GiB, and the new top-level table it is handed.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "coco/sev_boot.hpp"
#include "efi/options.hpp"
#include "efi/paging_switch.hpp"
#include "efi/stub_entry.hpp"
#include "efi/stub_steps.hpp"
#include "startup/paging_levels.hpp"
#include "tests/fakes/fake_cpu.hpp"
#include "tests/fakes/fake_firmware.hpp"

namespace {
// One jump into the copied code: where it was entered and the top-level table it was given.
struct switch_call {
    u64 code;
    u64 root;
};
// The calls into the copied switch code, as the processor's log has them.
std::vector<switch_call> switches()
{
    std::vector<switch_call> calls;
    for (const auto &event : fake::fake_cpu.log)
        if (event.op == fake::cpu_op::call_code)
            calls.push_back({event.a, event.b});
    return calls;
}

// CR4 bit 12, which is set while the processor walks five levels.
constexpr u64 la57 = u64{1} << 12;

// The switch keeps its trampoline address and protocol pointers in globals. They are cleared
// around each test because they would otherwise name memory or devices of a fake firmware that no
// longer exists.
class PagingSwitch : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake::fake_cpu.reset();
        efi_paging_trampoline = 0;
        efi_opt_no5lvl = 0;
        efi_memory_attribute_proto = 0;
        efi_dxe_services = 0;
    }
    void TearDown() override
    {
        efi_paging_trampoline = 0;
        efi_opt_no5lvl = 0;
        efi_memory_attribute_proto = 0;
    }
    // CPUID leaf 0 reports the highest leaf in EAX, and leaf 7 reports LA57 in ECX bit 16. Keeping
    // the two independent allows a processor whose leaf 7 data is set but lies past the highest
    // leaf.
    static void processor(bool has_la57, u32 highest_leaf = 7)
    {
        fake::fake_cpu.set_cpuid(0, 0, {highest_leaf, 0, 0, 0});
        fake::fake_cpu.set_cpuid(7, 0, {0, 0, has_la57 ? 1u << 16 : 0u, 0});
    }
    static u8 *at(u64 address) { return reinterpret_cast<u8 *>(address); }
};

// Each case breaks one precondition and leaves the other two intact. Setup still returns success,
// since having nothing to prepare is no error. In the last case leaf 7 would claim LA57, but the
// highest leaf is 6, so it must not be believed.
TEST_F(PagingSwitch, TrampolineOnlyForWideFirmwareOnLa57Processors)
{
    struct Case {
        const char *name;
        bool wide, la57;
        u32 highest_leaf;
    };
    const Case cases[] = {{"32-bit firmware", false, true, 7},
                          {"no LA57", true, false, 7},
                          {"no leaf 7", true, true, 6}};
    for (const Case &c : cases) {
        fake::firmware fw(c.wide);
        processor(c.la57, c.highest_leaf);
        EXPECT_EQ(efi_setup_5level_paging(), EFI_SUCCESS) << c.name;
        EXPECT_EQ(efi_paging_trampoline, 0u) << c.name;
        EXPECT_TRUE(fw.page_requests.empty()) << c.name;
        // Five levels running while four are wanted is a state that calls for a switch. The
        // missing trampoline alone must hold it back.
        fake::fake_cpu.cr[4] = la57;
        efi_opt_no5lvl = 1;
        efi_switch_paging_levels();
        EXPECT_TRUE(switches().empty()) << c.name;
    }
}

// Setup takes two pages: the code copy at the start and, 0x1000 further on, room for a top-level
// table. Both must lie below 4 GiB because the switch passes through 32-bit code, which can't
// address more.
TEST_F(PagingSwitch, CopiesTheCodeAndPointsItsJumpAtTheCopy)
{
    fake::firmware fw(true);
    fake::devices dev(fw);
    efi_memory_attribute_proto = dev.add_memory_attribute();
    processor(true);
    efi_opt_no5lvl = 1;  // prepared all the same: the firmware may run with 5 levels
    ASSERT_EQ(efi_setup_5level_paging(), EFI_SUCCESS);
    const u64 page = efi_paging_trampoline;
    ASSERT_NE(page, 0u);
    EXPECT_LT(page + 0x2000, 0x1'0000'0000u);
    ASSERT_EQ(fw.pages.count(page), 1u);
    EXPECT_EQ(fw.pages[page], 2u);

    // The copy equals the template except for the four bytes at 0x60. They hold a jump target
    // relative to the template's start, so the page address is added. The two bytes after them
    // stay as they are.
    EXPECT_EQ(std::memcmp(at(page), paging_switch_template, 0x60), 0);
    u32 target, original;
    std::memcpy(&target, at(page + 0x60), 4);
    std::memcpy(&original, paging_switch_template + 0x60, 4);
    EXPECT_EQ(target, original + static_cast<u32>(page));
    EXPECT_EQ(std::memcmp(at(page + 0x64), paging_switch_template + 0x64, 2), 0);
    // The rest of the code page is filled with 0x90, the one-byte no-operation instruction.
    for (u64 i = 0x66; i < 0x1000; ++i)
        ASSERT_EQ(at(page)[i], 0x90) << i;
    // The attribute calls concern the code page alone: the length is 0x1000, not the 0x2000 that
    // were allocated.
    ASSERT_EQ(dev.attribute_calls.size(), 2u);
    EXPECT_EQ(dev.attribute_calls[0].base, page);
    EXPECT_EQ(dev.attribute_calls[0].length, 0x1000u);

    // The first setup made page request 1, so the injected failure meets the second setup.
    fw.fail(fake::service::AllocatePages, 2, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(efi_setup_5level_paging(), EFI_OUT_OF_RESOURCES);
}

// Going up a level needs a new top table whose entry 0 points to the old 4-level root. The low
// addresses then translate as before, and the other 511 entries must be empty.
TEST_F(PagingSwitch, FourToFiveLevelsWrapsTheOldRoot)
{
    fake::firmware fw(true);
    processor(true);
    ASSERT_EQ(efi_setup_5level_paging(), EFI_SUCCESS);
    const u64 page = efi_paging_trampoline;
    // Stale bytes in the table page would become live entries, so filling it first proves that the
    // switch clears it.
    std::memset(at(page + 0x1000), 0xEE, 0x1000);
    fake::fake_cpu.cr[3] = 0x7F'0000 | 0x18;  // flag bits below the table address
    fake::fake_cpu.cr[4] = 0;
    efi_switch_paging_levels();
    ASSERT_EQ(switches().size(), 1u);
    EXPECT_EQ(switches()[0].code, page);
    EXPECT_EQ(switches()[0].root, page + 0x1000);
    u64 entries[512];
    std::memcpy(entries, at(page + 0x1000), sizeof entries);
    // The low bits of CR3 are not entry flags. From 0x7F0018 the address 0x7F0000 is kept, 0x18 is
    // dropped, and the entry gets 0x67.
    EXPECT_EQ(entries[0], 0x7F'0000u | 0x67);
    for (int i = 1; i < 512; ++i)
        ASSERT_EQ(entries[i], 0u) << i;

    // The mode-switch code needs its two code selectors.
    ASSERT_EQ(fake::fake_cpu.count(fake::cpu_op::lgdt), 1);
    u64 gdt_pointer = 0;
    bool interrupts_off = false;
    for (const auto &e : fake::fake_cpu.log) {
        // Follows the interrupt state through the log: cli turns it off, a later sti on again, so
        // the check sees the state at the moment of the load.
        interrupts_off = (interrupts_off || e.op == fake::cpu_op::cli) && e.op != fake::cpu_op::sti;
        if (e.op == fake::cpu_op::lgdt) {
            gdt_pointer = e.a;
            // The firmware's interrupt gates name selectors past this table.
            EXPECT_TRUE(interrupts_off) << "interrupts still on when the switch table is loaded";
        }
    }
    // The lgdt operand is a 2-byte limit followed directly by an 8-byte base. The limit is the
    // table size less one: three 8-byte entries give 0x17.
    u16 limit;
    u64 base;
    std::memcpy(&limit, at(gdt_pointer), 2);
    std::memcpy(&base, at(gdt_pointer + 2), 8);
    EXPECT_EQ(limit, 0x17);
    // The null entry, then 32-bit code at selector 0x08 and 64-bit code at 0x10. The order matters
    // because selectors are offsets into this table.
    const u64 wanted[3] = {0, 0x00CF9B000000FFFF, 0x00AF9B000000FFFF};
    EXPECT_EQ(std::memcmp(at(base), wanted, sizeof wanted), 0);
}

// Going down a level drops the top table and continues with the table its first entry names,
// either in place or as a copy.
TEST_F(PagingSwitch, FiveToFourLevelsTakesTheFirstTable)
{
    fake::firmware fw(true);
    processor(true);
    ASSERT_EQ(efi_setup_5level_paging(), EFI_SUCCESS);
    const u64 page = efi_paging_trampoline;
    efi_opt_no5lvl = 1;
    fake::fake_cpu.cr[4] = la57;

    // A 4-level table below 4 GiB is used where it is.
    const u64 low_root = fw.arena_alloc(0x1000, 0x1000);
    const u64 low_table = fw.arena_alloc(0x1000, 0x1000);
    // Flags sit at both ends of an entry, here 0x63 below and the no-execute bit 63 above. Both
    // must be masked off to get the table address.
    const u64 entry = low_table | 0x63 | (u64{1} << 63);
    std::memcpy(at(low_root), &entry, 8);
    fake::fake_cpu.cr[3] = low_root;
    efi_switch_paging_levels();
    ASSERT_EQ(switches().size(), 1u);
    EXPECT_EQ(switches()[0].root, low_table);

    // One above 4 GiB moves into the spare page.
    alignas(4096) static u64 high_table[512];
    ASSERT_GT(reinterpret_cast<u64>(high_table), 0xFFFF'FFFFu) << "the test needs a table above 4 GiB";
    // Distinct entries, so a partial or shifted copy can't compare equal.
    for (int i = 0; i < 512; ++i)
        high_table[i] = 0x1000u * i + 0x63;
    const u64 high_entry = reinterpret_cast<u64>(high_table) | 0x63;
    std::memcpy(at(low_root), &high_entry, 8);
    efi_switch_paging_levels();
    ASSERT_EQ(switches().size(), 2u);
    // The root register is loaded from 32-bit code, which can't carry a higher address. The 4 KiB
    // table is therefore copied to the spare page below 4 GiB.
    EXPECT_EQ(switches()[1].root, page + 0x1000);
    EXPECT_EQ(std::memcmp(at(page + 0x1000), high_table, 0x1000), 0);
}

// The trampoline exists here, so the comparison of current and wanted depth is what must stop the
// switch: five levels with no option against them, or four with five forbidden. The descriptor
// table must not be replaced either.
TEST_F(PagingSwitch, NothingToDoWhenTheDepthIsRight)
{
    fake::firmware fw(true);
    processor(true);
    ASSERT_EQ(efi_setup_5level_paging(), EFI_SUCCESS);
    struct Case {
        u64 cr4;
        u8 no5lvl;
    };
    const Case cases[] = {{la57, 0}, {0, 1}};
    for (const Case &c : cases) {
        fake::fake_cpu.cr[4] = c.cr4;
        efi_opt_no5lvl = c.no5lvl;
        efi_switch_paging_levels();
    }
    EXPECT_TRUE(switches().empty());
    EXPECT_EQ(fake::fake_cpu.count(fake::cpu_op::lgdt), 0);
}

}  // namespace
