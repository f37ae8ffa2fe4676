// Finding the unaccepted-memory table from the boot block, accepting ranges
// over its bitmap, and accepting memory on the platform.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "coco/accept_memory.hpp"
#include "efi/unaccepted_table.hpp"
#include "image/boot_block.hpp"
#include "startup/efi_tables.hpp"
#include "tests/coco/tdx_test_support.hpp"
#include "tests/fakes/fake_cpu.hpp"
#include "tests/fakes/fake_tdx.hpp"

using tdx_test::fatal_stop;
using tdx_test::fresh_platform;

// ---- Stand-ins for the EFI table lookups and SEV-SNP validation -------------

namespace {

struct efi_answers {
    int loader_kind = efi_loader_64bit;
    bool config_table_found = true;
    u64 table = 0;  // what the GUID lookup finds
    u64 guid_low = 0, guid_high = 0;
    bool snp_active = false;
    std::vector<std::pair<u64, u64>> made_private;
} efi;

}  // namespace

int efi_loader_kind(const boot_parameter_block *) { return efi.loader_kind; }
int efi_config_table_addr(const boot_parameter_block *, u64 *table, u32 *count) {
    if (!efi.config_table_found) return -22;
    *table = 0x7000;
    *count = 3;
    return 0;
}
u64 efi_vendor_table_by_guid(const boot_parameter_block *, u64 table, u32 count, u64 low, u64 high) {
    EXPECT_EQ(table, 0x7000u);
    EXPECT_EQ(count, 3u);
    efi.guid_low = low;
    efi.guid_high = high;
    return efi.table;
}
bool snp_active_for_accept() { return efi.snp_active; }
void snp_range_make_private(u64 start, u64 end) { efi.made_private.push_back({start, end}); }

