/*
 * Carries out the instructions that 32-bit guest code hands over with its registers saved, using
 * the same fake processor as the 64-bit tests. run32 sets the point to return to and calls the
 * guest; the handlers read operands from cpu32_registers and write results back there. A fault, a
 * halt without a wakeup or a bad #VC gate stores a reason and jumps back to the innermost run32.
 * #VC delivery and the view of private words depend on what the guest set up earlier through LIDT
 * and CR3.
 */
#include "tests/fakes/fake_cpu32.hpp"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "coco/ghcb_msr.hpp"
#include "tests/fakes/fake_cpu.hpp"

extern "C" {
void fake32_deliver_vc();
void fake32_raise_vc(u32 handler, u32 error_code, fake::cpu32_registers* registers);
extern u32 fake32_vc_handler, fake32_vc_error_code, fake32_vc_return;
extern u32 raise_saved_esp, raise_advanced;
}

namespace fake {

cpu32_model fake_cpu32;

namespace {

std::jmp_buf* stop_point = nullptr;

// Nothing with a destructor may be alive in the frames this jumps over.
[[noreturn]] void stop() {
    if (stop_point == nullptr) {
        std::fprintf(stderr, "32-bit guest stopped outside run32: %s\n", fake_cpu32.stop_reason.c_str());
        std::abort();
    }
    std::longjmp(*stop_point, 1);
}

// Runs one instruction of the fake; a fault or halt it raises stops the guest.
template <typename Instruction>
void guarded(Instruction instruction) {
    try {
        instruction();
        return;
    } catch (const cpu_fault& fault) {
        fake_cpu32.stop_reason = fault.what();
    } catch (const cpu_halted&) {
        fake_cpu32.stop_reason = "halted";
    }
    // Called after the catch blocks, not inside them: a longjmp out of one would skip the release
    // of the exception object.
    stop();
}

constexpr u32 flag_carry = 1u << 0;
constexpr u32 cr0_paging = 1u << 31;

// The 2 MiB leaf that maps `address` in the 4-level tables at CR3, as the
// 32-bit entry builds them; 0 when a level is missing.
u64 leaf_entry(u32 address) {
    constexpr u64 table_address = 0x000F'FFFF'FFFF'F000;
    u64 entry = fake_cpu.cr[3] | 1;
    const int shifts[] = {39, 30, 21};
    for (int shift : shifts) {
        if (!(entry & 1)) return 0;
        // The tables lie below 4 GiB: the 32-bit code built them.
        const auto* table = reinterpret_cast<const u64*>(static_cast<uptr>(entry & table_address & 0xFFFF'F000));
        // Nine address bits pick the entry at each level: 0x4020'0000 takes index 0, then 1, then
        // 1. The last entry comes back unchecked, so the caller must test its present bit.
        entry = table[(u64{address} >> shift) & 511];
    }
    return entry;
}

// A private word reads as itself through a leaf with the encryption bit, and
// as ciphertext through one without; paging on and off again swap the two.
void switch_private_view() {
    // EBX bits 0 to 5 give the position of the encryption bit. Without a set answer this is 0,
    // which is the present bit tested below, so no word changes.
    const u32 cbit = fake_cpu.cpuid_answers[{0x8000'001F, 0}].ebx & 0x3F;
    for (u32 address : fake_cpu32.private_words) {
        const u64 leaf = leaf_entry(address);
        if (!(leaf & 1)) {
            fake_cpu32.stop_reason = "page fault with paging just enabled: no table maps the private word";
            stop();
        }
        // Words mapped with the bit stay as they are; for the others the XOR undoes itself on the
        // second switch, provided the tables still map them the same way.
        if ((leaf >> cbit) & 1) continue;
        *reinterpret_cast<u32*>(static_cast<uptr>(address)) ^= 0x5A5A'5A5A;
    }
}

void deliver_vc(cpu32_registers* r, u32 exit_code) {
    fake_cpu.log.push_back({cpu_op::vc, exit_code, 0});
    constexpr u32 vector = 29;
    if (fake_cpu32.idt_limit < vector * 8 + 7) {
        fake_cpu32.stop_reason = "triple fault: no #VC gate in the 32-bit table";
        stop();
    }
    const auto* gate = reinterpret_cast<const u32*>(static_cast<uptr>(fake_cpu32.idt_base + vector * 8));
    const u32 low = gate[0];
    const u32 high = gate[1];
    // Present, privilege 0, 32-bit interrupt gate, the image's code selector.
    if ((high & 0xFFFF) != 0x8E00 || (low >> 16) != 0x08) {
        fake_cpu32.stop_reason = "triple fault: the #VC gate is not a present 32-bit interrupt gate";
        stop();
    }
    // A handler at 0x0012'3456 is stored as low 0x0008'3456 and high 0x0012'8E00; the halves of
    // its address are joined again here.
    fake32_vc_handler = (high & 0xFFFF'0000) | (low & 0xFFFF);
    fake32_vc_error_code = exit_code;
    fake32_vc_return = r->return_address;
    // Returning from the trampoline now enters fake32_deliver_vc instead of the guest, with the
    // handler, error code and real return address left in the globals.
    r->return_address = static_cast<u32>(reinterpret_cast<uptr>(&fake32_deliver_vc));
}

}  // namespace

bool run32(void (*guest)(void* context), void* context) {
    std::jmp_buf here;
    // Kept so that a nested run32 hands the stop point back to the outer one on both ways out.
    std::jmp_buf* const outer = stop_point;
    stop_point = &here;
    if (setjmp(here) != 0) {
        stop_point = outer;
        return false;
    }
    guest(context);
    stop_point = outer;
    return true;
}

vc32_result raise_vc32(u32 handler, u32 error_code, cpu32_registers* registers) {
    fake32_raise_vc(handler, error_code, registers);
    return {raise_advanced != 0, registers->esp == raise_saved_esp};
}

}  // namespace fake

using fake::cpu32_registers;
using fake::fake_cpu;
using fake::fake_cpu32;

extern "C" {

void fake32_cpuid(cpu32_registers* r) {
    // Tested here because arch::host::cpuid would raise the exception through the 64-bit table
    // instead. Apart from the return address, the saved registers stay as the guest left them.
    if (fake_cpu.vc_intercepts) {
        fake::deliver_vc(r, 0x72);
        return;
    }
    fake::guarded([r] {
        const arch::cpuid_result a = arch::host::cpuid(r->eax, r->ecx);
        r->eax = a.eax;
        r->ebx = a.ebx;
        r->ecx = a.ecx;
        r->edx = a.edx;
    });
}

void fake32_rdmsr(cpu32_registers* r) {
    fake::guarded([r] {
        const u64 value = arch::host::rdmsr(r->ecx);
        r->eax = static_cast<u32>(value);
        r->edx = static_cast<u32>(value >> 32);
    });
}

void fake32_wrmsr(cpu32_registers* r) {
    fake::guarded([r] { arch::host::wrmsr(r->ecx, u64{r->edx} << 32 | r->eax); });
}

void fake32_vmgexit(cpu32_registers*) {
    fake::guarded([] { ghcb_vmgexit(); });
}

void fake32_hlt(cpu32_registers*) {
    fake::guarded([] { arch::host::halt(); });
    // With wakeups at 3, the first three halts return to the guest and the fourth stops it.
    if (++fake_cpu32.halts > fake_cpu32.wakeups) {
        fake_cpu32.stop_reason = "halted";
        fake::stop();
    }
}

void fake32_rdrand_eax(cpu32_registers* r) {
    u64 value = 0;
    const bool ok = arch::host::rdrand64(&value);
    r->eax = static_cast<u32>(value);
    r->eflags = ok ? r->eflags | fake::flag_carry : r->eflags & ~fake::flag_carry;
}

void fake32_rdrand_ebx(cpu32_registers* r) {
    u64 value = 0;
    const bool ok = arch::host::rdrand64(&value);
    r->ebx = static_cast<u32>(value);
    r->eflags = ok ? r->eflags | fake::flag_carry : r->eflags & ~fake::flag_carry;
}

void fake32_read_cr0(cpu32_registers* r) { r->slot = static_cast<u32>(arch::host::read_cr(0)); }

void fake32_write_cr0(cpu32_registers* r) {
    const bool was_on = (fake_cpu.cr[0] & fake::cr0_paging) != 0;
    const bool on = (r->slot & fake::cr0_paging) != 0;
    // Leaving paging restores the words before the write, and entering it changes them after the
    // write, so an on_write_cr hook sees them as stored in both directions.
    if (was_on && !on) fake::switch_private_view();
    arch::host::write_cr(0, r->slot);
    if (!was_on && on) fake::switch_private_view();
}

[[noreturn]] void fake32_vc_resumed_on_the_instruction() {
    fake_cpu32.stop_reason = "the #VC handler resumed on the instruction: it would fault again";
    fake::stop();
}

void fake32_lidt(cpu32_registers* r) {
    fake_cpu.log.push_back({fake::cpu_op::lidt, r->slot, 0});
    const auto* operand = reinterpret_cast<const u8*>(static_cast<uptr>(r->slot));
    std::memcpy(&fake_cpu32.idt_limit, operand, 2);
    std::memcpy(&fake_cpu32.idt_base, operand + 2, 4);
}

}  // extern "C"
