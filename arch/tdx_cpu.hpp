#pragma once
// TDCALL, the one way a TDX guest talks to the TDX module (and through it to
// the hypervisor). The only inline assembly outside arch/cpu.hpp; on the host
// the calls reach the fake TDX module of the tests instead.
#include "image/types.hpp"

// The registers a TDCALL exchanges besides RAX, which carries the leaf in
// and the module's status out.
struct tdx_call_record {
    u64 rcx;
    u64 rdx;
    u64 r8;
    u64 r9;
    u64 r10;
    u64 r11;
    u64 r12;
    u64 r13;
    u64 r14;
    u64 r15;
    u64 rbx;
    u64 rdi;
    u64 rsi;
};
static_assert(sizeof(tdx_call_record) == 13 * 8);

namespace arch {

#if defined(ORVAN_HOST)

namespace host {
// Implemented by the fake TDX module (tests/fakes/fake_tdx.cpp). The module
// sees `registers` and leaves its answer there; registers the wrapper does
// not load arrive as zero.
u64 tdcall(u64 leaf, tdx_call_record *registers);
}  // namespace host

// The registers the short forms load: RCX to R11, the rest zero.
inline tdx_call_record tdcall_short_inputs(const tdx_call_record *record) {
    tdx_call_record registers{};
    registers.rcx = record->rcx;
    registers.rdx = record->rdx;
    registers.r8 = record->r8;
    registers.r9 = record->r9;
    registers.r10 = record->r10;
    registers.r11 = record->r11;
    return registers;
}

// RCX to R11 in, nothing back.
inline u64 tdcall_plain(u64 leaf, tdx_call_record *record) {
    tdx_call_record registers = tdcall_short_inputs(record);
    return host::tdcall(leaf, &registers);
}

// RCX to R11 in and back.
inline u64 tdcall_with_outputs(u64 leaf, tdx_call_record *record) {
    tdx_call_record registers = tdcall_short_inputs(record);
    const u64 status = host::tdcall(leaf, &registers);
    record->rcx = registers.rcx;
    record->rdx = registers.rdx;
    record->r8 = registers.r8;
    record->r9 = registers.r9;
    record->r10 = registers.r10;
    record->r11 = registers.r11;
    return status;
}

// All 13 registers in and back.
inline u64 tdcall_full(u64 leaf, tdx_call_record *record) {
    tdx_call_record registers = *record;
    const u64 status = host::tdcall(leaf, &registers);
    *record = registers;
    return status;
}

#else

// Not every assembler knows the mnemonic.
#define ORVAN_TDCALL ".byte 0x66, 0x0f, 0x01, 0xcc\n\t"

inline u64 tdcall_plain(u64 leaf, tdx_call_record *record) {
    u64 rax = leaf;
    register u64 rcx asm("rcx") = record->rcx;
    register u64 rdx asm("rdx") = record->rdx;
    register u64 r8 asm("r8") = record->r8;
    register u64 r9 asm("r9") = record->r9;
    register u64 r10 asm("r10") = record->r10;
    register u64 r11 asm("r11") = record->r11;
    asm volatile(ORVAN_TDCALL
                 : "+a"(rax), "+r"(rcx), "+r"(rdx), "+r"(r8), "+r"(r9), "+r"(r10), "+r"(r11)
                 :
                 : "memory");
    return rax;
}

inline u64 tdcall_with_outputs(u64 leaf, tdx_call_record *record) {
    u64 rax = leaf;
    register u64 rcx asm("rcx") = record->rcx;
    register u64 rdx asm("rdx") = record->rdx;
    register u64 r8 asm("r8") = record->r8;
    register u64 r9 asm("r9") = record->r9;
    register u64 r10 asm("r10") = record->r10;
    register u64 r11 asm("r11") = record->r11;
    asm volatile(ORVAN_TDCALL
                 : "+a"(rax), "+r"(rcx), "+r"(rdx), "+r"(r8), "+r"(r9), "+r"(r10), "+r"(r11)
                 :
                 : "memory");
    record->rcx = rcx;
    record->rdx = rdx;
    record->r8 = r8;
    record->r9 = r9;
    record->r10 = r10;
    record->r11 = r11;
    return rax;
}

// Every general register but RAX, RSP and RBP crosses to the host here, so
// the host's values are wiped before compiled code can pick them up; the
// callee-saved ones are restored by the compiler as usual.
inline u64 tdcall_full(u64 leaf, tdx_call_record *record) {
    u64 rax = leaf;
    tdx_call_record *pointer = record;
    asm volatile(
        "pushq %%rdi\n\t"
        "movq 0x00(%%rdi), %%rcx\n\t"
        "movq 0x08(%%rdi), %%rdx\n\t"
        "movq 0x10(%%rdi), %%r8\n\t"
        "movq 0x18(%%rdi), %%r9\n\t"
        "movq 0x20(%%rdi), %%r10\n\t"
        "movq 0x28(%%rdi), %%r11\n\t"
        "movq 0x30(%%rdi), %%r12\n\t"
        "movq 0x38(%%rdi), %%r13\n\t"
        "movq 0x40(%%rdi), %%r14\n\t"
        "movq 0x48(%%rdi), %%r15\n\t"
        "movq 0x50(%%rdi), %%rbx\n\t"
        "movq 0x60(%%rdi), %%rsi\n\t"
        "movq 0x58(%%rdi), %%rdi\n\t"
        ORVAN_TDCALL
        "xchgq %%rdi, (%%rsp)\n\t"
        "movq %%rcx, 0x00(%%rdi)\n\t"
        "movq %%rdx, 0x08(%%rdi)\n\t"
        "movq %%r8, 0x10(%%rdi)\n\t"
        "movq %%r9, 0x18(%%rdi)\n\t"
        "movq %%r10, 0x20(%%rdi)\n\t"
        "movq %%r11, 0x28(%%rdi)\n\t"
        "movq %%r12, 0x30(%%rdi)\n\t"
        "movq %%r13, 0x38(%%rdi)\n\t"
        "movq %%r14, 0x40(%%rdi)\n\t"
        "movq %%r15, 0x48(%%rdi)\n\t"
        "movq %%rbx, 0x50(%%rdi)\n\t"
        "movq %%rsi, 0x60(%%rdi)\n\t"
        "popq %%rcx\n\t"
        "movq %%rcx, 0x58(%%rdi)\n\t"
        "xorl %%ecx, %%ecx\n\t"
        "xorl %%edx, %%edx\n\t"
        "xorl %%r8d, %%r8d\n\t"
        "xorl %%r9d, %%r9d\n\t"
        "xorl %%r10d, %%r10d\n\t"
        "xorl %%r11d, %%r11d\n\t"
        "xorl %%r12d, %%r12d\n\t"
        "xorl %%r13d, %%r13d\n\t"
        "xorl %%r14d, %%r14d\n\t"
        "xorl %%r15d, %%r15d\n\t"
        "xorl %%ebx, %%ebx\n\t"
        "xorl %%edi, %%edi\n\t"
        : "+a"(rax), "+D"(pointer)
        :
        : "rcx", "rdx", "rbx", "rsi", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "memory", "cc");
    return rax;
}

#undef ORVAN_TDCALL

#endif

}  // namespace arch
