#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "coco/sev_boot.hpp"
#include "coco/sev_status.hpp"
#include "image/boot_block.hpp"
#include "startup/ident_map.hpp"
#include "startup/paging_levels.hpp"
#include "tests/fakes/fake_cpu.hpp"
#include "coco/ghcb_msr.hpp"
#include "tests/coco/sev_guest_state.hpp"
#include "tests/fakes/fake_sev.hpp"

namespace {

constexpr u64 area_bytes = 0x2'1000;  // the page-table area and the page after it

u64* table(u64 address) { return reinterpret_cast<u64*>(address); }
u64 target(u64 entry) { return entry & 0x000F'FFFF'FFFF'F000 & ~encryption_mask; }

// The tables an address goes through in a 4-level map, 0 where one is missing.
struct walk {
    u64 top_entry = 0, pud_entry = 0, pmd_entry = 0, pte = 0;
};
walk walk_4level(u64 top, u64 a) {
    walk w;
    w.top_entry = table(top)[(a >> 39) & 511];
    if (!(w.top_entry & 1)) return w;
    w.pud_entry = table(target(w.top_entry))[(a >> 30) & 511];
    if (!(w.pud_entry & 1)) return w;
    w.pmd_entry = table(target(w.pud_entry))[(a >> 21) & 511];
    if ((w.pmd_entry & 1) && !(w.pmd_entry & 0x80)) w.pte = table(target(w.pmd_entry))[(a >> 12) & 511];
    return w;
}

class IdentMap : public ::testing::Test {
protected:
    void SetUp() override {
        fake::fake_cpu.reset();
        fake::fake_sev.reset();
        reset_sev_guest_state();
        area = static_cast<u8*>(std::aligned_alloc(0x1000, area_bytes));
        std::memset(area, 0xA5, area_bytes);
        paging_5level_enabled = 0;
        top_level_table_shift(39, 1);
    }
    void TearDown() override {
        std::free(area);
        reset_sev_guest_state();
    }

    // An SEV-SNP guest at VMPL0 with the memory-encryption bit at 51, as the
    // SEV start-up leaves it; `refused` are SEV_STATUS bits the image cannot
    // run with. Its GHCB protocol is the first, which can only end a guest
    // that has such bits.
    static void snp_guest(u64 refused = 0) {
        sev_status_copy = 0x7 | refused;
        encryption_mask = u64{1} << 51;
        physical_address_mask &= ~encryption_mask;
        ghcb_protocol_version = 1;
        snp_touch_after_validate = 0;
        fake::fake_cpu.msrs[ghcb_msr_number] = 0;
        fake::fake_cpu.msrs[sev_status_msr_number] = sev_status_copy;
        // The check that the new map encrypts draws a random value.
        fake::fake_cpu.rdrand_succeeds = std::vector<bool>(8, true);
    }

    // The new map was handed to the check that it encrypts, which loads it
    // and then the old one again, before the set-up loads it for good.
    static bool checked_before_the_switch(u64 top) {
        std::vector<u64> loaded;
        for (const auto& e : fake::fake_cpu.log)
            if (e.op == fake::cpu_op::write_cr && e.a == 3) loaded.push_back(e.b);
        return loaded.size() >= 3 && loaded[loaded.size() - 3] == top && loaded.back() == top &&
               loaded[loaded.size() - 2] != top;
    }

    void top_level_table_shift(u32 shift, u32 count) {
        top_level_index_shift = shift;
        p4d_entry_count = count;
    }

    // A pool over the area's pages and an empty top-level table, as the
    // set-up leaves them when it starts a new map.
    void start_map(u64 pool_pages) {
        std::memset(area, 0, pool_pages * 0x1000);
        boot_pgt_pool = {base(), pool_pages * 0x1000, 0};
        boot_map_params = {};
        boot_map_params.alloc_page = pgt_pool_alloc_page;
        boot_map_params.context = &boot_pgt_pool;
        boot_map_params.leaf_flags = encryption_mask | 0x1E3;
        top_level_table = pgt_pool_alloc_page(&boot_pgt_pool);
    }

    // The six pages the 32-bit entry builds: 4 GiB in 2 MiB pages.
    void build_entry_tables() {
        std::memset(area, 0, 6 * 0x1000);
        table(base())[0] = (base() + 0x1000) | 0x007;
        for (u64 i = 0; i < 4; ++i) table(base() + 0x1000)[i] = (base() + 0x2000 + i * 0x1000) | 0x007;
        for (u64 i = 0; i < 2048; ++i) table(base() + 0x2000)[i] = (i << 21) | 0x183;
    }

    u64 base() const { return reinterpret_cast<u64>(area); }
    u8* area = nullptr;
};

TEST_F(IdentMap, MapsWhole2MiBRegionsWithLeafAndTableFlags) {
    start_map(32);
    ASSERT_EQ(kernel_ident_mapping_init(&boot_map_params, top_level_table, 0x1000, 0x2000), 0);
    const walk w = walk_4level(top_level_table, 0x1000);
    EXPECT_EQ(w.top_entry & 0xFFF0'0000'0000'0FFF, (u64{1} << 58) | 0x63);
    EXPECT_EQ(w.pud_entry & 0xFFF, 0x63u);
    EXPECT_EQ(w.pmd_entry, 0x1E3u);
    EXPECT_EQ(table(target(w.pud_entry))[1], 0u) << "only [0, 2 MiB) is mapped";
    EXPECT_EQ(boot_pgt_pool.used, 3u * 0x1000);
}

TEST_F(IdentMap, RangeOfTheEntryTablesTakesNoPageAndChangesNothing) {
    build_entry_tables();
    std::vector<u8> before(area, area + 6 * 0x1000);
    boot_pgt_pool = {base() + 0x6000, 0x1A000, 0};
    boot_map_params = {};
    boot_map_params.alloc_page = pgt_pool_alloc_page;
    boot_map_params.context = &boot_pgt_pool;
    boot_map_params.leaf_flags = 0x1E3;
    ASSERT_EQ(kernel_ident_mapping_init(&boot_map_params, base(), 0x100'0000, 0x4400'0000), 0);
    EXPECT_EQ(boot_pgt_pool.used, 0u);
    EXPECT_EQ(std::memcmp(before.data(), area, before.size()), 0);
}

TEST_F(IdentMap, ExhaustedPoolGivesMinus12) {
    start_map(32);
    // Top, one PUD and one PMD per GiB: the 30th GiB takes the last page.
    for (u64 gib = 1; gib <= 30; ++gib) {
        ASSERT_EQ(kernel_ident_mapping_init(&boot_map_params, top_level_table, gib << 30, (gib << 30) + 0x1000), 0)
            << gib;
    }
    EXPECT_EQ(boot_pgt_pool.used, 32u * 0x1000);
    EXPECT_EQ(kernel_ident_mapping_init(&boot_map_params, top_level_table, u64{31} << 30, (u64{31} << 30) + 1), -12);
    EXPECT_EQ(pgt_pool_alloc_page(&boot_pgt_pool), 0u);
}

TEST_F(IdentMap, SecondTopLevelEntryGetsNewTablesInFourLevels) {
    start_map(32);
    ASSERT_EQ(kernel_ident_mapping_init(&boot_map_params, top_level_table, 0x80'0000'0000, 0x80'0020'0000), 0);
    const u64 top1 = table(top_level_table)[1];
    EXPECT_EQ(top1 & ((u64{1} << 58) | 0xFFF), (u64{1} << 58) | 0x63);
    EXPECT_EQ(walk_4level(top_level_table, 0x80'0000'0000).pmd_entry, 0x80'0000'0000u | 0x1E3);
    EXPECT_EQ(table(top_level_table)[0], 0u);
    EXPECT_EQ(boot_pgt_pool.used, 3u * 0x1000);
}

TEST_F(IdentMap, FiveLevelsGoThroughAP4dTable) {
    paging_5level_enabled = 1;
    top_level_table_shift(48, 512);
    start_map(32);
    const u64 a = (u64{1} << 48) + (u64{3} << 39);
    ASSERT_EQ(kernel_ident_mapping_init(&boot_map_params, top_level_table, a, a + 0x1000), 0);
    const u64 top1 = table(top_level_table)[1];
    ASSERT_EQ(top1 & ((u64{1} << 58) | 1), (u64{1} << 58) | 1);
    const u64 p4d3 = table(target(top1))[3];
    EXPECT_EQ(p4d3 & ((u64{1} << 58) | 0xFFF), (u64{1} << 58) | 0x63);
    const u64 pud = table(target(p4d3))[0];
    EXPECT_EQ(table(target(pud))[0], a | 0x1E3);
    EXPECT_EQ(boot_pgt_pool.used, 4u * 0x1000);
}

TEST_F(IdentMap, ChangingOnePageSplitsItsLeaf) {
    start_map(32);
    // Map the area's own 2 MiB region, then change one page of it.
    const u64 page = base() + 0x1F000;
    ASSERT_EQ(kernel_ident_mapping_init(&boot_map_params, top_level_table, page, page + 1), 0);
    const u64 used = boot_pgt_pool.used;
    ASSERT_EQ(page_clear_present(page), 0);
    EXPECT_EQ(boot_pgt_pool.used, used + 0x1000);
    const u64 region = page & ~u64{0x1F'FFFF};
    const walk w = walk_4level(top_level_table, page);
    EXPECT_EQ(w.pmd_entry & 0xFFF, 0x63u);
    const u64* pt = table(target(w.pmd_entry));
    for (u64 i = 0; i < 512; ++i) {
        const u64 expected = (region + i * 0x1000) | 0x163;
        if (region + i * 0x1000 == page) {
            EXPECT_EQ(pt[i], expected & ~u64{1});
        } else {
            ASSERT_EQ(pt[i], expected) << i;
        }
    }
    EXPECT_GE(fake::fake_cpu.count(fake::cpu_op::write_cr), 1);
}

// On an SEV-SNP guest the hypervisor learns of each page-state change
// through a request that it sees with the page's entry as it stands then.
TEST_F(IdentMap, EncryptionChangesFlushAndInformInOrder) {
    snp_guest();
    start_map(32);
    const u64 page = base() + 0x1E000;
    ASSERT_EQ(kernel_ident_mapping_init(&boot_map_params, top_level_table, page, page + 1), 0);
    // Split first so the entry can be watched.
    ASSERT_EQ(change_page_entry_bits(page, 0, 0), 0);
    u64* const watched = &table(target(walk_4level(top_level_table, page).pmd_entry))[(page >> 12) & 511];
    const u64 with_bit = *watched;
    ASSERT_NE(with_bit & encryption_mask, 0u);

    struct told {
        u64 page;
        u64 entry_then;
        int flushes_then;
    };
    std::vector<told> requests;
    fake::fake_sev.msr_reply = [&](u64 request, u64 honest) {
        if ((request & ghcb_code_mask) == ghcb_page_state_request)
            requests.push_back({request & ~u64{0xFFF} & ((u64{1} << 52) - 1), *watched,
                                fake::fake_cpu.count(fake::cpu_op::flush_page)});
        return honest;
    };

    const int flushes = fake::fake_cpu.count(fake::cpu_op::flush_page);
    ASSERT_EQ(page_clear_encryption(page), 0);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].page, page);
    EXPECT_EQ(requests[0].flushes_then, flushes + 1) << "flushed first";
    EXPECT_EQ(requests[0].entry_then, with_bit) << "told before the entry changes";
    EXPECT_EQ(*watched, with_bit & ~encryption_mask);
    EXPECT_EQ(fake::fake_sev.state(page), fake::page_state::shared);
    ASSERT_EQ(fake::fake_sev.pvalidated.size(), 1u);
    EXPECT_FALSE(fake::fake_sev.pvalidated[0].validate);

    requests.clear();
    ASSERT_EQ(page_set_encryption(page), 0);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].page, page);
    EXPECT_EQ(requests[0].flushes_then, flushes + 2) << "flushed first";
    EXPECT_EQ(requests[0].entry_then, with_bit) << "told after the entry changes";
    EXPECT_EQ(fake::fake_sev.state(page), fake::page_state::private_validated);
    EXPECT_TRUE(fake::fake_sev.terminations.empty());
}

