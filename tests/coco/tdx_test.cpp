// TDX detection and port I/O through the TDX module's VMCALL.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "coco/tdx.hpp"
#include "extract/console.hpp"
#include "extract/port_io.hpp"
#include "image/boot_block.hpp"
#include "tests/coco/tdx_test_support.hpp"
#include "tests/fakes/fake_cpu.hpp"
#include "tests/fakes/fake_tdx.hpp"

namespace {

using tdx_test::fresh_platform;

// The probe reads CPUID leaf 0x21 and points the port table at the tdvmcall routines only when the
// whole signature matches. Each negative row breaks the match in its own way, down to one byte:
// 0x0020'2020 against 0x2020'2020.
TEST(TdxProbe, SwapsThePortTableOnlyForTheExactSignature) {
    struct Case {
        const char *name;
        arch::cpuid_result leaf_21;
        bool swapped;
    };
    const Case cases[] = {
        {"TDX guest", {0, 0x6574'6E49, 0x2020'2020, 0x5844'546C}, true},
        {"maximum leaf below 0x21: other data", {0x0D, 0x756E'6547, 0x6C65'746E, 0x4965'6E69}, false},
        {"all zeros", {0, 0, 0, 0}, false},
        {"last blank missing", {0, 0x6574'6E49, 0x0020'2020, 0x5844'546C}, false},
        {"ECX and EDX exchanged", {0, 0x6574'6E49, 0x5844'546C, 0x2020'2020}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fresh_platform(false);
        fake::fake_cpu.set_cpuid(0x21, 0, c.leaf_21);
        // The probe writes this global table and the first case swaps it, so without this reset
        // the later cases would still see the tdvmcall routines and fail.
        port_io_table = {port_read_byte, port_write_byte, port_write_word};
        tdx_probe_boot();
        if (c.swapped) {
            EXPECT_EQ(port_io_table.read_byte, &tdvmcall_port_inb);
            EXPECT_EQ(port_io_table.write_byte, &tdvmcall_port_outb);
            EXPECT_EQ(port_io_table.write_word, &tdvmcall_port_outw);
        } else {
            EXPECT_EQ(port_io_table.read_byte, &port_read_byte);
            EXPECT_EQ(port_io_table.write_byte, &port_write_byte);
            EXPECT_EQ(port_io_table.write_word, &port_write_word);
        }
        // Detection rests on CPUID alone: the module must not be called before the guest is known
        // to run under it.
        EXPECT_TRUE(fake::fake_tdx.log.empty());
    }
}

TEST(TdxPortIo, AsksTheHostForEachAccess) {
    enum class op { inb, outb, outw };
    struct Case {
        const char *name;
        op access;
        u16 port;
        u16 value;
        // Expected register values: r12 takes the access width in bytes, r13 is 0 for a read and 1
        // for a write, and r15 carries the data written, 0 on a read.
        u64 size, direction, r15;
    };
    const Case cases[] = {
        {"byte read", op::inb, 0x3FD, 0, 1, 0, 0},
        {"byte write", op::outb, 0x3F8, 0xA5, 1, 1, 0xA5},
        {"word write", op::outw, 0x3D4, 0xBEEF, 2, 1, 0xBEEF},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fresh_platform(true);
        // Two results come back: the lambda's return value is the module's own status, while r10
        // is the host's answer to the request. Both are zero here, so the access succeeds and r11
        // counts as data.
        fake::fake_tdx.answer = [](u64, tdx_call_record &r) {
            r.r10 = 0;
            r.r11 = 0x1'2360;  // only the low byte is the value read
            return u64{0};
        };
        switch (c.access) {
        case op::inb: EXPECT_EQ(tdvmcall_port_inb(c.port), 0x60); break;
        case op::outb: tdvmcall_port_outb(static_cast<u8>(c.value), c.port); break;
        case op::outw: tdvmcall_port_outw(c.value, c.port); break;
        }
        ASSERT_EQ(fake::fake_tdx.log.size(), 1u);
        const auto &call = fake::fake_tdx.log[0];
        EXPECT_EQ(call.leaf, 0u);
        // The mask names the registers handed to the host, one bit per register number: 0xFFCC
        // sets bits 2, 3 and 6 to 15, leaving out rax, rcx, rsp and rbp.
        EXPECT_EQ(call.in.rcx, 0xFFCCu);
        EXPECT_EQ(call.in.r10, 0u);
        EXPECT_EQ(call.in.r11, 30u);
        EXPECT_EQ(call.in.r12, c.size);
        EXPECT_EQ(call.in.r13, c.direction);
        EXPECT_EQ(call.in.r14, c.port);
        EXPECT_EQ(call.in.r15, c.r15);
        // These six registers are in the mask but carry no argument, so they must be zero or guest
        // values would leak to the host. The OR is zero only if each of them is.
        EXPECT_EQ(call.in.rdx | call.in.r8 | call.in.r9 | call.in.rbx | call.in.rdi | call.in.rsi, 0u);
        // Nothing goes to the real ports.
        EXPECT_EQ(fake::fake_cpu.count(fake::cpu_op::in) + fake::fake_cpu.count(fake::cpu_op::out), 0);
    }
}

TEST(TdxPortIo, RefusedByTheHostReadsAllOnesAndLosesWrites) {
    fresh_platform(true);
    // The module succeeds but the host refuses through r10. The 0x42 in r11 must then be ignored:
    // the read gives 0xFF, and the writes return as if done.
    fake::fake_tdx.answer = [](u64, tdx_call_record &r) {
        r.r10 = 1;
        r.r11 = 0x42;
        return u64{0};
    };
    EXPECT_EQ(tdvmcall_port_inb(0x3FD), 0xFF);
    tdvmcall_port_outb(0x41, 0x3F8);
    tdvmcall_port_outw(0x0E0F, 0x3D4);
    // One call per access: a refusal is neither retried nor fatal.
    EXPECT_EQ(fake::fake_tdx.log.size(), 3u);
}

// Unlike a refusal by the host, a nonzero status from the module itself is fatal, whichever of the
// three routines made the call.
TEST(TdxPortIo, ACallTheModuleFailsStopsTheBoot) {
    struct Case {
        const char *name;
        void (*access)();
    };
    const Case cases[] = {
        {"read", [] { (void)tdvmcall_port_inb(0x3FD); }},
        {"byte write", [] { tdvmcall_port_outb(0x41, 0x3F8); }},
        {"word write", [] { tdvmcall_port_outw(0x0E0F, 0x3D4); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string &serial = fresh_platform(true);
        // The port routines would ask the failing module again: only the
        // screen, which is memory, shows the message.
        static u8 screen[80 * 25 * 2];
        // The buffer is static, so text left by the previous case would satisfy the search below
        // even if this case printed nothing.
        std::memset(screen, 0, sizeof screen);
        boot_parameter_block block{};  // holds the cursor
        active_boot_block = reinterpret_cast<uptr>(&block);
        text_columns = 80;
        text_rows = 25;
        text_memory = reinterpret_cast<uptr>(screen);
        crtc_index_port = 0x3D4;
        fake::fake_tdx.answer = [](u64, tdx_call_record &) { return u64{0x8000'0000'0000'0000}; };
        EXPECT_THROW(c.access(), fake::cpu_halted);
        // Cleared before the checks because `block` dies with this iteration, and later tests must
        // not write through the stale pointers.
        text_columns = text_rows = 0;
        text_memory = 0;
        crtc_index_port = 0;
        active_boot_block = 0;
        EXPECT_EQ(serial, "");
        // Just the access under test is logged; a fatal message sent through the port routines
        // would have added further calls.
        EXPECT_EQ(fake::fake_tdx.log.size(), 1u);
        std::string shown;
        // A text cell is two bytes, character first and attribute second, hence the step of 2.
        // Untouched cells become blanks.
        for (usize i = 0; i < sizeof screen; i += 2) shown += screen[i] ? static_cast<char>(screen[i]) : ' ';
        EXPECT_NE(shown.find("TDVMCALL failed. TDX module bug?"), std::string::npos) << shown;
    }
}

// Every slot gets a different value, so a register stored in the wrong place or not stored at all
// shows up.
TEST(TdxVmcall, TheRecordHoldsEveryRegisterAsTheModuleLeftIt) {
    fresh_platform(true);
    fake::fake_tdx.answer = [](u64, tdx_call_record &r) {
        r = {0x11, 0x22, 0x33, 0x44, 5, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD};
        return u64{0};
    };
    tdx_call_record record{};
    record.r11 = 30;
    // The 5 in the fifth slot comes back as the result: a nonzero value there is left to the
    // caller and does not halt, since the module's own status was 0.
    EXPECT_EQ(tdvmcall_checked(&record), 5u);
    u64 got[13];
    // Copying the raw bytes checks the layout itself, 13 consecutive 64-bit words, which a
    // comparison by field name would not notice changing.
    std::memcpy(got, &record, sizeof got);
    const u64 expected[13] = {0x11, 0x22, 0x33, 0x44, 5, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD};
    for (int i = 0; i < 13; ++i) EXPECT_EQ(got[i], expected[i]) << i;
}

}  // namespace
