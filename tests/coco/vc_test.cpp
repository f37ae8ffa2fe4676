/*
 * Runs the #VC handlers on hand-placed instruction bytes and an exception frame, then compares the
 * registers, RIP and the requests the fake hypervisor recorded. The Vc fixture resets processor,
 * hypervisor and CPUID table before each test; code() points RIP at the instruction and reply()
 * decides what an exit returns. The early handler is tested through the MSR protocol and the
 * table, the boot handler through the shared boot_ghcb_page, which has to be set up before exits
 * can use it. Refusals end in a termination request and a halt, which reaches the test as an
 * exception.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "coco/ghcb_msr.hpp"
#include "coco/ghcb_page.hpp"
#include "coco/sev_boot.hpp"
#include "coco/sev_status.hpp"
#include "coco/vc.hpp"
#include "tests/coco/ghcb_page_map.hpp"
#include "tests/fakes/fake_cpu.hpp"
#include "tests/fakes/fake_sev.hpp"

namespace {

// In the GHCB MSR protocol 0x100 in the low 12 bits asks for termination; the zero bits above it
// are reason set 0, reason code 0.
constexpr u64 terminate_general = 0x100;

u64 page_address() { return reinterpret_cast<uptr>(&boot_ghcb_page); }

class Vc : public ::testing::Test {
protected:
    void SetUp() override {
        fake::fake_cpu.reset();
        fake::fake_sev.reset();
        ghcb_map::map_ghcb_region();
        table({});
        // Bits 0 and 1 are SEV and SEV-ES; bit 2, SEV-SNP, stays clear.
        sev_status_copy = 0x3;
        ghcb_protocol_version = 2;
        active_ghcb = 0;
        frame = exception_frame{};
    }
    void TearDown() override {
        // These globals outlive the fixture, so they are put back for whichever test runs next.
        active_ghcb = 0;
        encryption_mask = 0;
    }

    // Places the instruction, padded to the 15 bytes the handler copies.
    void code(std::initializer_list<u8> bytes) {
        // Refilling with NOPs first wipes the tail of a longer instruction from an earlier call;
        // an empty list leaves NOPs alone.
        text.fill(0x90);
        std::copy(bytes.begin(), bytes.end(), text.begin());
        frame.rip = reinterpret_cast<uptr>(text.data());
    }
    u64 start() const { return reinterpret_cast<uptr>(text.data()); }

    // Expects a halt whose last recorded request is the general termination. EXPECT_THROW catches
    // the halt so that the test can go on, and ASSERT_FALSE keeps back() from running on an empty
    // list.
    void expect_terminated(void (*handler)(exception_frame*, u64), u64 exit_code) {
        EXPECT_THROW(handler(&frame, exit_code), fake::cpu_halted);
        ASSERT_FALSE(fake::fake_sev.requests.empty());
        EXPECT_EQ(fake::fake_sev.requests.back(), terminate_general);
        // What follows in the test is another guest's run.
        fake::fake_sev.terminations.clear();
    }

    // Answers every exit with the given registers marked valid.
    void reply(std::vector<std::pair<usize, u64>> registers) {
        // The lambda keeps its own copy of the list because it runs after reply() has returned. It
        // clears the bitmap first, so marks the handler made for its request do not pass for
        // answers. Each field is a byte offset into the GHCB, and an empty list gives a reply with
        // no valid register.
        fake::fake_sev.exit_reply = [registers](GHCB* page) {
            page->valid_bitmap[0] = 0;
            page->valid_bitmap[1] = 0;
            for (auto [field, value] : registers) {
                std::memcpy(reinterpret_cast<u8*>(page) + field, &value, 8);
                ghcb_valid_set(page, field);
            }
        };
    }

    exception_frame frame{};
    // Rebuilds the CPUID table from zeros, so entries of an earlier call are gone. With no entries
    // the count is 0, which the tests use as a guest without a table.
    void table(std::initializer_list<snp_cpuid_entry> entries) {
        std::memset(&snp_cpuid_copy, 0, sizeof snp_cpuid_copy);
        u32 i = 0;
        for (const auto& e : entries) snp_cpuid_copy.entries[i++] = e;
        snp_cpuid_copy.count = i;
        cpuid_std_max = 0x1F;
        cpuid_hv_max = 0;
        cpuid_ext_max = 0x8000'001F;
    }

    // One byte more than the 15 the handler copies.
    std::array<u8, 16> text{};
};

// The MSR protocol's CPUID answer: register index r of function f reads f * 16 + r.
u64 msr_cpuid_answer(u64 request) {
    // The low 12 bits are the protocol's code: 0x004 asks for CPUID and 0x005 answers. Bits 63:32
    // carry the function and bits 31:30 the register, 0 to 3 for EAX to EDX. Function 2, register
    // 1 therefore reads 2 * 16 + 1 = 0x21 in the answer's high half.
    if ((request & 0xFFF) != 0x004) return 0;
    const u64 function = request >> 32;
    const u64 index = (request >> 30) & 3;
    return (function * 16 + index) << 32 | 0x005;
}

TEST_F(Vc, EarlyCpuidWithoutTableAsksThroughTheMsr) {
    fake::fake_sev.msr_reply = [](u64 request, u64) { return msr_cpuid_answer(request); };
    code({0x0F, 0xA2});
    // The upper halves are all ones to show that only EAX and ECX count as input. The answers must
    // then replace whole registers, leaving the upper halves zero.
    frame.rax = 0xFFFF'FFFF'0000'0002;
    frame.rcx = 0xFFFF'FFFF'0000'0000;
    vc_handle_cpuid_early(&frame, 0x72);
    EXPECT_EQ(frame.rax, 0x20u);
    EXPECT_EQ(frame.rbx, 0x21u);
    EXPECT_EQ(frame.rcx, 0x22u);
    EXPECT_EQ(frame.rdx, 0x23u);
    EXPECT_EQ(frame.rip, start() + 2);
}

TEST_F(Vc, EarlyCpuidTakesTheTableAnswer) {
    // The first two values are the function and subfunction to match; the fifth to eighth come
    // back in EAX to EDX. The all-ones EDX would expose a sign extension into RDX.
    table({{0x14, 1, 0, 0, 0xA, 0xB, 0xC, 0xFFFF'FFFF, 0}});
    code({0x0F, 0xA2});
    frame.rax = 0xFFFF'0000'0000'0014;
    frame.rcx = 1;
    vc_handle_cpuid_early(&frame, 0x72);
    EXPECT_EQ(frame.rax, 0xAu);
    EXPECT_EQ(frame.rbx, 0xBu);
    EXPECT_EQ(frame.rcx, 0xCu);
    EXPECT_EQ(frame.rdx, 0xFFFF'FFFFu);
    EXPECT_EQ(frame.rip, start() + 2);
    // A table hit is answered without asking the hypervisor.
    EXPECT_TRUE(fake::fake_sev.requests.empty());
}

TEST_F(Vc, EarlyCpuidRefusals) {
    // Leaf 0xD subfunction 1 without XSAVES or XSAVEC: the lookup cannot size it.
    const snp_cpuid_entry unsizable{0xD, 1, 1, 0, 0, 0, 0, 0, 0};
    // The highest extended leaf reported is 0x8000'001E, one short of the SEV leaf 0x8000'001F.
    const snp_cpuid_entry short_range{0x8000'0000, 0, 0, 0, 0x8000'001E, 0, 0, 0, 0};
    // EAX is 1, so bit 0 is set while bit 1, the SEV bit, is clear.
    const snp_cpuid_entry no_sev{0x8000'001F, 0, 0, 0, 0x1, 0, 0, 0, 0};
    struct Case {
        const char* what;
        std::initializer_list<u8> bytes;
        u64 exit_code;
        u32 function;
        u32 subfunction;
        bool with_table;
        bool only_termination;  // no question reached the hypervisor
    };
    // An MSR request has room for a function and a register but not for a subfunction, so leaf 7
    // subfunction 1 cannot be asked without a table. In the last row the hypervisor is asked first
    // and its answer refused, so more than the termination may be recorded.
    const Case cases[] = {
        {"66 prefix", {0x66, 0x0F, 0xA2}, 0x72, 0, 0, false, true},
        {"not CPUID's exit", {0x0F, 0xA2}, 0x7B, 0, 0, false, true},
        {"table error", {0x0F, 0xA2}, 0x72, 0xD, 1, true, true},
        {"subfunction without table", {0x0F, 0xA2}, 0x72, 7, 1, false, true},
        {"extended range too small", {0x0F, 0xA2}, 0x72, 0x8000'0000, 0, true, true},
        {"SEV bit clear", {0x0F, 0xA2}, 0x72, 0x8000'001F, 0, true, true},
        {"extended range too small, from the hypervisor", {0x0F, 0xA2}, 0x72, 0x8000'0000, 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this the count below would include requests of earlier rows.
        fake::fake_sev.requests.clear();
        // The MSR answer for 0x80000000 reads 0x8000'0000 * 16: EAX 0.
        fake::fake_sev.msr_reply = [](u64 request, u64) { return msr_cpuid_answer(request); };
        if (c.with_table) {
            table({unsizable, short_range, no_sev});
        } else {
            table({});
        }
        code(c.bytes);
        frame.rax = c.function;
        frame.rcx = c.subfunction;
        expect_terminated(vc_handle_cpuid_early, c.exit_code);
        if (c.only_termination) EXPECT_EQ(fake::fake_sev.requests.size(), 1u);
    }
}

TEST_F(Vc, EarlyCpuidAcceptsTheSevLeaves) {
    // The smallest answers that pass: the highest leaf is exactly 0x8000'001F, and EAX 0x2 sets
    // the SEV bit alone. EBX 0x33 belongs to the second leaf, the last one the loop runs.
    table({{0x8000'0000, 0, 0, 0, 0x8000'001F, 0, 0, 0, 0}, {0x8000'001F, 0, 0, 0, 0x2, 0x33, 0, 0, 0}});
    for (u64 function : {0x8000'0000ull, 0x8000'001Full}) {
        code({0x0F, 0xA2});
        frame.rax = function;
        vc_handle_cpuid_early(&frame, 0x72);
        EXPECT_EQ(frame.rip, start() + 2);
    }
    EXPECT_EQ(frame.rbx, 0x33u);
}

TEST_F(Vc, FirstBootVcSetsUpThePageOnce) {
    table({{0x2, 0, 0, 0, 1, 2, 3, 4, 0}});
    frame.rax = 2;
    code({0x0F, 0xA2});
    // active_ghcb is still 0, so this call has to set up the page before it handles the exit.
    vc_handle_boot(&frame, 0x72);
    EXPECT_EQ(active_ghcb, page_address());
    // The first run replaced RAX with the table's 1 and moved RIP, so both are set again.
    frame.rax = 2;
    code({0x0F, 0xA2});
    vc_handle_boot(&frame, 0x72);
    EXPECT_EQ(fake::fake_cpu.count(fake::cpu_op::flush_page), 1) << "the page was shared once";
}

TEST_F(Vc, BootVcWithoutPageTerminates) {
    // Makes the page setup fail, so even a well-formed CPUID has to end in termination.
    ghcb_map::use_up_pool();
    code({0x0F, 0xA2});
    expect_terminated(vc_handle_boot, 0x72);
}

TEST_F(Vc, BootCpuidAsksTheTableWithThePageAsItsHypervisor) {
    ASSERT_TRUE(ghcb_setup_boot());
    boot_ghcb_page.valid_bitmap[0] = ~0ull;  // left over from an earlier exit
    boot_ghcb_page.valid_bitmap[1] = ~0ull;
    // Leaf 1 takes the APIC ID and the APIC bit from the hypervisor.
    table({{0x1, 0, 0, 0, 0x1, 0x0000'0002, 0x3, 0xFFFF'FDFF, 0}});
    // The APIC ID is EBX bits 31:24 and the APIC flag is EDX bit 9. So 0xAB00'0000 joins the
    // table's 2 as 0xAB00'0002, and 0x200 fills the one gap in 0xFFFF'FDFF. EAX and ECX keep the
    // table's 1 and 3 although the reply holds 0 for both.
    reply({{offsetof(GHCB, rax), 0}, {offsetof(GHCB, rbx), 0xAB00'0000},
           {offsetof(GHCB, rcx), 0}, {offsetof(GHCB, rdx), 0x200}});
    code({0x66, 0x0F, 0xA2});  // still CPUID
    frame.rax = 0xFFFF'0000'0000'0001;
    frame.rbx = frame.rcx = frame.rdx = ~0ull;
    vc_handle_boot(&frame, 0x72);
    const GHCB& sent = fake::fake_sev.exits.at(0);
    EXPECT_EQ(sent.rax, 1u);
    EXPECT_EQ(sent.rcx, 0xFFFF'FFFFu);  // the subfunction: RCX's low half
    // Each bit stands for 8 bytes of the page: RAX lies at offset 0x1F8, and 0x1F8 / 8 = 0x3F. RCX
    // lies beyond 0x200 and is marked in the second word.
    EXPECT_EQ(sent.valid_bitmap[0], 1ull << 0x3F);  // RAX, nothing stale
    EXPECT_EQ(frame.rax, 1u);
    EXPECT_EQ(frame.rbx, 0xAB00'0002u);
    EXPECT_EQ(frame.rcx, 3u);
    EXPECT_EQ(frame.rdx, 0xFFFF'FFFFu);
    EXPECT_EQ(frame.rip, start() + 3);
}

TEST_F(Vc, BootCpuidWithoutTableAsksThePageWithWholeRegisters) {
    ASSERT_TRUE(ghcb_setup_boot());
    // CR4 bit 18 is OSXSAVE. With it set XCR0 can be read, and the handler has to send the value
    // along.
    fake::fake_cpu.cr[4] = 1u << 18;
    fake::fake_sev.xcr0 = 0x7;
    // Distinct upper halves show that all 64 bits are copied back here, while an answer from the
    // table fills only the low 32.
    reply({{offsetof(GHCB, rax), 0x1111'0000'0000'0001},
           {offsetof(GHCB, rbx), 0x2222'0000'0000'0002},
           {offsetof(GHCB, rcx), 0x3333'0000'0000'0003},
           {offsetof(GHCB, rdx), 0x4444'0000'0000'0004}});
    code({0x0F, 0xA2});
    frame.rax = 0xAAAA'0000'0000'000D;
    frame.rcx = 0xBBBB'0000'0000'0001;
    vc_handle_boot(&frame, 0x72);
    const GHCB& sent = fake::fake_sev.exits.at(0);
    EXPECT_EQ(sent.rax, 0xAAAA'0000'0000'000Du);
    EXPECT_EQ(sent.rcx, 0xBBBB'0000'0000'0001u);
    EXPECT_EQ(sent.xcr0, 0x7u);
    EXPECT_EQ(sent.sw_exitcode, 0x72u);
    EXPECT_TRUE(ghcb_valid_test(&sent, offsetof(GHCB, xcr0)));
    EXPECT_EQ(frame.rax, 0x1111'0000'0000'0001u);
    EXPECT_EQ(frame.rbx, 0x2222'0000'0000'0002u);
    EXPECT_EQ(frame.rcx, 0x3333'0000'0000'0003u);
    EXPECT_EQ(frame.rdx, 0x4444'0000'0000'0004u);
    EXPECT_EQ(frame.rip, start() + 2);
}

TEST_F(Vc, BootCpuidFailuresTerminate) {
    ASSERT_TRUE(ghcb_setup_boot());
    reply({{offsetof(GHCB, rax), 1}, {offsetof(GHCB, rcx), 3}, {offsetof(GHCB, rdx), 4}});
    code({0x0F, 0xA2});
    expect_terminated(vc_handle_boot, 0x72);  // RBX missing

    table({{0xD, 1, 1, 0, 0, 0, 0, 0, 0}});
    frame.rax = 0xD;
    frame.rcx = 1;
    code({0x0F, 0xA2});
    expect_terminated(vc_handle_boot, 0x72);  // the table cannot size leaf 0xD

    // The exit code alone does not decide: the decoded bytes have to be the matching instruction.
    code({0x0F, 0x31});  // RDTSC's bytes under CPUID's exit code
    expect_terminated(vc_handle_boot, 0x72);
}

TEST_F(Vc, UnhandledExitsTerminate) {
    ASSERT_TRUE(ghcb_setup_boot());
    // 0x7C is the MSR exit, which fits the WRMSR bytes 0F 30. 0x40 and 0x5F are the two ends of
    // the exception intercepts, and 0x60 is the first code past them.
    for (u64 exit_code : {0x7Cull, 0x40ull, 0x5Full, 0x60ull}) {
        SCOPED_TRACE(exit_code);
        fake::fake_sev.requests.clear();
        code({0x0F, 0x30});
        expect_terminated(vc_handle_boot, exit_code);
        EXPECT_EQ(fake::fake_sev.requests.size(), 1u);
    }
    // Exception intercepts end before any decoding: the bytes need not be an instruction.
    frame.rip = 0;
    // 0x4E is 0x40 plus vector 14, the page fault.
    EXPECT_THROW(vc_handle_boot(&frame, 0x4E), fake::cpu_halted);
    // Bytes the decoder cannot finish: nothing but prefixes.
    fake::fake_sev.requests.clear();
    // code() comes first because it sets RIP and refills the buffer; the prefixes then replace its
    // NOPs.
    code({});
    text.fill(0x66);
    expect_terminated(vc_handle_boot, 0x7B);
    EXPECT_EQ(fake::fake_sev.requests.size(), 1u);
}

TEST_F(Vc, PortIoForms) {
    struct Case {
        const char* what;
        std::initializer_list<u8> bytes;
        u64 rax_before;
        u64 port_value;  // what the hypervisor returns for IN
        // Port in bits 31:16, address size in 9:7, operand size in 6:4, REP in bit 3, string in
        // bit 2, IN in bit 0. For example, 0x03F8'0221 is port 0x3F8, 64-bit addresses (0x200),
        // 16-bit data (0x20) and IN (1).
        u64 exit_info1;
        // OUT sends just the operand's bytes of RAX and IN sends 0, so the rest of the register
        // stays hidden from the hypervisor.
        u64 rax_sent;
        // As on the processor, an 8- or 16-bit IN keeps the rest of RAX, while a 32-bit IN clears
        // the upper half.
        u64 rax_after;
        u64 length;
    };
    const u64 r = 0x1122'3344'5566'7788;
    const Case cases[] = {
        {"IN AL, DX", {0xEC}, r, 0xAB, 0x03F8'0211, 0, 0x1122'3344'5566'77AB, 1},
        {"IN AX, DX", {0x66, 0xED}, r, 0xBEEF, 0x03F8'0221, 0, 0x1122'3344'5566'BEEF, 2},
        {"IN EAX, DX", {0xED}, r, 0xDEAD'BEEF, 0x03F8'0241, 0, 0xDEAD'BEEF, 1},
        {"IN AL, imm8", {0xE4, 0x60}, r, 0x12, 0x0060'0211, 0, 0x1122'3344'5566'7712, 2},
        {"IN EAX, imm8", {0xE5, 0x71}, r, 0x12, 0x0071'0241, 0, 0x12, 2},
        {"OUT DX, AL", {0xEE}, r, 0, 0x03F8'0210, 0x88, r, 1},
        {"OUT DX, AX", {0x66, 0xEF}, r, 0, 0x03F8'0220, 0x7788, r, 2},
        {"OUT imm8, AL", {0xE6, 0x80}, r, 0, 0x0080'0210, 0x88, r, 2},
        {"OUT imm8, EAX", {0xE7, 0x70}, r, 0, 0x0070'0240, 0x5566'7788, r, 2},
        {"OUT DX, AL, 32-bit address", {0x67, 0xEE}, r, 0, 0x03F8'0110, 0x88, r, 2},
        {"REP OUT DX, AL", {0xF3, 0xEE}, r, 0, 0x03F8'0218, 0x88, r, 2},
    };
    ASSERT_TRUE(ghcb_setup_boot());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake::fake_sev.exits.clear();
        reply({{offsetof(GHCB, rax), c.port_value}});
        code(c.bytes);
        frame.rax = c.rax_before;
        // Only DX names the port, so the ones in the top bits must not show up in exit_info1. The
        // imm8 forms ignore DX.
        frame.rdx = 0xFFFF'0000'0000'03F8;
        vc_handle_boot(&frame, 0x7B);
        const GHCB& sent = fake::fake_sev.exits.at(0);
        EXPECT_EQ(sent.sw_exitcode, 0x7Bu);
        EXPECT_EQ(sent.sw_exitinfo1, c.exit_info1);
        EXPECT_EQ(sent.sw_exitinfo2, 0u);
        EXPECT_EQ(sent.rax, c.rax_sent);
        EXPECT_TRUE(ghcb_valid_test(&sent, offsetof(GHCB, rax)));
        EXPECT_EQ(frame.rax, c.rax_after);
        EXPECT_EQ(frame.rip, start() + c.length);
    }
}

TEST_F(Vc, PortIoFailuresTerminate) {
    ASSERT_TRUE(ghcb_setup_boot());
    reply({});  // no RAX in the reply
    code({0xEC});
    expect_terminated(vc_handle_boot, 0x7B);

    // OUT needs no register back, so here it is the non-zero sw_exitinfo1 that marks the exit as
    // failed.
    fake::fake_sev.exit_reply = [](GHCB* page) { page->sw_exitinfo1 = 2; };
    code({0xEE});
    expect_terminated(vc_handle_boot, 0x7B);

    code({0x90});  // not a port instruction
    expect_terminated(vc_handle_boot, 0x7B);
}

class StringIo : public Vc {
protected:
    void SetUp() override {
        // Has to run before ghcb_setup_boot(), since it resets the fakes and active_ghcb.
        Vc::SetUp();
        ASSERT_TRUE(ghcb_setup_boot());
        // Because 7 is odd, 256 bytes in a row all differ, so a copy from a slightly wrong offset
        // shows.
        for (usize i = 0; i < memory.size(); ++i) memory[i] = static_cast<u8>(i * 7 + 1);
    }
    u64 at(usize offset) { return reinterpret_cast<uptr>(memory.data()) + offset; }
    std::vector<u8> memory = std::vector<u8>(8192);
};

TEST_F(StringIo, RepOutsdGoesInChunksOfTheSharedBuffer) {
    code({0xF3, 0x6F});
    frame.rsi = at(0);
    // The shared buffer holds 2032 bytes, or 508 double words. 1000 therefore take two exits: 508,
    // then 492 (1968 bytes), which leaves RSI at offset 4000.
    frame.rcx = 1000;
    frame.rdx = 0x3F8;
    vc_handle_boot(&frame, 0x7B);
    const GHCB& first = fake::fake_sev.exits.at(0);
    // 0x40 is 32-bit data, 0x8 REP and 0x4 a string; 0xC00 puts segment number 3, DS, in bits
    // 12:10.
    EXPECT_EQ(first.sw_exitinfo1, 0x03F8'0000u | 0x200 | 0x40 | 0xC00 | 0x8 | 0x4);
    EXPECT_EQ(first.sw_exitinfo2, 508u);
    EXPECT_EQ(first.sw_scratch, page_address() + 0x800);
    EXPECT_TRUE(ghcb_valid_test(&first, offsetof(GHCB, sw_scratch)));
    EXPECT_EQ(std::memcmp(first.shared_buffer, memory.data(), 2032), 0);
    EXPECT_EQ(frame.rcx, 492u);
    EXPECT_EQ(frame.rsi, at(2032));
    // RIP stays on the instruction until RCX reaches 0, so returning runs it again and raises the
    // next #VC for the rest.
    EXPECT_EQ(frame.rip, start());

    vc_handle_boot(&frame, 0x7B);
    const GHCB& second = fake::fake_sev.exits.at(1);
    EXPECT_EQ(second.sw_exitinfo2, 492u);
    EXPECT_EQ(std::memcmp(second.shared_buffer, memory.data() + 2032, 492 * 4), 0);
    EXPECT_EQ(frame.rcx, 0u);
    EXPECT_EQ(frame.rsi, at(4000));
    EXPECT_EQ(frame.rip, start() + 2);
}

TEST_F(StringIo, OutsbWithoutRepSendsOneByte) {
    code({0x6E});
    frame.rsi = at(5);
    // Without REP the count register is ignored and must come back unchanged.
    frame.rcx = 5;
    vc_handle_boot(&frame, 0x7B);
    const GHCB& sent = fake::fake_sev.exits.at(0);
    EXPECT_EQ(sent.sw_exitinfo2, 1u);
    EXPECT_EQ(sent.sw_exitinfo1 & 0x8, 0u);
    EXPECT_EQ(sent.shared_buffer[0], memory[5]);
    EXPECT_EQ(frame.rcx, 5u);
    EXPECT_EQ(frame.rsi, at(6));
    EXPECT_EQ(frame.rip, start() + 1);
}

TEST_F(StringIo, BackwardsRepInswFillsDownwards) {
    fake::fake_sev.exit_reply = [](GHCB* page) {
        const u16 words[3] = {0x1111, 0x2222, 0x3333};
        std::memcpy(page->shared_buffer, words, sizeof(words));
    };
    code({0xF3, 0x66, 0x6D});
    // Bit 10 is the direction flag. The buffer is still read forwards while memory is filled
    // downwards: words go to offsets 100, 98 and 96, and RDI ends at 100 - 3 * 2 = 94.
    frame.rflags = 1u << 10;
    frame.rdi = at(100);
    frame.rcx = 3;
    frame.rdx = 0x1F0;
    vc_handle_boot(&frame, 0x7B);
    const GHCB& sent = fake::fake_sev.exits.at(0);
    // INS stores through ES, segment number 0, so no segment bits appear; the final 1 marks input.
    EXPECT_EQ(sent.sw_exitinfo1, 0x01F0'0000u | 0x200 | 0x20 | 0x8 | 0x4 | 0x1);
    EXPECT_EQ(sent.sw_exitinfo2, 3u);
    u16 written[3];
    std::memcpy(&written[0], &memory[100], 2);
    std::memcpy(&written[1], &memory[98], 2);
    std::memcpy(&written[2], &memory[96], 2);
    EXPECT_EQ(written[0], 0x1111);
    EXPECT_EQ(written[1], 0x2222);
    EXPECT_EQ(written[2], 0x3333);
    EXPECT_EQ(memory[102], static_cast<u8>(102 * 7 + 1));  // untouched above
    EXPECT_EQ(frame.rdi, at(94));
    EXPECT_EQ(frame.rcx, 0u);
    EXPECT_EQ(frame.rip, start() + 3);
}

TEST_F(StringIo, FailedExitTerminates) {
    fake::fake_sev.exit_reply = [](GHCB* page) { page->sw_exitinfo1 = 2; };
    code({0x6C});
    frame.rdi = at(0);
    expect_terminated(vc_handle_boot, 0x7B);
}

TEST_F(Vc, TimeStampCounter) {
    struct Case {
        const char* what;
        std::initializer_list<u8> bytes;
        u64 exit_code;
        // RDTSCP also returns RCX, so a reply without it is refused. RDTSC must leave RCX at 0x77.
        bool rcx_valid;
        bool terminates;
    };
    const Case cases[] = {
        {"RDTSC", {0x0F, 0x31}, 0x6E, false, false},
        {"RDTSCP", {0x0F, 0x01, 0xF9}, 0x87, true, false},
        {"RDTSCP without RCX", {0x0F, 0x01, 0xF9}, 0x87, false, true},
    };
    ASSERT_TRUE(ghcb_setup_boot());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::pair<usize, u64>> registers = {{offsetof(GHCB, rax), 0xAAAA'0000'1234'5678},
                                                        {offsetof(GHCB, rdx), 0xDDDD'0000'0000'0009}};
        if (c.rcx_valid) registers.push_back({offsetof(GHCB, rcx), 0xCCCC'0000'0000'0002});
        reply(registers);
        code(c.bytes);
        frame.rcx = 0x77;
        if (c.terminates) {
            expect_terminated(vc_handle_boot, c.exit_code);
            continue;
        }
        vc_handle_boot(&frame, c.exit_code);
        EXPECT_EQ(fake::fake_sev.exits.back().sw_exitcode, c.exit_code);
        EXPECT_EQ(frame.rax, 0xAAAA'0000'1234'5678u);
        EXPECT_EQ(frame.rdx, 0xDDDD'0000'0000'0009u);
        EXPECT_EQ(frame.rcx, c.rcx_valid ? 0xCCCC'0000'0000'0002u : 0x77u);
        EXPECT_EQ(frame.rip, start() + c.bytes.size());
    }
}

TEST_F(Vc, SecureTscGuestNeverAsksForTheTime) {
    // Bits 0 to 2 are SEV, SEV-ES and SEV-SNP; bit 11 is Secure TSC. Such a guest reads the
    // counter itself, so an intercepted RDTSC ends before any exit reaches the hypervisor.
    sev_status_copy = 0x7 | 1u << 11;
    // Set by hand so that the handler finds a page already in place.
    active_ghcb = page_address();
    code({0x0F, 0x31});
    expect_terminated(vc_handle_boot, 0x6E);
    EXPECT_TRUE(fake::fake_sev.exits.empty());
}

}  // namespace