TEST_F(IdentMap, SetUpChoosesThePoolByTheActiveTables) {
    struct Case {
        const char* name;
        bool entry_tables_active;
        u64 pool_offset;
        u64 pool_size;
    };
    constexpr Case cases[] = {
        {"32-bit entry's tables kept", true, 0x6000, 0x1A000},
        {"loader's tables replaced", false, 0, 0x20000},
    };
    alignas(4096) static boot_parameter_block block;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake::fake_cpu.reset();
        fake::fake_sev.reset();
        // An SEV-SNP guest with a feature the image refuses: the set-up's
        // last step ends it, after the map is live.
        snp_guest(0x8);
        std::memset(area, 0xA5, area_bytes);
        std::memset(&block, 0, sizeof block);
        std::vector<u64> loader_top(512, 0);
        if (c.entry_tables_active) {
            build_entry_tables();
            fake::fake_cpu.cr[3] = base() | 0x18;  // low bits are not part of the address
        } else {
            fake::fake_cpu.cr[3] = reinterpret_cast<u64>(loader_top.data()) & ~u64{0xFFF};
        }
        const running_image_extent image{base(), base() + area_bytes, base()};
        EXPECT_THROW(setup_identity_map(&block, image), fake::cpu_halted);

        EXPECT_EQ(boot_pgt_pool.base, base() + c.pool_offset);
        EXPECT_EQ(boot_pgt_pool.size, c.pool_size);
        EXPECT_EQ(top_level_table, c.entry_tables_active ? base() : base() + c.pool_offset);
        EXPECT_EQ(fake::fake_cpu.cr[3], top_level_table);
        EXPECT_EQ(active_boot_block, reinterpret_cast<u64>(&block));
        for (u64 a : {base(), reinterpret_cast<u64>(&block), u64{0}}) {
            EXPECT_EQ(walk_4level(top_level_table, a).pmd_entry & 0x81, 0x81u) << std::hex << a;
        }
        EXPECT_TRUE(checked_before_the_switch(top_level_table));
        ASSERT_EQ(fake::fake_sev.terminations.size(), 1u);
        EXPECT_EQ(fake::fake_sev.terminations[0].reason_code, 2u) << "SEV-SNP features refused";
    }
}

