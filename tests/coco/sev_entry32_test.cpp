// The 32-bit entry's SEV steps, built as 32-bit code for a 32-bit test
// program: the encryption-bit position, the check that the new page tables
// encrypt, the #VC table and its CPUID-only handler with the MSR-protocol
// request under it. Their instructions reach the fake processor and the fake
// hypervisor through arch/cpu32.inc.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "coco/ghcb_msr.hpp"
#include "coco/sev_status.hpp"
#include "tests/fakes/fake_cpu.hpp"
#include "tests/fakes/fake_cpu32.hpp"
#include "tests/fakes/fake_sev.hpp"

extern "C" {
// Returns 0 when SEV is not active, so the tests read 0 as "no encryption bit" and not as bit
// position 0.
u32 sev_cbit_position();
// Returns with CR0 as it found it when the check passes or SEV is off. On a mismatch it does not
// return but goes on requesting termination and halting.
void cbit_verify32();
void idt32_load_vc();
// An exception entry, not an ordinary function: the tests take only its address, for the gate
// comparison and for raise_vc32, because it expects the frame the processor pushes.
void vc_handle_cpuid32();
// Register-based: EAX = handler, EDX = vector, ECX = table.
[[gnu::regparm(3)]] void idt32_set_gate(u32 handler, u32 vector, u32 table);
// EAX = register index, EDX = function; EAX = 0 or -1 back, the value in EDX.
[[gnu::regparm(2)]] u64 ghcb_msr_cpuid_reg32(u32 index, u32 function);
extern u8 idt32_gates[32 * 8];
extern u8 idt32_descriptor[6];
extern volatile u64 cbit_check_scratch;
}

namespace {

using fake::fake_cpu;
using fake::fake_cpu32;
using fake::fake_sev;

// SEV-ES keeps the SEV bit set, so 0x3 also passes a test for bit 0 alone.
constexpr u64 sev_status_sev = 0x1;
constexpr u64 sev_status_es = 0x3;
// Compared with the whole request, so a termination with a nonzero reason set or reason code does
// not count as this one.
constexpr u32 terminate_general = 0x100;

// The narrowing loses nothing because this program is built as 32-bit code, where every pointer
// fits in a u32.
u32 address_of(const void* p) { return static_cast<u32>(reinterpret_cast<uptr>(p)); }

class Entry32 : public ::testing::Test {
protected:
    // The table-driven tests also call this at the top of each loop pass, so it has to undo
    // everything a case changes, including gates written by an earlier table load.
    void SetUp() override {
        fake_cpu.reset();
        fake_cpu32.reset();
        fake_sev.reset();
        sev_status_copy = 0;
        std::memset(idt32_gates, 0, sizeof idt32_gates);
        fake_cpu.msrs[ghcb_msr_number] = 0;
    }

    // A processor with SEV whose encryption bit is 51.
    void sev_processor(u64 status, u32 extended_max = 0x8000'001F, u32 leaf_eax = 0xB) {
        fake_cpu.set_cpuid(0x8000'0000, 0, {extended_max, 0, 0, 0});
        // The encryption-bit position is the low six bits of EBX: 0x80000173 & 0x3F = 0x33 = 51.
        // Bit 1 of EAX reports SEV, so the default 0xB has it set.
        fake_cpu.set_cpuid(0x8000'001F, 0, {leaf_eax, 0x8000'0173, 0x1FD, 0x64});
        fake_cpu.msrs[sev_status_msr_number] = status;
    }