namespace {

// The RCX of every TDCALL leaf 6: page address | level.
std::vector<u64> accepted_pages() {
    std::vector<u64> pages;
    for (const auto &call : fake::fake_tdx.log) {
        EXPECT_EQ(call.leaf, 6u);
        pages.push_back(call.in.rcx);
    }
    return pages;
}

// The module refuses the pages whose RCX (address | level) is listed.
void refuse(std::vector<u64> refused) {
    fake::fake_tdx.answer = [refused](u64, tdx_call_record &r) {
        for (u64 rcx : refused)
            if (rcx == r.rcx) return u64{0xC000'0B0B'0000'0000};
        return u64{0};
    };
}

TEST(TdxPageAccept, LargestPageFirstFallingBackOnRefusal) {
    struct Case {
        const char *name;
        u64 start, end;
        std::vector<u64> refused;
        bool result;
        std::vector<u64> tdcalls;
    };
    const Case cases[] = {
        {"1 GiB then 2 MiB", 0x4000'0000, 0x8020'0000, {}, true, {0x4000'0002, 0x8000'0001}},
        {"2 MiB then 4 KiB", 0x20'0000, 0x40'2000, {}, true, {0x20'0001, 0x40'0000, 0x40'1000}},
        {"less than a page", 0x1000, 0x1800, {}, false, {}},
        {"a page, then less than one", 0x1000, 0x2800, {}, false, {0x1000}},
        {"start not page-aligned", 0x1800, 0x3000, {}, false, {}},
        {"empty range", 0x2000, 0x2000, {}, true, {}},
        {"end below start", 0x3000, 0x2000, {}, true, {}},
        {"every size refused", 0x4000'0000, 0x8000'0000, {0x4000'0002, 0x4000'0001, 0x4000'0000}, false,
         {0x4000'0002, 0x4000'0001, 0x4000'0000}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fresh_platform(true);
        refuse(c.refused);
        EXPECT_EQ(tdx_page_accept_range(c.start, c.end), c.result);
        EXPECT_EQ(accepted_pages(), c.tdcalls);
    }
}

TEST(TdxPageAccept, ARefused1GiBPageFallsBackAndLaterPiecesTry1GiBAgain) {
    fresh_platform(true);
    refuse({0x4000'0002});
    EXPECT_TRUE(tdx_page_accept_range(0x4000'0000, 0x8000'1000 + 0x3FFF'F000));
    const auto pages = accepted_pages();
    // Refused 1 GiB, then 512 pages of 2 MiB, then the next 1 GiB whole.
    ASSERT_EQ(pages.size(), 514u);
    EXPECT_EQ(pages[0], 0x4000'0002u);
    EXPECT_EQ(pages[1], 0x4000'0001u);
    EXPECT_EQ(pages[2], 0x4020'0001u);
    EXPECT_EQ(pages[512], 0x7FE0'0001u);
    EXPECT_EQ(pages[513], 0x8000'0002u);
}

TEST(TdxPageAccept, ARefused2MiBPageFallsBackTo4KiB) {
    fresh_platform(true);
    refuse({0x20'0001});
    EXPECT_TRUE(tdx_page_accept_range(0x20'0000, 0x20'2000));
    EXPECT_EQ(accepted_pages(), (std::vector<u64>{0x20'0000, 0x20'1000}));
    fresh_platform(true);
    refuse({0x20'0001});
    EXPECT_TRUE(tdx_page_accept_range(0x20'0000, 0x40'0000 + 0x20'0000));
    const auto pages = accepted_pages();
    ASSERT_EQ(pages.size(), 1u + 512u + 1u);
    EXPECT_EQ(pages[1], 0x20'0000u);
    EXPECT_EQ(pages[512], 0x3F'F000u);
    EXPECT_EQ(pages[513], 0x40'0001u);
}

TEST(AcceptMemoryRange, ByPlatform) {
    struct Case {
        const char *name;
        bool tdx, snp;
        std::vector<u64> refused;
        const char *fatal;  // nullptr: returns
        std::vector<u64> tdcalls;
        std::vector<std::pair<u64, u64>> made_private;
    };
    const Case cases[] = {
        {"TDX", true, true, {}, nullptr, {0x20'0001, 0x40'0001}, {}},
        {"TDX refuses", true, false, {0x40'0001, 0x40'0000}, "TDX: Failed to accept memory",
         {0x20'0001, 0x40'0001, 0x40'0000}, {}},
        {"SEV-SNP", false, true, {}, nullptr, {}, {{0x20'0000, 0x60'0000}}},
        {"neither", false, false, {}, "Cannot accept memory: unknown platform\n", {}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fresh_platform(c.tdx);
        refuse(c.refused);
        efi = {};
        efi.snp_active = c.snp;
        std::string fatal;
        try {
            accept_memory_range(0x20'0000, 0x60'0000);
        } catch (const fatal_stop &stop) {
            fatal = stop.message;
        }
        EXPECT_EQ(fatal, c.fatal ? c.fatal : "");
        EXPECT_EQ(accepted_pages(), c.tdcalls);
        EXPECT_EQ(efi.made_private, c.made_private);
    }
}

TEST(AcceptMemoryRange, ProbesThePlatformOnce) {
    fresh_platform(true);
    accept_memory_range(0x20'0000, 0x40'0000);
    fake::fake_cpu.set_cpuid(0x21, 0, {});  // a second probe would now see no TDX
    accept_memory_range(0x40'0000, 0x60'0000);
    EXPECT_EQ(fake::fake_cpu.count(fake::cpu_op::cpuid), 1);
    EXPECT_EQ(accepted_pages(), (std::vector<u64>{0x20'0001, 0x40'0001}));
}

TEST(FatalFormatted, DropsOnlyTheFinalLineFeed) {
    const std::string long_text(1100, 'x');
    struct Case {
        const char *name;
        std::string format;
        std::string message;
    };
    const Case cases[] = {
        {"final line feed", "TDX: Failed to accept memory\n", "TDX: Failed to accept memory"},
        {"inner line feed kept", "a\nb", "a\nb"},
        {"empty", "", ""},
        {"cut at the buffer", long_text + "\n", std::string(1023, 'x')},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        try {
            fatal_formatted(c.format.c_str());
            ADD_FAILURE() << "returned";
        } catch (const fatal_stop &stop) {
            EXPECT_EQ(stop.message, c.message);
        }
    }
}

TEST(UnacceptedTableFind, FollowsTheBlocksEfiInformation) {
    alignas(8) u8 table_bytes[0x20] = {};
    unaccepted_memory_table &table = *reinterpret_cast<unaccepted_memory_table *>(table_bytes);
    const u64 table_address = reinterpret_cast<uptr>(table_bytes);
    struct Case {
        const char *name;
        int loader_kind;
        bool config_table_found;
        bool table_found;
        u32 version;
        bool result;
        const char *warning;
        const char *fatal;
        u32 unit = 0x1000;
    };
    const Case cases[] = {
        {"version 1", efi_loader_64bit, true, true, 1, true, nullptr, nullptr},
        {"32-bit firmware", efi_loader_32bit, true, true, 1, true, nullptr, nullptr},
        {"not booted from EFI", efi_loader_none, true, true, 1, false, nullptr, nullptr},
        {"no config table", efi_loader_64bit, false, true, 1, false, "EFI config table not found.", nullptr},
        {"no such table", efi_loader_64bit, true, false, 1, false, nullptr, nullptr},
        {"other version", efi_loader_64bit, true, true, 2, false, nullptr,
         "Unknown version of unaccepted memory table\n"},
        {"no unit size", efi_loader_64bit, true, true, 1, false, nullptr,
         "Unaccepted memory table has no unit size\n", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fresh_platform(false);
        efi = {};
        efi.loader_kind = c.loader_kind;
        efi.config_table_found = c.config_table_found;
        efi.table = c.table_found ? table_address : 0;
        table.format_version = c.version;
        table.bytes_per_bit = c.unit;
        active_unaccepted_table = 0;
        boot_parameter_block block{};
        active_boot_block = reinterpret_cast<uptr>(&block);
        std::string fatal;
        bool result = false;
        try {
            result = unaccepted_table_find();
        } catch (const fatal_stop &stop) {
            fatal = stop.message;
        }
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(fatal, c.fatal ? c.fatal : "");
        EXPECT_EQ(tdx_test::warnings, c.warning ? std::vector<std::string>{c.warning} : std::vector<std::string>{});
        EXPECT_EQ(active_unaccepted_table, c.result ? table_address : 0);
        if (c.table_found && c.config_table_found && c.loader_kind != efi_loader_none) {
            EXPECT_EQ(efi.guid_low, 0x44F9'105C'D5D1'DE3Cu);
            EXPECT_EQ(efi.guid_high, 0x3100'1298'EFBC'A99Eu);
        }
    }
    active_unaccepted_table = 0;
}

// A table of 16 units based at 4 GiB.
struct bitmap_fixture {
    alignas(8) u8 bytes[0x18 + 2] = {};
    unaccepted_memory_table &table() { return *reinterpret_cast<unaccepted_memory_table *>(bytes); }
    bitmap_fixture(u32 unit, u64 base, u16 bits) {
        table().format_version = 1;
        table().bytes_per_bit = unit;
        table().base_address = base;
        table().bitmap_bytes = 2;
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
        fresh_platform(true);
        bitmap_fixture fixture(c.unit, c.base, c.bits);
        active_unaccepted_table = reinterpret_cast<uptr>(fixture.bytes);
        unaccepted_accept_range(c.start, c.size);
        EXPECT_EQ(accepted_pages(), c.tdcalls);
        EXPECT_EQ(fixture.bits(), c.bits_after);
    }
    active_unaccepted_table = 0;
}

TEST(UnacceptedAcceptRange, WithoutATableAcceptsNothing) {
    fresh_platform(true);
    active_unaccepted_table = 0;
    unaccepted_accept_range(0x1'0000'0000, 0x4400'0000);
    EXPECT_TRUE(fake::fake_tdx.log.empty());
}

}  // namespace