TEST_F(IdentMap, SetUpMapsEveryExtensionRecord) {
    alignas(4096) static boot_parameter_block block;
    std::memset(&block, 0, sizeof block);
    std::vector<u64> loader_top(1024, 0);
    fake::fake_cpu.cr[3] = (reinterpret_cast<u64>(loader_top.data()) + 0xFFF) & ~u64{0xFFF};
    // Two records in a 2 MiB region of their own, which the map would not
    // otherwise cover; the second one runs into the next region.
    struct [[gnu::packed]] record { u64 next; u32 kind; u32 bytes; u8 payload[64]; };
    std::vector<u8> far(8 << 20);
    const u64 region = (reinterpret_cast<u64>(far.data()) + (4 << 20)) & ~u64{0x1F'FFFF};
    auto& first = *reinterpret_cast<record*>(region + 0x1000);
    auto& second = *reinterpret_cast<record*>(region + 0x20'0000 - 0x20);
    second = {0, 1, 64, {}};
    first = {reinterpret_cast<u64>(&second), 1, 64, {}};
    block.boot_protocol_header.extension_chain = reinterpret_cast<u64>(&first);
    // The loader need not have mapped its records: they are read only once
    // the new map is live, when a fault on one maps it.
    bool chain_mapped_at_switch = true;
    fake::fake_cpu.on_write_cr = [&](int n, u64 value) {
        if (n == 3 && value == top_level_table) {
            chain_mapped_at_switch = walk_4level(top_level_table, reinterpret_cast<u64>(&first)).pmd_entry != 0;
        }
    };
    // The guest's refused feature ends it in the set-up's last step: after
    // the records are mapped.
    snp_guest(0x8);
    EXPECT_THROW(setup_identity_map(&block, {base(), base() + area_bytes, base()}), fake::cpu_halted);
    fake::fake_cpu.on_write_cr = nullptr;
    EXPECT_FALSE(chain_mapped_at_switch);
    for (u64 a : {reinterpret_cast<u64>(&first), reinterpret_cast<u64>(&second) + sizeof(record) - 1}) {
        EXPECT_EQ(walk_4level(top_level_table, a).pmd_entry & 0x1FF, 0x1E3u) << std::hex << a;
    }
    EXPECT_EQ(fake::fake_sev.terminations.size(), 1u);
}

}  // namespace

namespace {

std::vector<u64> freed;

TEST_F(IdentMap, FreeingHandsBackEveryTablePageTopLast) {
    start_map(32);
    ASSERT_EQ(kernel_ident_mapping_init(&boot_map_params, top_level_table, 0x1000, 0x40'0000), 0);
    ASSERT_EQ(kernel_ident_mapping_init(&boot_map_params, top_level_table, 0x80'0000'0000, 0x80'0000'1000), 0);
    ASSERT_EQ(kernel_ident_mapping_init(&boot_map_params, top_level_table, base(), base() + 1), 0);
    ASSERT_EQ(change_page_entry_bits(base(), 0, 0), 0);  // a page table under a PMD entry
    freed.clear();
    boot_map_params.free_page = [](u64 page, void*) { freed.push_back(page); };
    ident_free_page_tables(&boot_map_params, top_level_table);
    EXPECT_EQ(freed.size(), boot_pgt_pool.used / 0x1000);
    ASSERT_FALSE(freed.empty());
    EXPECT_EQ(freed.back(), top_level_table);
    std::sort(freed.begin(), freed.end());
    EXPECT_EQ(std::adjacent_find(freed.begin(), freed.end()), freed.end()) << "each page once";
}

}  // namespace
