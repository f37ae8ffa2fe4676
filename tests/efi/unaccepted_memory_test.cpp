// The unaccepted-memory table: built from the memory map or adopted from the
// firmware, then marked while the map is converted.
#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "efi/firmware_call.hpp"
#include "efi/guids.hpp"
#include "efi/options.hpp"
#include "efi/stub_steps.hpp"
#include "efi/unaccepted_table.hpp"
#include "tests/fakes/firmware.hpp"

namespace {
std::vector<std::pair<u64, u64>> accepted;

constexpr u64 MiB = 1ull << 20;
constexpr u64 GiB = 1ull << 30;

// A working map as the exit builds it, 48-byte descriptors.
struct map_buffer {
    std::vector<u64> words;
    explicit map_buffer(const std::vector<EFI_MEMORY_DESCRIPTOR> &descriptors)
        : words((sizeof(efi_memory_map_buffer) + 48 * descriptors.size()) / 8, 0)
    {
        auto *map = header();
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

class Unaccepted : public ::testing::TestWithParam<bool> {
protected:
    fake::firmware fw{GetParam()};
    void SetUp() override
    {
        efi_log_level = 5;
        active_unaccepted_table = 0;
        accepted.clear();
    }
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
    const Case cases[] = {
        {"4 GiB of whole units", unaccepted(4 * GiB, 4 * GiB), 4 * GiB, 256, std::vector<u8>(256, 0xFF), {}},
        {"shorter than two units", unaccepted(4 * GiB + MiB, 3 * MiB), 4 * GiB, 1, {0}, {{4 * GiB + MiB, 4 * GiB + 4 * MiB}}},
        {"ragged ends", unaccepted(4 * GiB + MiB, 6 * MiB), 4 * GiB, 1, {0x06},
         {{4 * GiB + MiB, 4 * GiB + 2 * MiB}, {4 * GiB + 6 * MiB, 4 * GiB + 7 * MiB}}},
    };
    for (const Case &c : cases) {
        fake::firmware local(GetParam());
        active_unaccepted_table = 0;
        accepted.clear();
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
        efi_record_unaccepted_range(d.PhysicalStart, d.PhysicalStart + d.NumberOfPages * 4096);
        EXPECT_EQ(std::vector<u8>(table().unit_bitmap, table().unit_bitmap + c.bitmap_bytes), c.bitmap) << c.name;
        EXPECT_EQ(accepted, c.accepted) << c.name;
    }
}

TEST_P(Unaccepted, RangesOutsideTheCoverageAreAccepted)
{
    ASSERT_EQ(setup({unaccepted(4 * GiB, 16 * MiB)}), EFI_SUCCESS);
    efi_record_unaccepted_range(4 * GiB - 4 * MiB, 4 * GiB + 4 * MiB);
    efi_record_unaccepted_range(4 * GiB + 8 * MiB, 4 * GiB + 32 * MiB);
    efi_record_unaccepted_range(5 * GiB, 5 * GiB + 8 * MiB);
    efi_record_unaccepted_range(2 * GiB, 2 * GiB + 8 * MiB);
    EXPECT_EQ(table().unit_bitmap[0], 0xF3);
    const std::vector<std::pair<u64, u64>> wanted = {{4 * GiB - 4 * MiB, 4 * GiB},
                                                     {4 * GiB + 16 * MiB, 4 * GiB + 32 * MiB},
                                                     {5 * GiB, 5 * GiB + 8 * MiB},
                                                     {2 * GiB, 2 * GiB + 8 * MiB}};
    EXPECT_EQ(accepted, wanted);
}

// A descriptor whose end wraps past the top of memory holds nothing to
// accept or mark: its bit count would run far past the bitmap.
TEST_P(Unaccepted, RangesThatWrapAreLeftAlone)
{
    const EFI_MEMORY_DESCRIPTOR wrapping = unaccepted(4 * GiB, (~u64{0} - 4 * GiB + 1) + 8 * MiB);
    ASSERT_EQ(setup({unaccepted(4 * GiB, 16 * MiB), wrapping}), EFI_SUCCESS);
    EXPECT_EQ(table().bitmap_bytes, 1u) << "the wrapping range adds no coverage";
    efi_record_unaccepted_range(wrapping.PhysicalStart, wrapping.PhysicalStart + wrapping.NumberOfPages * 4096);
    EXPECT_EQ(table().unit_bitmap[0], 0u);
    EXPECT_TRUE(accepted.empty());
}

TEST_P(Unaccepted, FirmwareTablesAndFailures)
{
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
        ASSERT_EQ(efi_boot_call(efi_boot::InstallConfigurationTable, &UNACCEPTED_BITMAP_CONFIG_GUID, firmware_table),
                  EFI_SUCCESS);
        EXPECT_EQ(setup({unaccepted(4 * GiB, 4 * GiB)}), c.status);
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
    bitmap_clear_range(bitmap, 7, 2);
    EXPECT_EQ(bitmap[0], 0x60);
    EXPECT_EQ(bitmap[1], 0xFE);
    struct Case {
        bool set;
        u64 size, offset, wanted;
    };
    const Case cases[] = {{true, 32, 0, 5},   {true, 32, 7, 9},   {true, 32, 18, 32}, {true, 8, 8, 8},
                          {true, 4, 40, 4},   {false, 32, 5, 7},  {false, 32, 9, 18}, {false, 12, 9, 12}};
    for (const Case &c : cases) {
        const u64 found = c.set ? bitmap_next_set(bitmap, c.size, c.offset) : bitmap_next_clear(bitmap, c.size, c.offset);
        EXPECT_EQ(found, c.wanted) << (c.set ? "set" : "clear") << " from " << c.offset << " below " << c.size;
    }
}

INSTANTIATE_TEST_SUITE_P(BothWidths, Unaccepted, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "wide" : "narrow"; });

}  // namespace

void accept_memory_range(u64 start, u64 end) { accepted.push_back({start, end}); }
