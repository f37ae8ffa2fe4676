// The unaccepted-memory table: built from the memory map or adopted from the
// firmware, marked while the map is converted, and accepted from on demand.
// What is accepted at once is accepted by a TDX guest's module.
#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "coco/accept_memory.hpp"
#include "efi/firmware_call.hpp"
#include "efi/guids.hpp"
#include "efi/options.hpp"
#include "efi/stub_steps.hpp"
#include "efi/unaccepted_table.hpp"
#include "tests/fakes/fake_cpu.hpp"
#include "tests/fakes/fake_firmware.hpp"
#include "tests/fakes/fake_tdx.hpp"

namespace {

// A TDX guest whose module has accepted nothing yet.
void tdx_guest()
{
    fake::fake_cpu.reset();
    fake::fake_tdx.reset();
    fake::fake_cpu.set_cpuid(0x21, 0, fake::tdx_guest_signature);
    // Both globals outlive a test, so they are zeroed to have the platform probed again against
    // the CPUID leaf set above, not answered from an earlier case.
    cc_platform_probed = 0;
    tdx_guest_detected = 0;
}

// What the module accepted, its pages joined into the runs they form in
// the order accepted.
std::vector<std::pair<u64, u64>> accepted()
{
    std::vector<std::pair<u64, u64>> runs;
    // An entry joins the last run only when it starts where that run ends. Nothing is sorted:
    // ranges with a gap, or accepted in falling order, stay apart, so the tests check the order as
    // well as the extent.
    for (const auto &[start, end] : fake::fake_tdx.accepted) {
        if (!runs.empty() && runs.back().second == start)
            runs.back().second = end;
        else
            runs.push_back({start, end});
    }
    return runs;
}

// The RCX of every TDCALL: page address | level.
std::vector<u64> accepted_pages()
{
    std::vector<u64> pages;
    for (const auto &call : fake::fake_tdx.log) {
        EXPECT_EQ(call.leaf, 6u);
        pages.push_back(call.in.rcx);
    }
    return pages;
}

constexpr u64 MiB = 1ull << 20;
constexpr u64 GiB = 1ull << 30;

// A working map as the exit builds it, 48-byte descriptors.
struct map_buffer {
    std::vector<u64> words;
    explicit map_buffer(const std::vector<EFI_MEMORY_DESCRIPTOR> &descriptors)
        : words((sizeof(efi_memory_map_buffer) + 48 * descriptors.size()) / 8, 0)
    {
        auto *map = header();
        // The stride is larger than the 40 bytes of a standard descriptor, so code that stepped by
        // sizeof instead of descriptor_size would misread the entries after the first. The 8 bytes
        // left over in each slot stay zero.
        map->descriptor_size = 48;
        map->map_bytes = 48 * descriptors.size();
        for (size_t i = 0; i < descriptors.size(); ++i)
            std::memcpy(efi_map_descriptor(map, i), &descriptors[i], sizeof descriptors[i]);
    }
    efi_memory_map_buffer *header() { return reinterpret_cast<efi_memory_map_buffer *>(words.data()); }
    u64 count() { return efi_map_count(header()); }
};

EFI_MEMORY_DESCRIPTOR range(EFI_MEMORY_TYPE type, u64 start, u64 bytes)
{
    EFI_MEMORY_DESCRIPTOR d{};
    d.Type = static_cast<u32>(type);
    d.PhysicalStart = start;
    d.NumberOfPages = bytes / 4096;
    return d;
}
EFI_MEMORY_DESCRIPTOR unaccepted(u64 start, u64 bytes)
{
    return range(EFI_MEMORY_TYPE::EfiUnacceptedMemoryType, start, bytes);
}

const unaccepted_memory_table &table() { return *reinterpret_cast<unaccepted_memory_table *>(active_unaccepted_table); }

// Runs its tests once for each value of the parameter, which picks the kind of fake firmware.
// setup() builds or adopts a table from a map, and table() then reads it through the global
// address, which must not be 0.
class Unaccepted : public ::testing::TestWithParam<bool> {
protected:
    fake::firmware fw{GetParam()};
    void SetUp() override
    {
        efi_log_level = 5;
        active_unaccepted_table = 0;
        tdx_guest();
    }
    // The map is destroyed on return while the tests go on reading the table, so the table must
    // hold no pointer into it.
    EFI_STATUS setup(const std::vector<EFI_MEMORY_DESCRIPTOR> &descriptors)
    {
        map_buffer map(descriptors);
        return efi_setup_unaccepted_table(map.count(), map.header());
    }
};

TEST_P(Unaccepted, BuildsAndMarksTheTable)
{
    struct Case {
        const char *name;
        EFI_MEMORY_DESCRIPTOR descriptor;
        u64 base, bitmap_bytes;
        std::vector<u8> bitmap;
        std::vector<std::pair<u64, u64>> accepted;
    };
    // One bit stands for 2 MiB, so 4 GiB needs 2048 bits, or 256 bytes. The 3 MiB range contains a
    // whole unit, but being shorter than two units it is accepted outright and sets no bit. The
    // ragged range runs from 1 MiB to 7 MiB above the base: units 1 and 2 are whole and give 0x06,
    // and the 1 MiB at either end is accepted at once.
    const Case cases[] = {
        {"4 GiB of whole units", unaccepted(4 * GiB, 4 * GiB), 4 * GiB, 256, std::vector<u8>(256, 0xFF), {}},
        {"shorter than two units", unaccepted(4 * GiB + MiB, 3 * MiB), 4 * GiB, 1, {0}, {{4 * GiB + MiB, 4 * GiB + 4 * MiB}}},
        {"ragged ends", unaccepted(4 * GiB + MiB, 6 * MiB), 4 * GiB, 1, {0x06},
         {{4 * GiB + MiB, 4 * GiB + 2 * MiB}, {4 * GiB + 6 * MiB, 4 * GiB + 7 * MiB}}},
    };
    for (const Case &c : cases) {
        fake::firmware local(GetParam());
        active_unaccepted_table = 0;
        tdx_guest();
        // The conventional range at address 0 must not pull the base down: coverage comes from the
        // unaccepted descriptor alone, with its start rounded down to a unit.
        ASSERT_EQ(setup({range(EFI_MEMORY_TYPE::EfiConventionalMemory, 0, 16 * MiB), c.descriptor}), EFI_SUCCESS)
            << c.name;
        ASSERT_NE(active_unaccepted_table, 0u) << c.name;
        ASSERT_EQ(local.config_tables.size(), 1u) << c.name;
        EXPECT_EQ(local.config_tables[0].second, active_unaccepted_table) << c.name;
        EXPECT_EQ(local.calls[0].slots[0], 9u) << c.name << ": ACPI reclaim memory";
        EXPECT_EQ(table().format_version, 1u);
        EXPECT_EQ(table().bytes_per_bit, 0x200000u);
        EXPECT_EQ(table().base_address, c.base) << c.name;
        EXPECT_EQ(table().bitmap_bytes, c.bitmap_bytes) << c.name;

        const auto &d = c.descriptor;
        // Setup leaves the bitmap clear. This second step sets the bits of whole units and accepts
        // what a bit cannot describe.
        efi_record_unaccepted_range(d.PhysicalStart, d.PhysicalStart + d.NumberOfPages * 4096);
        EXPECT_EQ(std::vector<u8>(table().unit_bitmap, table().unit_bitmap + c.bitmap_bytes), c.bitmap) << c.name;
        EXPECT_EQ(accepted(), c.accepted) << c.name;
    }
}

TEST_P(Unaccepted, RangesOutsideTheCoverageAreAccepted)
{
    ASSERT_EQ(setup({unaccepted(4 * GiB, 16 * MiB)}), EFI_SUCCESS);
    efi_record_unaccepted_range(4 * GiB - 4 * MiB, 4 * GiB + 4 * MiB);
    efi_record_unaccepted_range(4 * GiB + 8 * MiB, 4 * GiB + 32 * MiB);
    efi_record_unaccepted_range(5 * GiB, 5 * GiB + 8 * MiB);
    efi_record_unaccepted_range(2 * GiB, 2 * GiB + 8 * MiB);
    // The coverage is eight units from 4 GiB. Bits 0 and 1 come from the first range and bits 4 to
    // 7 from the second, so 0x03 | 0xF0 = 0xF3. What lies outside, including the last two ranges
    // whole, has no bit and is accepted instead.
    EXPECT_EQ(table().unit_bitmap[0], 0xF3);
    const std::vector<std::pair<u64, u64>> wanted = {{4 * GiB - 4 * MiB, 4 * GiB},
                                                     {4 * GiB + 16 * MiB, 4 * GiB + 32 * MiB},
                                                     {5 * GiB, 5 * GiB + 8 * MiB},
                                                     {2 * GiB, 2 * GiB + 8 * MiB}};
    EXPECT_EQ(accepted(), wanted);
}

// A descriptor whose end wraps past the top of memory holds nothing to
// accept or mark: its bit count would run far past the bitmap.
TEST_P(Unaccepted, RangesThatWrapAreLeftAlone)
{
    // The length is 2^64 - 4 GiB + 8 MiB, so start plus length wraps to 8 MiB, below the start.
    // The page count itself still fits in 64 bits.
    const EFI_MEMORY_DESCRIPTOR wrapping = unaccepted(4 * GiB, (~u64{0} - 4 * GiB + 1) + 8 * MiB);
    ASSERT_EQ(setup({unaccepted(4 * GiB, 16 * MiB), wrapping}), EFI_SUCCESS);
    EXPECT_EQ(table().bitmap_bytes, 1u) << "the wrapping range adds no coverage";
    efi_record_unaccepted_range(wrapping.PhysicalStart, wrapping.PhysicalStart + wrapping.NumberOfPages * 4096);
    EXPECT_EQ(table().unit_bitmap[0], 0u);
    EXPECT_TRUE(fake::fake_tdx.log.empty());
}

TEST_P(Unaccepted, FirmwareTablesAndFailures)
{
    // Without unaccepted memory in the map, setup succeeds, leaves no table and makes no firmware
    // call at all.
    EXPECT_EQ(setup({range(EFI_MEMORY_TYPE::EfiConventionalMemory, 0, 16 * MiB)}), EFI_SUCCESS);
    EXPECT_EQ(active_unaccepted_table, 0u);
    EXPECT_TRUE(fw.calls.empty());

    fw.fail(fake::service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(setup({unaccepted(4 * GiB, 4 * GiB)}), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fw.console, "EFI stub: ERROR: Failed to allocate unaccepted memory config table\r\n");
    fw.console.clear();
    fw.fail(fake::service::InstallConfigurationTable, 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(setup({unaccepted(4 * GiB, 4 * GiB)}), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fw.console, "EFI stub: ERROR: Failed to install unaccepted memory config table!\r\n");
    // After the failed install the table's pool memory must have been given back and its address
    // not kept, or later code would follow a pointer to freed memory.
    EXPECT_TRUE(fw.pool.empty());
    EXPECT_EQ(active_unaccepted_table, 0u);

    struct Case {
        u32 version;
        u32 unit;
        EFI_STATUS status;
        const char *console;
    };
    const Case cases[] = {{1, 0x200000, EFI_SUCCESS, ""},
                          {2, 0x200000, EFI_UNSUPPORTED, "EFI stub: ERROR: Unknown version of unaccepted memory table\r\n"},
                          {1, 0, EFI_UNSUPPORTED, "EFI stub: ERROR: Unaccepted memory table has no unit size\r\n"}};
    for (const Case &c : cases) {
        fake::firmware local(GetParam());
        const u64 firmware_table = local.arena_alloc(0x20);
        const unaccepted_memory_table header{c.version, c.unit, 0, 1};
        std::memcpy(reinterpret_cast<void *>(firmware_table), &header, sizeof header);
        // This goes through the same fake services as the stub's calls, so it accounts for the one
        // InstallConfigurationTable counted below.
        ASSERT_EQ(efi_boot_call(efi_boot::InstallConfigurationTable, &UNACCEPTED_BITMAP_CONFIG_GUID, firmware_table),
                  EFI_SUCCESS);
        EXPECT_EQ(setup({unaccepted(4 * GiB, 4 * GiB)}), c.status);
        // Holds for the rejected tables too: the address is stored even when setup returns
        // EFI_UNSUPPORTED, so a nonzero value alone does not mean that the table is usable.
        EXPECT_EQ(active_unaccepted_table, firmware_table);
        EXPECT_EQ(local.count(fake::service::AllocatePool), 0u) << "adopted as it is";
        EXPECT_EQ(local.count(fake::service::InstallConfigurationTable), 1u) << "only the firmware's own";
        EXPECT_EQ(local.console, c.console);
    }
}

TEST(UnacceptedBitmap, RangesAndSearches)
{
    u8 bitmap[4] = {};
    bitmap_set_range(bitmap, 5, 13);  // bits 5..17
    EXPECT_EQ(bitmap[0], 0xE0);
    EXPECT_EQ(bitmap[1], 0xFF);
    EXPECT_EQ(bitmap[2], 0x03);
    // Clears bits 7 and 8, on both sides of a byte boundary. That leaves bits 5, 6 and 9 to 17
    // set, the state the searches below start from.
    bitmap_clear_range(bitmap, 7, 2);
    EXPECT_EQ(bitmap[0], 0x60);
    EXPECT_EQ(bitmap[1], 0xFE);
    struct Case {
        bool set;
        u64 size, offset, wanted;
    };
    // A search that finds nothing returns size, not offset: from 40 below 4 the answer is 4. Size
    // also cuts a run short: bits 9 to 17 are set, but the clear search below 12 stops at 12.
    const Case cases[] = {{true, 32, 0, 5},   {true, 32, 7, 9},   {true, 32, 18, 32}, {true, 8, 8, 8},
                          {true, 4, 40, 4},   {false, 32, 5, 7},  {false, 32, 9, 18}, {false, 12, 9, 12}};
    for (const Case &c : cases) {
        const u64 found = c.set ? bitmap_next_set(bitmap, c.size, c.offset) : bitmap_next_clear(bitmap, c.size, c.offset);
        EXPECT_EQ(found, c.wanted) << (c.set ? "set" : "clear") << " from " << c.offset << " below " << c.size;
    }
}

// A table of 16 units based at 4 GiB.
struct bitmap_fixture {
    // The header takes 0x18 bytes and the two after it hold the 16 bits. The alignment is needed
    // because the bytes are read as a structure with 64-bit fields.
    alignas(8) u8 bytes[0x18 + 2] = {};
    unaccepted_memory_table &table() { return *reinterpret_cast<unaccepted_memory_table *>(bytes); }
    bitmap_fixture(u32 unit, u64 base, u16 bits) {
        table().format_version = 1;
        table().bytes_per_bit = unit;
        table().base_address = base;
        table().bitmap_bytes = 2;
        // Unit 0 is the lowest bit of the first byte, so bit n of the argument is unit n; bits()
        // joins the bytes in the same order.
        table().unit_bitmap[0] = static_cast<u8>(bits);
        table().unit_bitmap[1] = static_cast<u8>(bits >> 8);
    }
    u16 bits() { return static_cast<u16>(table().unit_bitmap[0] | table().unit_bitmap[1] << 8); }
};

TEST(UnacceptedAcceptRange, AcceptsWholeUnitsThatMeetTheRange) {
    constexpr u64 G4 = 0x1'0000'0000;
    constexpr u64 M2 = 0x20'0000;
    struct Case {
        const char *name;
        u32 unit;
        u64 base;
        u16 bits;
        u64 start, size;
        std::vector<u64> tdcalls;
        u16 bits_after;
    };
    // Each expected call is the unit's address plus the level, 1 for 2 MiB and 2 for 1 GiB. In the
    // half-unit case the range runs from 3 MiB to 7 MiB above the base and so meets units 1, 2 and
    // 3. Taking units 4 and 5 out of 0xFFFF leaves 0xFFCF. A start 8 MiB below the base with a
    // length of 10 MiB reaches only unit 0.
    const Case cases[] = {
        {"two runs, the clear unit between them skipped", 0x20'0000, G4, 0b0110'1100, G4, 8 * M2,
         {G4 + 2 * M2 + 1, G4 + 3 * M2 + 1, G4 + 5 * M2 + 1, G4 + 6 * M2 + 1}, 0},
        {"half a unit at either end takes the whole unit", 0x20'0000, G4, 0b1110, G4 + M2 + M2 / 2, 2 * M2,
         {G4 + M2 + 1, G4 + 2 * M2 + 1, G4 + 3 * M2 + 1}, 0},
        {"only the units the range meets", 0x20'0000, G4, 0xFFFF, G4 + 4 * M2, 2 * M2,
         {G4 + 4 * M2 + 1, G4 + 5 * M2 + 1}, 0xFFCF},
        {"wholly below the base", 0x20'0000, G4, 0xFFFF, G4 - 4 * M2, 2 * M2, {}, 0xFFFF},
        {"starting below the base", 0x20'0000, G4, 0x0003, G4 - 4 * M2, 5 * M2, {G4 + 1}, 0x0002},
        {"running past the coverage", 0x20'0000, G4, 0x8000, G4 + 15 * M2, 8 * M2, {G4 + 15 * M2 + 1}, 0},
        {"above the coverage", 0x20'0000, G4, 0xFFFF, G4 + 16 * M2, 8 * M2, {}, 0xFFFF},
        {"nothing unaccepted", 0x20'0000, G4, 0, G4, 16 * M2, {}, 0},
        {"the table's own unit", 0x4000'0000, 0x4000'0000, 0b0101, 0x4000'0000, 0xC000'0000,
         {0x4000'0002, 0xC000'0002}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        tdx_guest();
        bitmap_fixture fixture(c.unit, c.base, c.bits);
        // The table lives in this iteration's fixture, so the address goes stale when the
        // iteration ends; the next one replaces it, and it is zeroed after the loop.
        active_unaccepted_table = reinterpret_cast<uptr>(fixture.bytes);
        unaccepted_accept_range(c.start, c.size);
        EXPECT_EQ(accepted_pages(), c.tdcalls);
        EXPECT_EQ(fixture.bits(), c.bits_after);
    }
    active_unaccepted_table = 0;
}

TEST(UnacceptedAcceptRange, WithoutATableAcceptsNothing) {
    tdx_guest();
    active_unaccepted_table = 0;
    // An address of 0 means that there is no table, so the call must return before it reads a
    // header.
    unaccepted_accept_range(0x1'0000'0000, 0x4400'0000);
    EXPECT_TRUE(fake::fake_tdx.log.empty());
}

INSTANTIATE_TEST_SUITE_P(BothWidths, Unaccepted, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "wide" : "narrow"; });

}  // namespace
