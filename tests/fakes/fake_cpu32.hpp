#pragma once
// The fake processor as 32-bit code meets it (a -m32 test program): the
// instructions of arch/cpu32.inc arrive here with the registers saved, are
// answered from the same fake processor and hypervisor as the 64-bit tests
// use, and go back in the registers. With `fake_cpu.vc_intercepts` set,
// CPUID raises #VC through the 32-bit table the code loaded with LIDT.
//
// A 32-bit program cannot throw through the assembly it runs, so whatever
// ends the guest (a halt that is not woken again, a fault, a triple fault)
// jumps back to where `run32` was called, with the reason.
#include <string>
#include <vector>

#include "image/types.hpp"

namespace fake {

// The registers as the trampolines save them: PUSHAL's order, then the
// flags, the return address and the macro's stack slot where it has one.
struct cpu32_registers {
    u32 edi, esi, ebp, esp, ebx, edx, ecx, eax;
    u32 eflags;
    u32 return_address;
    u32 slot;
};

struct cpu32_model {
    void reset() { *this = cpu32_model{}; }

    // HLT returns (the processor woke up) this many times, then the guest
    // is taken to have stopped.
    int wakeups = 3;
    int halts = 0;
    // The table the last LIDT loaded: limit and base.
    u16 idt_limit = 0;
    u32 idt_base = 0;
    // Words that were written as private memory while paging was off: read
    // through page tables that map them without the encryption bit they
    // show ciphertext (the stored value, changed), until paging is off again.
    std::vector<u32> private_words;

    // Why the guest stopped, once `run32` has returned false.
    std::string stop_reason;
};

extern cpu32_model fake_cpu32;

// Runs `guest` until it returns (true) or stops (false, with the reason).
bool run32(void (*guest)(void* context), void* context);

// Delivers #VC with `error_code` to `handler` as the processor would, with
// the guest registers from `registers`, and writes back what the handler
// left there. The frame's EIP points two bytes before the return point;
// `advanced` says whether the handler moved it past those two bytes.
struct vc32_result {
    bool advanced;
    bool stack_balanced;
};
vc32_result raise_vc32(u32 handler, u32 error_code, cpu32_registers* registers);

}  // namespace fake