    // The termination requests at the end of the hypervisor's log.
    usize trailing_terminations() const {
        usize n = 0;
        // Walks back from the newest request and stops at the first one that differs, so
        // terminations followed by some other request are left out.
        for (auto it = fake_sev.requests.rbegin(); it != fake_sev.requests.rend() && *it == terminate_general; ++it) ++n;
        return n;
    }
};

// The code under run32 is a plain function taking one void pointer, so the result comes back
// through this variable.
u32 position_found;
void find_position(void*) { position_found = sev_cbit_position(); }

TEST_F(Entry32, EncryptionBitPositionOnlyWhenSevIsActive) {
    struct Case {
        const char* name;
        u32 extended_max;
        u32 leaf_eax;
        bool status_msr;  // absent without SEV: reading it would fault
        u64 status;
        u32 position;
    };
    // Each negative case removes one condition. The first keeps the SEV bit in 0xB, so only the
    // leaf limit can stop the lookup; the third reports SEV and has the MSR, but its enable bit is
    // clear.
    const Case cases[] = {
        {"extended leaves end at 0x8000001E", 0x8000'001E, 0xB, false, 0, 0},
        {"no SEV bit", 0x8000'001F, 0x1, false, 0, 0},
        {"SEV reported, not enabled", 0x8000'001F, 0x2, true, 0, 0},
        {"SEV enabled", 0x8000'001F, 0x2, true, sev_status_sev, 51},
        {"SEV-SNP, more extended leaves", 0x8000'0028, 0x1B, true, 0x7, 51},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        sev_processor(c.status, c.extended_max, c.leaf_eax);
        // With the MSR gone, a read of it fails the run, which shows that CPUID is consulted
        // before the status register.
        if (!c.status_msr) fake_cpu.msrs.erase(sev_status_msr_number);
        // A value that is no valid result, so an expected 0 cannot pass merely because nothing was
        // stored.
        position_found = 0xDEAD;
        ASSERT_TRUE(fake::run32(find_position, nullptr)) << fake_cpu32.stop_reason;
        EXPECT_EQ(position_found, c.position);
    }
}

void load_vc_table(void*) { idt32_load_vc(); }

TEST_F(Entry32, TheVcTableHoldsOneInterruptGate) {
    ASSERT_TRUE(fake::run32(load_vc_table, nullptr)) << fake_cpu32.stop_reason;
    const u32 handler = address_of(reinterpret_cast<const void*>(&vc_handle_cpuid32));
    u32 gate[2];
    // Vector 29 is #VC, at byte 29 * 8 = 232. The first word holds handler bits 15:0 under code
    // selector 0x08; the second holds handler bits 31:16 above 0x8E00, a present 32-bit interrupt
    // gate for ring 0.
    std::memcpy(gate, idt32_gates + 29 * 8, sizeof gate);
    EXPECT_EQ(gate[0], (handler & 0xFFFF) | 0x0008'0000);
    EXPECT_EQ(gate[1], (handler & 0xFFFF'0000) | 0x8E00);
    for (u32 vector = 0; vector < 32; ++vector) {
        if (vector == 29) continue;
        for (u32 i = 0; i < 8; ++i) ASSERT_EQ(idt32_gates[vector * 8 + i], 0) << vector;
    }
    u16 limit;
    u32 base;
    // The descriptor is a 16-bit limit directly followed by a 32-bit base, so the base is
    // unaligned and is copied out by bytes. The limit is the last valid offset, 32 * 8 - 1 = 0xFF.
    std::memcpy(&limit, idt32_descriptor, 2);
    std::memcpy(&base, idt32_descriptor + 2, 4);
    EXPECT_EQ(limit, 0x00FF);
    EXPECT_EQ(base, address_of(idt32_gates));
    EXPECT_EQ(fake_cpu32.idt_base, address_of(idt32_gates));
    EXPECT_EQ(fake_cpu32.idt_limit, 0x00FF);

    u8 table[32 * 8] = {};
    idt32_set_gate(0x1234'5678, 3, address_of(table));
    const u8 expected[8] = {0x78, 0x56, 0x08, 0x00, 0x00, 0x8E, 0x34, 0x12};
    EXPECT_EQ(std::memcmp(table + 3 * 8, expected, 8), 0);
    // Six of the eight gate bytes are nonzero, so 256 - 6 = 250 zeros prove that nothing outside
    // entry 3 was written.
    EXPECT_EQ(std::count(table, table + sizeof table, 0), static_cast<long>(sizeof table - 6));
}

TEST_F(Entry32, OneRegisterPerMsrRequest) {
    struct Case {
        const char* name;
        u64 reply;
        u64 result;  // EDX:EAX
    };
    // In a good reply bits 63:32 carry the register value, bits 11:0 are 0x005 and bits 29:12 are
    // zero. Bits 31:30 may echo the register index, so 0xC0000005 is accepted while 0x20000005 is
    // refused.
    const Case cases[] = {
        {"value", 0x1234'5678'0000'0005, 0x1234'5678'0000'0000},
        {"bits 29:12 set", 0x1234'5678'0000'1005, 0xFFFF'FFFF},
        {"bit 29 set", 0x1234'5678'2000'0005, 0xFFFF'FFFF},
        {"register index echoed in bits 31:30", 0x1234'5678'C000'0005, 0x1234'5678'0000'0000},
        {"wrong reply code", 0x1234'5678'0000'0006, 0xFFFF'FFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        fake_sev.msr_reply = [&c](u64, u64) { return c.reply; };
        struct Call {
            u64 result;
        } call{};
        ASSERT_TRUE(fake::run32([](void* p) { static_cast<Call*>(p)->result = ghcb_msr_cpuid_reg32(3, 0x8000'001F); },
                                &call))
            << fake_cpu32.stop_reason;
        EXPECT_EQ(call.result & 0xFFFF'FFFF, c.result & 0xFFFF'FFFF);
        // EDX means something only when EAX is 0, so the upper half is not compared after a
        // failure.
        if ((c.result & 0xFFFF'FFFF) == 0) {
            EXPECT_EQ(call.result >> 32, c.result >> 32);
        }
        // The function goes in the upper half and the index in bits 31:30: 3 << 30 is 0xC0000000,
        // plus request code 0x004. A single entry also shows that a bad reply is not retried.
        EXPECT_EQ(fake_sev.requests, std::vector<u64>{0x8000'001F'C000'0004});
    }
}

// The #VC handler entered as the processor enters it, for CPUID with the
// given registers.
struct VcCall {
    // Holds the values at entry and, after raise_vc32, those the handler left, so expectations
    // read the same object that set up the call.
    fake::cpu32_registers registers;
    u32 error_code;
    fake::vc32_result result;
};
void take_vc(void* p) {
    auto* call = static_cast<VcCall*>(p);
    const u32 handler = address_of(reinterpret_cast<const void*>(&vc_handle_cpuid32));
    call->result = fake::raise_vc32(handler, call->error_code, &call->registers);
}

TEST_F(Entry32, CpuidThroughTheMsrProtocol) {
    sev_processor(sev_status_es);
    fake_cpu.set_cpuid(7, 0, {0x1, 0x2, 0x3, 0x4});
    // Subleaf 1 gets different values so that an answer taken from it, as ECX = 1 asks, would show
    // up in the checks.
    fake_cpu.set_cpuid(7, 1, {0x11, 0x12, 0x13, 0x14});
    VcCall call{};
    call.error_code = 0x72;
    call.registers = {0x5151'5151, 0x5252'5252, 0x5353'5353, 0, 0xBBBB'BBBB, 0xDDDD'DDDD, 1, 7, 0x0000'0CD7, 0, 0};
    ASSERT_TRUE(fake::run32(take_vc, &call)) << fake_cpu32.stop_reason;
    // The protocol has no subfunction: leaf 7 answers as subleaf 0.
    EXPECT_EQ(call.registers.eax, 0x1u);
    EXPECT_EQ(call.registers.ebx, 0x2u);
    EXPECT_EQ(call.registers.ecx, 0x3u);
    EXPECT_EQ(call.registers.edx, 0x4u);
    EXPECT_EQ(call.registers.edi, 0x5151'5151u);
    EXPECT_EQ(call.registers.esi, 0x5252'5252u);
    EXPECT_EQ(call.registers.ebp, 0x5353'5353u);
    // The mask picks the arithmetic flags and the direction flag, all set on entry. The handler's
    // own compares and shifts would disturb them, so they must come back from the saved frame.
    EXPECT_EQ(call.registers.eflags & 0xCD5, 0xCD5u & 0x0CD7);
    EXPECT_TRUE(call.result.advanced);
    EXPECT_TRUE(call.result.stack_balanced);
    // Four requests in register order EAX, EBX, ECX, EDX: the index in bits 31:30 steps the low
    // half through 0x0, 0x4, 0x8 and 0xC in its top digit.
    EXPECT_EQ(fake_sev.requests, (std::vector<u64>{0x7'0000'0004, 0x7'4000'0004, 0x7'8000'0004, 0x7'C000'0004}));
}

TEST_F(Entry32, EveryFailureTerminatesAgainAfterEachWakeUp) {
    struct Case {
        const char* name;
        u32 error_code;
        u32 function;
        u32 extended_max;
        u32 leaf_eax;
        // A register index has two bits, so 4 can never match and leaves every reply honest.
        u64 bad_reply_for_register;  // 4: none
        usize cpuid_requests;
    };
    // The request count shows where each case is refused: 0 for an error code other than CPUID's,
    // 2 when EBX fails after EAX succeeded, and 4 when all registers arrive but the values
    // contradict an SEV guest. EAX 0x9 is 0xB without SEV bit 1.
    const Case cases[] = {
        {"port I/O is not emulated here", 0x7B, 0x1, 0x8000'001F, 0xB, 4, 0},
        {"MSR access is not emulated here", 0x7C, 0x1, 0x8000'001F, 0xB, 4, 0},
        {"the hypervisor refuses EBX", 0x72, 0x1, 0x8000'001F, 0xB, 1, 2},
        {"extended leaves end below 0x8000001F", 0x72, 0x8000'0000, 0x8000'001E, 0xB, 4, 4},
        {"0x8000001F without SEV", 0x72, 0x8000'001F, 0x8000'001F, 0x9, 4, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        sev_processor(sev_status_es, c.extended_max, c.leaf_eax);
        fake_sev.msr_reply = [&c](u64 request, u64 honest) {
            const bool cpuid = (request & 0xFFF) == 0x004;
            // Flipping the two low bits turns reply code 0x005 into 0x006, which the guest must
            // reject.
            return cpuid && ((request >> 30) & 3) == c.bad_reply_for_register ? honest ^ 0x3 : honest;
        };
        // The halt wakes three times and the fourth one ends the run, hence four terminations and
        // four halts after the CPUID requests.
        fake_cpu32.wakeups = 3;
        VcCall call{};
        call.error_code = c.error_code;
        call.registers.eax = c.function;
        EXPECT_FALSE(fake::run32(take_vc, &call));
        EXPECT_EQ(fake_cpu32.stop_reason, "halted");
        EXPECT_EQ(fake_sev.requests.size(), c.cpuid_requests + 4);
        EXPECT_EQ(trailing_terminations(), 4u);
        EXPECT_EQ(fake_cpu32.halts, 4);
        ASSERT_EQ(fake_sev.terminations.size(), 4u);
        EXPECT_EQ(fake_sev.terminations[0].reason_set, 0u);
        EXPECT_EQ(fake_sev.terminations[0].reason_code, 0u);
    }
}

TEST_F(Entry32, AnSevEsGuestFindsTheEncryptionBitThroughVc) {
    sev_processor(sev_status_es);
    fake_cpu.vc_intercepts = true;
    ASSERT_TRUE(fake::run32(
        [](void*) {
            // The table has to be in place before the lookup, whose CPUID instructions now trap.
            idt32_load_vc();
            position_found = sev_cbit_position();
        },
        nullptr))
        << fake_cpu32.stop_reason;
    EXPECT_EQ(position_found, 51u);
    // One trap for leaf 0x80000000 and one for 0x8000001F, each costing four register requests,
    // which gives the 8 below.
    EXPECT_EQ(fake_cpu.count(fake::cpu_op::vc), 2);
    EXPECT_EQ(fake_sev.requests.size(), 8u);
    EXPECT_TRUE(fake_sev.terminations.empty());

    // A hypervisor that hides SEV from an SEV-ES guest ends it.
    SetUp();
    sev_processor(sev_status_es, 0x8000'001E);
    fake_cpu.vc_intercepts = true;
    EXPECT_FALSE(fake::run32(
        [](void*) {
            idt32_load_vc();
            position_found = sev_cbit_position();
        },
        nullptr));
    EXPECT_EQ(trailing_terminations(), static_cast<usize>(fake_cpu32.wakeups + 1));

    // Without the table loaded, the first CPUID has nowhere to go.
    SetUp();
    sev_processor(sev_status_es);
    fake_cpu.vc_intercepts = true;
    EXPECT_FALSE(fake::run32(find_position, nullptr));
    EXPECT_EQ(fake_cpu32.stop_reason, "triple fault: no #VC gate in the 32-bit table");
}

// The 32-bit entry's six pages: 4 GiB in 2 MiB pages, `high` in every
// entry's upper half (the encryption bit, or 0).
alignas(4096) u64 entry_tables[6][512];
// Page 0 points to page 1, whose four entries point to pages 2 to 5, and those hold 4 * 512 = 2048
// large-page entries.
void build_entry_tables(u32 high) {
    std::memset(entry_tables, 0, sizeof entry_tables);
    const u64 base = reinterpret_cast<uptr>(entry_tables);
    const u64 upper = u64{high} << 32;
    entry_tables[0][0] = (base + 0x1000) | 0x007 | upper;
    for (u64 i = 0; i < 4; ++i) entry_tables[1][i] = (base + 0x2000 + i * 0x1000) | 0x007 | upper;
    // Entry i maps physical address i * 2 MiB: i = 513 lands in entry_tables[3][1] with address
    // 0x40200000. In 0x183, bit 7 marks a large page.
    for (u64 i = 0; i < 2048; ++i) entry_tables[2 + i / 512][i % 512] = (i << 21) | 0x183 | upper;
    fake_cpu.cr[3] = base;
}

void verify(void*) { cbit_verify32(); }

TEST_F(Entry32, TheNewTablesMustMapMemoryEncrypted) {
    struct Case {
        const char* name;
        u64 status;
        u32 high;
        bool returns;
        // Two random 32-bit words are needed and each first try fails, so a checked case takes
        // four attempts.
        int rdrand_attempts;
    };
    const Case cases[] = {
        {"no SEV: nothing is checked", 0, 0, true, 0},
        {"the encryption bit set", 1, 1u << (51 - 32), true, 4},
        {"the encryption bit missing", 1, 0, false, 4},
        {"another bit set", 1, 1u << (47 - 32), false, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        sev_processor(sev_status_sev);
        // The processor's MSR reports SEV in every case, so the first one shows that this copy
        // decides whether the check runs.
        sev_status_copy = c.status;
        build_entry_tables(c.high);
        fake_cpu.cr[0] = 0x11;
        fake_cpu.rdrand_succeeds = {false, true, false, true};
        fake_cpu.rdrand_value = 0x1234'5678'9ABC'DEF0;
        // The scratch value is 64 bits wide but 32-bit code accesses it as two words, so both
        // halves are listed.
        fake_cpu32.private_words = {address_of(const_cast<u64*>(&cbit_check_scratch)),
                                    address_of(const_cast<u64*>(&cbit_check_scratch)) + 4};
        EXPECT_EQ(fake::run32(verify, nullptr), c.returns) << fake_cpu32.stop_reason;
        EXPECT_EQ(static_cast<int>(fake_cpu.rdrand_attempts), c.rdrand_attempts);
        if (c.status == 0) {
            EXPECT_EQ(fake_cpu.count(fake::cpu_op::read_cr) + fake_cpu.count(fake::cpu_op::write_cr), 0);
        } else if (c.returns) {
            // Paging went on for the check and off again.
            EXPECT_EQ(fake_cpu.count(fake::cpu_op::write_cr), 2);
            // The starting value 0x11 must return whole: clearing only the paging bit of
            // 0x80000001 would leave 0x1.
            EXPECT_EQ(fake_cpu.cr[0], 0x11u);
        } else {
            EXPECT_EQ(fake_cpu32.stop_reason, "halted");
            EXPECT_EQ(fake_cpu32.halts, fake_cpu32.wakeups + 1);
            // On a mismatch the guest halts with paging still on, so CR0 keeps the value loaded
            // for the check.
            EXPECT_EQ(fake_cpu.cr[0], 0x8000'0001u);
        }
    }
}

}  // namespace
