// Finding the unaccepted-memory table from the boot block, and accepting
// memory on the platform: through the TDX module, or page by page on an
// SEV-SNP guest.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "coco/accept_memory.hpp"
#include "coco/ghcb_msr.hpp"
#include "coco/sev_probe.hpp"
#include "coco/sev_boot.hpp"
#include "coco/snp_pages.hpp"
#include "efi/firmware_call.hpp"
#include "efi/guids.hpp"
#include "efi/unaccepted_table.hpp"
#include "image/boot_block.hpp"
#include "image/display_info.hpp"
#include "startup/efi_tables.hpp"
#include "tests/coco/tdx_test_support.hpp"
#include "tests/fakes/fake_cpu.hpp"
#include "tests/fakes/fake_firmware.hpp"
#include "tests/fakes/fake_sev.hpp"
#include "tests/fakes/fake_tdx.hpp"

using tdx_test::fresh_platform;
using tdx_test::halt_text;

namespace {

// The RCX of every TDCALL leaf 6: page address | level.
std::vector<u64> accepted_pages() {
    std::vector<u64> pages;
    // Refused calls are in the log too, so the list shows attempts in order, not successes: the
    // case "every size refused" expects three entries though nothing was accepted.
    for (const auto &call : fake::fake_tdx.log) {
        EXPECT_EQ(call.leaf, 6u);
        pages.push_back(call.in.rcx);
    }
    return pages;
}

// The module refuses the pages whose RCX (address | level) is listed.
void refuse(std::vector<u64> refused) {
    // The list is captured by copy because the answer runs after refuse has returned. The match is
    // on address and level together, so refusing 0x4000'0002 still lets 0x4000'0001 through.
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
    // The low bits of each expected value give the page size: 2 for 1 GiB, 1 for 2 MiB, 0 for 4
    // KiB. In the first case 1 GiB at 0x4000'0000 leaves 0x20'0000 bytes, just one 2 MiB page. A
    // tail shorter than 4 KiB fails the range, but only after the pages before it are accepted; an
    // empty or reversed range succeeds without a call.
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
    // The end comes to 0xC000'0000, so the range is exactly two 1 GiB pages.
    EXPECT_TRUE(tdx_page_accept_range(0x4000'0000, 0x8000'1000 + 0x3FFF'F000));
    const auto pages = accepted_pages();
    // Refused 1 GiB, then 512 pages of 2 MiB, then the next 1 GiB whole.
    ASSERT_EQ(pages.size(), 514u);
    EXPECT_EQ(pages[0], 0x4000'0002u);
    EXPECT_EQ(pages[1], 0x4000'0001u);
    EXPECT_EQ(pages[2], 0x4020'0001u);
    // The last 2 MiB piece of the refused page: 0x4000'0000 + 511 * 0x20'0000 = 0x7FE0'0000, with
    // level 1 added.
    EXPECT_EQ(pages[512], 0x7FE0'0001u);
    EXPECT_EQ(pages[513], 0x8000'0002u);
}

TEST(TdxPageAccept, ARefused2MiBPageFallsBackTo4KiB) {
    fresh_platform(true);
    refuse({0x20'0001});
    // Only 8 KiB are asked for, so 2 MiB is not tried and the refusal plays no part.
    EXPECT_TRUE(tdx_page_accept_range(0x20'0000, 0x20'2000));
    EXPECT_EQ(accepted_pages(), (std::vector<u64>{0x20'0000, 0x20'1000}));
    fresh_platform(true);
    refuse({0x20'0001});
    // This range ends at 0x60'0000 and holds two 2 MiB pages. The first is refused and becomes 512
    // small ones, the last at 0x20'0000 + 511 * 0x1000 = 0x3F'F000; the second is taken whole.
    EXPECT_TRUE(tdx_page_accept_range(0x20'0000, 0x40'0000 + 0x20'0000));
    const auto pages = accepted_pages();
    ASSERT_EQ(pages.size(), 1u + 512u + 1u);
    EXPECT_EQ(pages[1], 0x20'0000u);
    EXPECT_EQ(pages[512], 0x3F'F000u);
    EXPECT_EQ(pages[513], 0x40'0001u);
}

// An SEV-SNP guest at VMPL0 whose processor needs no touch after a page is
// validated; the pages of [start, end) are still the hypervisor's.
void snp_guest(u64 start, u64 end) {
    fake::fake_sev.reset();
    // Forgets what an earlier test's probe found, so that the CPUID and MSR values set below are
    // looked at.
    snp_accept_probed = 0;
    svsm_vmpl = 0;
    svsm_ca_address = 0;
    // Makes the SEV leaf the highest extended one, so it counts as present for code that checks
    // the maximum first.
    fake::fake_cpu.set_cpuid(0x8000'0000, 0, {sev_cpuid_leaf, 0, 0, 0});
    fake::fake_cpu.set_cpuid(sev_cpuid_leaf, 0, {0x1A, sev_cpuid_no_touch_bit | 51, 0, 0});
    fake::fake_cpu.msrs[sev_status_msr_number] = 0x7;
    fake::fake_cpu.msrs[ghcb_msr_number] = 0;
    fake::fake_sev.set_state(start, end, fake::page_state::shared);
}

TEST(AcceptMemoryRange, ByPlatform) {
    struct Case {
        const char *name;
        bool tdx, snp;
        std::vector<u64> refused;
        const char *fatal;  // nullptr: returns
        std::vector<u64> tdcalls;
        usize validated;  // pages the SEV-SNP guest validated, from 0x20'0000 up
    };
    // The first case offers both platforms and expects TDCALLs and no validated page, so TDX goes
    // first. When TDX refuses 0x40'0000 at both sizes, the 2 MiB before it have already been
    // accepted. The SEV-SNP count is 0x40'0000 bytes / 0x1000 = 1024 pages.
    const Case cases[] = {
        {"TDX", true, true, {}, nullptr, {0x20'0001, 0x40'0001}, 0},
        {"TDX refuses", true, false, {0x40'0001, 0x40'0000}, "TDX: Failed to accept memory",
         {0x20'0001, 0x40'0001, 0x40'0000}, 0},
        {"SEV-SNP", false, true, {}, nullptr, {}, 1024},
        {"neither", false, false, {}, "Cannot accept memory: unknown platform\n", {}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string &console = fresh_platform(c.tdx);
        // Needed here as well as in snp_guest, which the cases without SEV-SNP skip: "neither"
        // runs right after the SEV-SNP case and must not inherit its probe result or its page log.
        fake::fake_sev.reset();
        snp_accept_probed = 0;
        // The shared pages reach one page beyond the accepted range, so that validating too far
        // would show at 0x60'0000.
        if (c.snp) snp_guest(0x20'0000, 0x60'1000);
        refuse(c.refused);
        if (c.fatal) {
            // The fake processor's halt arrives as an exception, so the calls made before it can
            // still be checked below.
            EXPECT_THROW(accept_memory_range(0x20'0000, 0x60'0000), fake::cpu_halted);
            EXPECT_EQ(console, halt_text(c.fatal));
        } else {
            accept_memory_range(0x20'0000, 0x60'0000);
            EXPECT_EQ(console, "");
        }
        EXPECT_EQ(accepted_pages(), c.tdcalls);
        ASSERT_EQ(fake::fake_sev.pvalidated.size(), c.validated);
        // Pages must come in ascending order, each once: the last index, 1023, gives 0x5F'F000,
        // whose state is read below.
        for (usize i = 0; i < c.validated; ++i) {
            ASSERT_EQ(fake::fake_sev.pvalidated[i].address, 0x20'0000 + 0x1000 * i);
            ASSERT_TRUE(fake::fake_sev.pvalidated[i].validate);
        }
        if (c.validated != 0) {
            EXPECT_EQ(fake::fake_sev.state(0x5F'F000), fake::page_state::private_validated);
            EXPECT_EQ(fake::fake_sev.state(0x60'0000), fake::page_state::shared);
        }
    }
    // Later tests would otherwise find the SEV-SNP CPUID answers and MSRs of this one.
    fake::fake_cpu.reset();
    snp_accept_probed = 0;
}

TEST(AcceptMemoryRange, ProbesThePlatformOnce) {
    fresh_platform(true);
    accept_memory_range(0x20'0000, 0x40'0000);
    fake::fake_cpu.set_cpuid(0x21, 0, {});  // a second probe would now see no TDX
    accept_memory_range(0x40'0000, 0x60'0000);
    // One CPUID for two calls: the second call relies on what the first one found, and its range
    // still goes to the TDX module.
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
    // In the last case the cut at 1023 characters already loses the line feed at index 1100, and
    // no further character may be dropped for it.
    const Case cases[] = {
        {"final line feed", "TDX: Failed to accept memory\n", "TDX: Failed to accept memory"},
        {"inner line feed kept", "a\nb", "a\nb"},
        {"empty", "", ""},
        {"cut at the buffer", long_text + "\n", std::string(1023, 'x')},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string &console = fresh_platform(false);
        // The text is itself the format string, so the cases must hold no percent sign.
        EXPECT_THROW(fatal_formatted(c.format.c_str()), fake::cpu_halted);
        EXPECT_EQ(console, halt_text(c.message));
    }
}

// The block names the firmware's system table; the table is one of its
// configuration tables, behind another vendor's.
TEST(UnacceptedTableFind, FollowsTheBlocksEfiInformation) {
    struct Case {
        const char *name;
        int loader_kind;
        bool system_table_named;
        bool table_found;
        u32 version;
        bool result;
        const char *warning;
        const char *fatal;
        u32 unit = 0x1000;
    };
    // There are three ways to fail: quietly, when the boot was not from EFI or the firmware has no
    // such table; with a warning, when the block names no system table; and by halting, when the
    // table is there but its version or unit size cannot be used.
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
        const std::string &console = fresh_platform(false);
        fake::firmware fw(c.loader_kind != efi_loader_32bit);
        const u64 other = fw.arena_alloc(0x20);
        // Installed first, so a search that did not compare GUIDs would end at this address and
        // fail the last check of the loop.
        ASSERT_EQ(efi_boot_call(efi_boot::InstallConfigurationTable, &EFI_GLOBAL_VARIABLE, other), EFI_SUCCESS);
        const u64 table_address = fw.arena_alloc(0x20);
        const unaccepted_memory_table header{c.version, c.unit, 0, 0};
        std::memcpy(reinterpret_cast<void *>(table_address), &header, sizeof header);
        if (c.table_found) {
            ASSERT_EQ(efi_boot_call(efi_boot::InstallConfigurationTable, &UNACCEPTED_BITMAP_CONFIG_GUID, table_address),
                      EFI_SUCCESS);
        }
        // Cleared for each case, so a nonzero value afterwards can only come from this call.
        active_unaccepted_table = 0;
        boot_parameter_block block{};
        // With no EFI loader the tag is 0 although the system table is still named, so the tag
        // alone has to stop the search.
        block.efi_loader_info.loader_tag = c.loader_kind == efi_loader_64bit   ? loader_tag_efi64
                                           : c.loader_kind == efi_loader_32bit ? loader_tag_efi32
                                                                               : 0;
        if (c.system_table_named) set_system_table_address(block, fw.system_table);
        // This is the address of a local of the loop body, valid only until the case ends; hence
        // the reset after the loop.
        active_boot_block = reinterpret_cast<uptr>(&block);
        // A call that halts never assigns the result, so the fatal cases compare this initial
        // false.
        bool result = false;
        if (c.fatal) {
            EXPECT_THROW(result = unaccepted_table_find(), fake::cpu_halted);
            EXPECT_EQ(console, halt_text(c.fatal));
        } else {
            result = unaccepted_table_find();
            EXPECT_EQ(console, c.warning ? tdx_test::warning_text(c.warning) : "");
        }
        EXPECT_EQ(result, c.result);
        // Where the search fails or halts, the address must stay 0 too.
        EXPECT_EQ(active_unaccepted_table, c.result ? table_address : 0);
    }
    active_unaccepted_table = 0;
    active_boot_block = 0;
}

}  // namespace
