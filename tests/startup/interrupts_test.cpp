/*
 * Checks early exception handling against the fake CPU: the gate table that two start-up stages
 * fill, the NMI counter, and the page-fault handler that maps memory on demand. The gate tests
 * call a stage loader and then read back the table, its descriptor and the logged `lidt`
 * operations. The page-fault tests share a fixture that builds an empty top-level table from a
 * private pool and points CR3 at it, so a test can set CR2, call the handler and walk the
 * resulting tables. These globals outlive a test, so each fixture run sets them up afresh, and a
 * stop shows up as a thrown `cpu_halted`.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "coco/ghcb_page.hpp"
#include "coco/sev_boot.hpp"
#include "coco/sev_status.hpp"
#include "extract/cpu_flags.hpp"
#include "extract/serial.hpp"
#include "startup/ident_map.hpp"
#include "startup/interrupts.hpp"
#include "startup/paging_levels.hpp"
#include "tests/fakes/fake_cpu.hpp"
#include "tests/fakes/fake_ports.hpp"
#include "tests/coco/sev_guest_state.hpp"

namespace {

// Joins the split handler address: bits 0-15, 16-31 and 32-63. Each part is widened to 64 bits
// before its shift, so low 0x5678, middle 0x1234 and high 1 give 0x1'1234'5678.
u64 handler_of(const gate_descriptor& g) {
    return u64{g.handler_low} | u64{g.handler_middle} << 16 | u64{g.handler_high} << 32;
}

TEST(BootGateTable, SecondStageFillsNmiPageFaultAndVc) {
    struct Case {
        const char* name;
        u64 sev_status;
        // Zero means the gate carries no handler address; the shared checks below still expect its
        // selector and kind to be filled in.
        u64 vc_handler;
    };
    const Case cases[] = {
        {"no SEV-ES: present gate without handler", 0, 0},
        {"SEV-ES", 0x3, reinterpret_cast<u64>(&vc_entry_stub_second)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake::fake_cpu.reset();
        // The previous case leaves gate 14 filled, which would fail the check that the first stage
        // leaves it alone.
        std::memset(boot_gate_table, 0, sizeof boot_gate_table);
        sev_status_copy = c.sev_status;
        load_first_stage_idt();
        EXPECT_EQ(handler_of(boot_gate_table[29]), reinterpret_cast<u64>(&vc_entry_stub_first));
        EXPECT_EQ(boot_gate_table[14].gate_kind, 0) << "first stage serves #VC only";
        load_second_stage_idt();

        EXPECT_EQ(handler_of(boot_gate_table[14]), reinterpret_cast<u64>(&page_fault_entry_stub));
        EXPECT_EQ(handler_of(boot_gate_table[2]), reinterpret_cast<u64>(&nmi_entry_stub));
        // The first stage has already put its own stub in gate 29, so this also proves that the
        // second stage replaces it, even when the replacement is zero.
        EXPECT_EQ(handler_of(boot_gate_table[29]), c.vc_handler);
        for (u32 v : {2u, 14u, 29u}) {
            EXPECT_EQ(boot_gate_table[v].code_selector, 0x10);
            // 0x8F is a present, ring-0, 64-bit trap gate.
            EXPECT_EQ(boot_gate_table[v].gate_kind, 0x8F);
            EXPECT_EQ(boot_gate_table[v].interrupt_stack, 0);
            EXPECT_EQ(boot_gate_table[v].reserved, 0u);
        }
        EXPECT_EQ(boot_gate_table[3].gate_kind, 0);
        // The limit is the table's size less one: 32 gates of 16 bytes make 512, hence 0x1FF.
        EXPECT_EQ(boot_gate_table_descriptor.limit, 0x1FF);
        EXPECT_EQ(boot_gate_table_descriptor.base, reinterpret_cast<u64>(&boot_gate_table[0]));
        // One load per stage; the reset at the top of the loop keeps earlier cases out of the
        // count.
        EXPECT_EQ(fake::fake_cpu.count(fake::cpu_op::lidt), 2);
    }
    sev_status_copy = 0;
}

TEST(BootGateTable, TeardownLoadsEmptyTable) {
    fake::fake_cpu.reset();
    load_second_stage_idt();
    teardown_boot_exceptions();
    EXPECT_EQ(boot_gate_table_descriptor.limit, 0);
    EXPECT_EQ(boot_gate_table_descriptor.base, 0u);
    // Loading the empty table has to be the last logged CPU operation, as no gate can serve an
    // exception after it.
    EXPECT_EQ(fake::fake_cpu.log.back().op, fake::cpu_op::lidt);
}

TEST(BootGateTable, NmisAreCounted) {
    early_nmi_count = 0;
    exception_frame frame{};
    for (int i = 0; i < 3; ++i) count_early_nmi(&frame, 0);
    EXPECT_EQ(early_nmi_count, 3u);
}

class PageFault : public ::testing::Test {
protected:
    void SetUp() override {
        fake::fake_cpu.reset();
        reset_sev_guest_state();
        paging_5level_enabled = 0;
        // Four-level paging: the top index starts at bit 39 and the P4D level is folded into a
        // single entry, which is the layout `pmd_entry` walks.
        top_level_index_shift = 39;
        p4d_entry_count = 1;
        encryption_mask = 0;
        pool = static_cast<u8*>(std::aligned_alloc(0x1000, 0x20000));
        std::memset(pool, 0, 0x20000);
        // Base, size and bytes used; the 0x20000 bytes allow for 32 table pages.
        boot_pgt_pool = {reinterpret_cast<u64>(pool), 0x20000, 0};
        boot_map_params = {};
        boot_map_params.alloc_page = pgt_pool_alloc_page;
        boot_map_params.context = &boot_pgt_pool;
        // Present, writable, accessed, dirty, large page and global. Tests compare whole entries
        // with this value, so a change here must be made there too.
        boot_map_params.leaf_flags = 0x1E3;
        top_level_table = pgt_pool_alloc_page(&boot_pgt_pool);
        // The handler maps only into tables the processor is using, so CR3 has to name this table
        // or each fault would end in a halt.
        fake::fake_cpu.cr[3] = top_level_table;
    }
    void TearDown() override {
        serial_port_base = 0;
        std::free(pool);
        reset_sev_guest_state();
    }
    // Walks the tables by hand, nine index bits a level, and returns the raw 2 MiB-level entry, or
    // 0 where an upper level is absent. For 0x1220'0000 the indexes are 0, 0 and 0x91. An upper
    // entry is followed as a table, so this does not suit a map with 1 GiB leaves.
    u64 pmd_entry(u64 a) {
        // The address field spans bits 12 to 51, so an encryption mask at bit 51 would survive the
        // first mask and must be stripped separately.
        auto at = [](u64 x) { return reinterpret_cast<u64*>(x & 0x000F'FFFF'FFFF'F000 & ~encryption_mask); };
        const u64 top = at(top_level_table)[(a >> 39) & 511];
        if (!top) return 0;
        const u64 pud = at(top)[(a >> 30) & 511];
        return pud ? at(pud)[(a >> 21) & 511] : 0;
    }
    u8* pool = nullptr;
};

// The teardown hands the GHCB page back to the guest, encrypted again and
// out of the map, so that nothing after it reaches the hypervisor through it.
TEST_F(PageFault, TeardownReleasesTheGhcbPage) {
    const u64 page = reinterpret_cast<u64>(&boot_ghcb_page);
    sev_status_copy = 0x3;  // SEV-ES
    encryption_mask = u64{1} << 51;
    physical_address_mask &= ~encryption_mask;  // as the SEV start-up leaves it
    boot_map_params.leaf_flags = encryption_mask | 0x1E3;
    ASSERT_EQ(kernel_ident_mapping_init(&boot_map_params, top_level_table, page, page + 0x1000), 0);
    ASSERT_EQ(page_clear_encryption(page), 0);  // as the GHCB set-up leaves it
    active_ghcb = page;
    cpu_feature_state = {};
    // Leaf 0 gives 1 as the highest leaf, which makes the RDRAND bit in leaf 1 valid to read.
    fake::fake_cpu.set_cpuid(0, 0, {1, 0, 0, 0});
    fake::fake_cpu.set_cpuid(1, 0, {0, 0, 1u << 30, 0});  // RDRAND, which the kernel proper needs
    load_second_stage_idt();
    teardown_boot_exceptions();
    EXPECT_EQ(active_ghcb, 0u);
    auto at = [](u64 x) { return reinterpret_cast<u64*>(x & 0x000F'FFFF'FFFF'F000 & ~encryption_mask); };
    // The entry for the page's 2 MiB region is followed as a table here, because the page's own
    // flags differ from those of its neighbours.
    const u64 pte = at(pmd_entry(page))[(page >> 12) & 511];
    EXPECT_EQ(pte & 1, 0u) << "out of the map";
    EXPECT_NE(pte & encryption_mask, 0u) << "encrypted again";
    EXPECT_EQ(boot_gate_table_descriptor.limit, 0);
    EXPECT_EQ(fake::fake_cpu.log.back().op, fake::cpu_op::lidt);
    cpu_feature_state = {};
}

TEST_F(PageFault, NotPresentReadMapsItsRegionAndResumes) {
    auto& out = fake::capture_console();
    fake::fake_cpu.cr[2] = 0x1234'5678;
    exception_frame frame{};
    frame.rip = 0x1000;
    handle_boot_page_fault(&frame, 0);
    // The fault address is rounded down to 2 MiB: 0x1234'5678 lies in 0x1220'0000 to 0x1240'0000.
    // The next two checks show that neither neighbour was mapped.
    EXPECT_EQ(pmd_entry(0x1220'0000), 0x1220'0000u | 0x1E3);
    EXPECT_EQ(pmd_entry(0x1240'0000), 0u);
    EXPECT_EQ(pmd_entry(0x1200'0000), 0u);
    EXPECT_EQ(out, "");
}

TEST_F(PageFault, UnservableFaultsReportAndStop) {
    struct Case {
        const char* name;
        u64 error_code;
        bool in_ghcb;
        u64 address;
        bool map_live;
        // Null where only the headline is checked, not the full text.
        const char* expected;
    };
    const u64 head = reinterpret_cast<u64>(&boot_entry_32[0]);
    // Error code bits are 0 for a present page, 1 for a write, 2 for user mode and 3 for a
    // reserved bit. The topmost region is refused although its code is 0: its end,
    // 0xFFFF'FFFF'FFE0'0000 + 0x20'0000, wraps to 0.
    const Case cases[] = {
        {"write to a read-only page", 0x03, false, 0x1234'5678, true,
         "Unexpected page-fault:\r\nError Code: 0000000000000003\r\nCR2: 0x0000000012345678\r\n"
         "RIP relative to _head: 0x0000000000000abc\r\n\r\n\r\nStopping.\r\n\r\n\r\n -- System halted"},
        {"reserved bit", 0x08, false, 0x1000, true, nullptr},
        {"user-mode access", 0x04, false, 0x1000, true, nullptr},
        {"GHCB page", 0x02, true, 0x7F8, true, nullptr},  // an offset into it
        {"topmost 2 MiB", 0x00, false, 0xFFFF'FFFF'FFF0'0000, true, nullptr},
        // Mapping into tables the processor does not use would bring the
        // same fault back forever.
        {"boot map not yet live", 0x00, false, 0x4000'0000, false,
         "Unexpected page-fault:\r\nError Code: 0000000000000000\r\nCR2: 0x0000000040000000\r\n"
         "RIP relative to _head: 0x0000000000000abc\r\n\r\n\r\nStopping.\r\n\r\n\r\n -- System halted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto& out = fake::capture_console();
        fake::fake_cpu.cr[2] = c.in_ghcb ? reinterpret_cast<u64>(&boot_ghcb_page) + c.address : c.address;
        // 0x18 sets the two cache-control bits of CR3, which must not make the live table look
        // like another one. Adding 0x1000 names a different page altogether.
        fake::fake_cpu.cr[3] = c.map_live ? top_level_table | 0x18 : top_level_table + 0x1000;
        exception_frame frame{};
        frame.rip = head + 0xABC;
        const u64 used = boot_pgt_pool.used;
        EXPECT_THROW(handle_boot_page_fault(&frame, c.error_code), fake::cpu_halted);
        // New tables would come out of the pool, so an unchanged fill level shows that none were
        // built.
        EXPECT_EQ(boot_pgt_pool.used, used) << "nothing mapped";
        if (c.expected) {
            EXPECT_EQ(out, c.expected);
        }
        EXPECT_NE(out.find(c.in_ghcb ? "Page-fault on GHCB page:" : "Unexpected page-fault:"), std::string::npos);
    }
}

TEST_F(PageFault, PoolRunningDryIsFatal) {
    auto& out = fake::capture_console();
    // The top-level table is the only page handed out so far, so this mapping needs a lower table
    // and its first allocation fails.
    boot_pgt_pool.size = boot_pgt_pool.used;
    fake::fake_cpu.cr[2] = 0x4000'0000;
    exception_frame frame{};
    EXPECT_THROW(handle_boot_page_fault(&frame, 0), fake::cpu_halted);
    EXPECT_NE(out.find("Error: kernel_ident_mapping_init() failed"), std::string::npos);
}

}  // namespace
