/*
 * Takes the boot GHCB page through its life on real page-table entries: sharing it, registering it
 * under SEV-SNP, making exits through it, and taking it back. The base fixture starts each test
 * with the page inside one encrypted 2 MiB leaf and no active page. Tests then call the setup,
 * exit or teardown code and look at the page's entry, the requests and page copies the fakes
 * recorded, and the console. A derived fixture adds a hypervisor that answers CPUID. Fatal paths
 * surface as the fake::cpu_halted exception, which lets a test go on after a halt.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "coco/ghcb_msr.hpp"
#include "coco/ghcb_page.hpp"
#include "coco/sev_status.hpp"
#include "extract/cpu_flags.hpp"
#include "extract/serial.hpp"
#include "tests/coco/ghcb_page_map.hpp"
#include "tests/fakes/fake_cpu.hpp"
#include "tests/fakes/fake_ports.hpp"
#include "tests/fakes/fake_sev.hpp"

namespace {

using ghcb_map::encryption_bit;
using ghcb_map::ghcb_entry;

u64 page_address() { return reinterpret_cast<uptr>(&boot_ghcb_page); }

class GhcbPage : public ::testing::Test {
protected:
    // The order matters: map_ghcb_region() stores the new top table in the fake CPU's CR3, so it
    // has to come after the CPU reset. The status value 0x3 is the SEV-ES case; the SEV-SNP test
    // raises it to 0x7.
    void SetUp() override {
        fake::fake_cpu.reset();
        fake::fake_sev.reset();
        console = &fake::capture_console();
        cpu_feature_state = {};
        ghcb_map::map_ghcb_region();
        sev_status_copy = 0x3;
        ghcb_protocol_version = 2;
        active_ghcb = 0;
    }
    // These are globals that outlive the fixture, so a leftover page address, encryption mask or
    // port would reach whichever test runs next.
    void TearDown() override {
        active_ghcb = 0;
        encryption_mask = 0;
        serial_port_base = 0;
    }
    std::string* console = nullptr;
};

TEST_F(GhcbPage, SetUpSharesAndZeroesThePageWithoutRegisteringForSevEs) {
    // Nonzero filler, so that the byte loop below proves the setup cleared the page.
    std::memset(&boot_ghcb_page, 0xA5, sizeof(boot_ghcb_page));
    ASSERT_TRUE(ghcb_setup_boot());
    EXPECT_EQ(active_ghcb, page_address());
    EXPECT_EQ(page_address() % 4096, 0u);
    // Shared, still mapped, and out of the caches before its key changed.
    EXPECT_EQ(ghcb_entry() & (encryption_bit | pte_present), pte_present);
    EXPECT_EQ(fake::fake_cpu.count(fake::cpu_op::flush_page), 1);
    const auto* bytes = reinterpret_cast<const u8*>(&boot_ghcb_page);
    for (usize i = 0; i < sizeof(GHCB); ++i) ASSERT_EQ(bytes[i], 0) << i;
    EXPECT_TRUE(fake::fake_sev.requests.empty());
}

TEST_F(GhcbPage, SetUpFailureLeavesNoPage) {
    // Sharing 4 KiB out of a 2 MiB leaf takes one more table page. With none left the split is
    // refused, and active_ghcb must stay 0.
    ghcb_map::use_up_pool();
    EXPECT_FALSE(ghcb_setup_boot());
    EXPECT_EQ(active_ghcb, 0u);
    EXPECT_EQ(ghcb_entry(), 0u) << "the region stays one encrypted leaf";
}

TEST_F(GhcbPage, SevSnpRegistersThePageFrame) {
    sev_status_copy = 0x7;
    fake::fake_cpu.msrs[sev_status_msr_number] = 0x7;
    fake::fake_cpu.msrs[ghcb_msr_number] = 0;
    ASSERT_TRUE(ghcb_setup_boot());
    // The page is made shared with the hypervisor first, then registered.
    EXPECT_EQ(fake::fake_sev.state(page_address()), fake::page_state::shared);
    ASSERT_FALSE(fake::fake_sev.requests.empty());
    // The page is 4 KiB aligned, so the low 12 bits of its address are free to hold the request
    // code 0x012.
    EXPECT_EQ(fake::fake_sev.requests.back(), page_address() | 0x012);
    EXPECT_EQ(fake::fake_sev.registered_ghcb, page_address());
}

TEST_F(GhcbPage, WrongRegistrationReplyTerminates) {
    struct Case {
        const char* what;
        u64 reply_xor;  // applied to the correct reply
    };
    // The correct reply is the frame address with code 0x013. XOR with 0x013 ^ 0x015 = 0x006 turns
    // the code into 0x015 and keeps the frame; XOR with 0x1000 keeps the code and names a
    // neighbouring frame.
    const Case cases[] = {{"wrong code", 0x013 ^ 0x015}, {"wrong frame", 0x1000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake::fake_sev.reset();
        fake::fake_sev.msr_reply = [&](u64 request, u64) {
            return ((request & ~0xFFFull) | 0x013) ^ c.reply_xor;
        };
        EXPECT_THROW(ghcb_gpa_register(page_address()), fake::cpu_halted);
        // The last request before the halt is the termination request, so the wrong reply was
        // reported to the hypervisor.
        EXPECT_EQ(fake::fake_sev.requests.back(), 0x1100u);
    }
}

TEST_F(GhcbPage, TearDownWithoutPageDoesNothing) {
    // active_ghcb is 0 here, so teardown has to return before its RDRAND check and before any CR3
    // reload.
    ghcb_teardown_boot();
    EXPECT_EQ(fake::fake_cpu.count(fake::cpu_op::cpuid), 0) << "RDRAND is not asked for";
    EXPECT_EQ(ghcb_entry(), 0u);
    EXPECT_EQ(fake::fake_cpu.count(fake::cpu_op::write_cr), 0);
}

TEST_F(GhcbPage, TearDownMakesThePagePrivateThenUnmapsIt) {
    ghcb_map::processor_with_rdrand();
    ASSERT_TRUE(ghcb_setup_boot());
    // The page's entry each time the tables are reloaded after a change.
    std::vector<u64> entries;
    fake::fake_cpu.on_write_cr = [&](int n, u64) {
        if (n == 3) entries.push_back(ghcb_entry() & (encryption_bit | pte_present));
    };
    ghcb_teardown_boot();
    EXPECT_EQ(active_ghcb, 0u);
    // First encrypted and still present, then encrypted and no longer present: the page turns
    // private while mapped, and only then goes away.
    EXPECT_EQ(entries, (std::vector<u64>{encryption_bit | pte_present, encryption_bit}));
}

// Once the page can be made private again, its region has its own table, so
// that unmapping it takes no page and cannot fail.
TEST_F(GhcbPage, TearDownFailuresHalt) {
    struct Case {
        bool rdrand;
        const char* message;
    };
    const Case cases[] = {
        {false, "RDRAND instruction not supported - no trusted source of randomness available\r\n"},
        {true, "Can't map GHCB page encrypted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // Starts every case from a fresh map and console; the previous case left the pool used up
        // and active_ghcb set.
        SetUp();
        if (c.rdrand) ghcb_map::processor_with_rdrand();
        ghcb_map::use_up_pool();
        // Set by hand because ghcb_setup_boot() would itself need the pool. The region is still
        // one leaf, so making the page private needs a split, which fails. The pool is empty in
        // both cases, so the first message also shows that RDRAND is checked before the map is
        // touched.
        active_ghcb = page_address();
        EXPECT_THROW(ghcb_teardown_boot(), fake::cpu_halted);
        EXPECT_EQ(*console, std::string("\r\n\r\n") + c.message + "\r\n\r\n -- System halted");
    }
}

TEST_F(GhcbPage, AddressTestCoversExactlyThePageEvenAfterTearDown) {
    const u64 page = page_address();
    struct Case {
        u64 address;
        bool inside;
    };
    const Case cases[] = {{page, true}, {page + 0xFFF, true}, {page - 1, false}, {page + 0x1000, false}};
    for (const Case& c : cases) EXPECT_EQ(addr_in_ghcb_page(c.address), c.inside) << std::hex << c.address;
    ghcb_map::processor_with_rdrand();
    active_ghcb = page;
    ghcb_teardown_boot();
    // Teardown has cleared active_ghcb, so the answer must come from the page's own address.
    EXPECT_TRUE(addr_in_ghcb_page(page + 0x800));
}

TEST_F(GhcbPage, ExitCallLaysOutTheExitAndReadsTheResult) {
    struct Case {
        u64 info1;
        u64 info2;
        int result;
        u64 vector;
        u64 error_code;
    };
    // In info2, bit 31 means valid, bit 11 that an error code is present, bits 10:8 give the type
    // and bits 7:0 the vector. 0x8000'0B0D is therefore valid, with error code, type 3, vector 13,
    // and yields result 4, an exception to forward. 0x8000'0306 lacks bit 11, so the upper half of
    // info2 is ignored.
    const Case cases[] = {
        {0, 0, 0, 0, 0},
        {0x1'0000'0000, 0, 0, 0, 0},          // only bits 31:0 carry the status
        {2, 0, 2, 0, 0},
        {1, 0x8000'0B0E, 2, 0, 0},            // #PF is not forwarded
        {1, 0x8000'0B0D, 4, 13, 0},
        {1, 0x1234'5678'8000'0B0D, 4, 13, 0x1234'5678},
        {1, 0x9999'0000'8000'0306, 4, 6, 0},  // no error code without bit 11
        {1, 0x7FFF'FFFF, 2, 0, 0},            // not valid
        {1, 0x8000'020D, 2, 0, 0},            // type 2 (NMI), not an exception
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.info1 << " " << c.info2);
        fake::fake_sev.exits.clear();
        active_ghcb = page_address();
        std::memset(&boot_ghcb_page, 0, sizeof(boot_ghcb_page));
        // A stale value that the call must replace with 0.
        boot_ghcb_page.ghcb_usage = 7;
        fake::fake_sev.exit_reply = [&](GHCB* page) {
            page->sw_exitinfo1 = c.info1;
            page->sw_exitinfo2 = c.info2;
        };
        vc_context context{};
        EXPECT_EQ(ghcb_exit_call(&boot_ghcb_page, &context, 0x7B, 0x11, 0x22), c.result);
        EXPECT_EQ(context.forwarded_vector, c.vector);
        EXPECT_EQ(context.forwarded_error_code, c.error_code);
        ASSERT_EQ(fake::fake_sev.exits.size(), 1u);
        const GHCB& sent = fake::fake_sev.exits[0];
        EXPECT_EQ(sent.sw_exitcode, 0x7Bu);
        EXPECT_EQ(sent.sw_exitinfo1, 0x11u);
        EXPECT_EQ(sent.sw_exitinfo2, 0x22u);
        EXPECT_EQ(sent.valid_bitmap[0], 0u);
        // One bit stands for each 8-byte field of the page. Bits 0x72 to 0x74 are the exit code
        // and the two info fields, which land at bits 50 to 52 of the second word; nothing else
        // may be marked valid.
        EXPECT_EQ(sent.valid_bitmap[1], 0x7ull << (0x72 - 64));
        EXPECT_EQ(sent.ghcb_usage, 0u);
        EXPECT_EQ(sent.protocol_version, 2u);
        EXPECT_EQ(fake::fake_cpu.msrs[ghcb_msr_number], page_address());
    }
}

class CpuidViaGhcb : public GhcbPage {
protected:
    // Clears the guest's valid bits first, so only registers marked here count as answered. With
    // rbx_valid false, RBX still holds a value but lacks its bit, which is what the guest must
    // notice.
    void answer(bool rbx_valid) {
        fake::fake_sev.exit_reply = [rbx_valid](GHCB* page) {
            page->valid_bitmap[0] = 0;
            page->valid_bitmap[1] = 0;
            page->rax = 0xFFFF'FFFF'0000'0001;
            page->rbx = 0x0000'0002;
            page->rcx = 0x0000'0003;
            page->rdx = 0x0000'0004;
            for (usize field : {offsetof(GHCB, rax), offsetof(GHCB, rcx), offsetof(GHCB, rdx)}) {
                ghcb_valid_set(page, field);
            }
            if (rbx_valid) ghcb_valid_set(page, offsetof(GHCB, rbx));
        };
    }
    int ask(cpuid_request* request) {
        ghcb_cpuid_context context{&boot_ghcb_page, &vc};
        return cpuid_via_ghcb(&context, request);
    }
    vc_context vc{};
};

TEST_F(CpuidViaGhcb, SendsFunctionSubfunctionAndXcr0) {
    active_ghcb = page_address();
    struct Case {
        u64 cr4;
        u64 xcr0_sent;
    };
    // With CR4 bit 18 (OSXSAVE) set, the guest can read XCR0 and sends its value, 0x207. With the
    // bit clear, XCR0 is not readable and 1 goes out instead.
    const Case cases[] = {{1u << 18, 0x207}, {0, 1}};
    for (const Case& c : cases) {
        fake::fake_sev.exits.clear();
        fake::fake_cpu.cr[4] = c.cr4;
        fake::fake_sev.xcr0 = 0x207;
        answer(true);
        cpuid_request request{0xD, 1, 0, 0, 0, 0};
        EXPECT_EQ(ask(&request), 0);
        const GHCB& sent = fake::fake_sev.exits.at(0);
        EXPECT_EQ(sent.rax, 0xDu);
        EXPECT_EQ(sent.rcx, 1u);
        EXPECT_EQ(sent.xcr0, c.xcr0_sent);
        EXPECT_TRUE(ghcb_valid_test(&sent, offsetof(GHCB, rax)));
        EXPECT_TRUE(ghcb_valid_test(&sent, offsetof(GHCB, rcx)));
        EXPECT_TRUE(ghcb_valid_test(&sent, offsetof(GHCB, xcr0)));
        EXPECT_EQ(sent.sw_exitcode, 0x72u);
        EXPECT_EQ(request.eax, 1u);  // the low half only
        EXPECT_EQ(request.ebx, 2u);
        EXPECT_EQ(request.ecx, 3u);
        EXPECT_EQ(request.edx, 4u);
    }
}

TEST_F(CpuidViaGhcb, MissingRegisterOrFailedExitTerminates) {
    active_ghcb = page_address();
    answer(false);
    cpuid_request request{1, 0, 0, 0, 0, 0};
    EXPECT_THROW(ask(&request), fake::cpu_halted);
    EXPECT_EQ(fake::fake_sev.requests.back(), 0x51100u);

    // Drops the recorded requests, so the last check sees the second failure's termination and not
    // the first one's. active_ghcb is no part of this fake and stays set.
    fake::fake_sev.reset();
    fake::fake_sev.exit_reply = [](GHCB* page) { page->sw_exitinfo1 = 2; };
    EXPECT_THROW(ask(&request), fake::cpu_halted);
    EXPECT_EQ(fake::fake_sev.requests.back(), 0x51100u);
}

}  // namespace
