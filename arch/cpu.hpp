#pragma once
// The processor instructions the image uses, one small function each. This is
// the only place outside the .S files that holds inline assembly. On the host
// every function calls the fake CPU of the tests instead, so the code above it
// runs unchanged under test.
//
// Port arguments follow the port table's order: value first, then port.
#include "image/types.hpp"

namespace arch {

struct cpuid_result {
    u32 eax;
    u32 ebx;
    u32 ecx;
    u32 edx;
};

constexpr u64 cr0_em = u64{1} << 2;
constexpr u64 cr0_ts = u64{1} << 3;
constexpr u64 cr4_la57 = u64{1} << 12;
constexpr u64 cr4_osxsave = u64{1} << 18;

#if defined(ORVAN_HOST)

// Implemented by the fake CPU (tests/fakes/fake_cpu.cpp).
namespace host {
cpuid_result cpuid(u32 leaf, u32 subleaf);
u64 rdmsr(u32 msr);
void wrmsr(u32 msr, u64 value);
u64 read_cr(int n);
void write_cr(int n, u64 value);
bool rdrand64(u64* value);
u64 rdtsc();
void fninit();
void fnstsw(u16* where);
void fnstcw(u16* where);
void halt();
[[noreturn]] void halt_forever();
[[noreturn]] void halt_forever_on_stack(u64 stack_pointer);
void pause();
void cli();
void sti();
u32 in(u16 port, int width);
void out(u32 value, u16 port, int width);
void invlpg(u64 address);
void lgdt(const void* pointer);
void lidt(const void* pointer);
void rep_movsb(void* dst, const void* src, u64 n);
void rep_stosb(void* dst, u8 value, u64 n);
void call_code(u64 code, u64 argument);
}  // namespace host

inline cpuid_result cpuid(u32 leaf, u32 subleaf = 0) { return host::cpuid(leaf, subleaf); }
inline u64 rdmsr(u32 msr) { return host::rdmsr(msr); }
inline void wrmsr(u32 msr, u64 value) { host::wrmsr(msr, value); }
inline u64 read_cr0() { return host::read_cr(0); }
inline u64 read_cr2() { return host::read_cr(2); }
inline u64 read_cr3() { return host::read_cr(3); }
inline u64 read_cr4() { return host::read_cr(4); }
inline void write_cr0(u64 value) { host::write_cr(0, value); }
inline void write_cr3(u64 value) { host::write_cr(3, value); }
inline void write_cr4(u64 value) { host::write_cr(4, value); }
[[nodiscard]] inline bool rdrand64(u64* value) { return host::rdrand64(value); }
inline u64 rdtsc() { return host::rdtsc(); }
inline void fninit() { host::fninit(); }
inline void fnstsw(u16* where) { host::fnstsw(where); }
inline void fnstcw(u16* where) { host::fnstcw(where); }
inline void halt() { host::halt(); }
[[noreturn]] inline void halt_forever() { host::halt_forever(); }
[[noreturn]] inline void halt_forever_on_stack(u64 stack_pointer) {
    host::halt_forever_on_stack(stack_pointer);
}
inline void pause() { host::pause(); }
inline void cli() { host::cli(); }
inline void sti() { host::sti(); }
inline u8 inb(u16 port) { return static_cast<u8>(host::in(port, 1)); }
inline u16 inw(u16 port) { return static_cast<u16>(host::in(port, 2)); }
inline u32 inl(u16 port) { return host::in(port, 4); }
inline void outb(u8 value, u16 port) { host::out(value, port, 1); }
inline void outw(u16 value, u16 port) { host::out(value, port, 2); }
inline void outl(u32 value, u16 port) { host::out(value, port, 4); }
inline void invlpg(u64 address) { host::invlpg(address); }
inline void lgdt(const void* pointer) { host::lgdt(pointer); }
inline void lidt(const void* pointer) { host::lidt(pointer); }
inline void rep_movsb(void* dst, const void* src, u64 n) { host::rep_movsb(dst, src, n); }
inline void rep_stosb(void* dst, u8 value, u64 n) { host::rep_stosb(dst, value, n); }
inline void call_code(u64 code, u64 argument) { host::call_code(code, argument); }
// Only a hint: nothing a test could see changes.
inline void prefetcht0(const void*) {}

#else

inline cpuid_result cpuid(u32 leaf, u32 subleaf = 0) {
    cpuid_result r;
    asm volatile("cpuid" : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx)
                 : "a"(leaf), "c"(subleaf));
    return r;
}

inline u64 rdmsr(u32 msr) {
    u32 low, high;
    asm volatile("rdmsr" : "=a"(low), "=d"(high) : "c"(msr));
    return static_cast<u64>(high) << 32 | low;
}

inline void wrmsr(u32 msr, u64 value) {
    asm volatile("wrmsr" : : "c"(msr), "a"(static_cast<u32>(value)),
                 "d"(static_cast<u32>(value >> 32)) : "memory");
}

// Control-register reads are volatile and clobber memory so that the compiler
// neither merges nor moves them across a write of the same register.
inline u64 read_cr0() { u64 v; asm volatile("mov %%cr0, %0" : "=r"(v) : : "memory"); return v; }
inline u64 read_cr2() { u64 v; asm volatile("mov %%cr2, %0" : "=r"(v) : : "memory"); return v; }
inline u64 read_cr3() { u64 v; asm volatile("mov %%cr3, %0" : "=r"(v) : : "memory"); return v; }
inline u64 read_cr4() { u64 v; asm volatile("mov %%cr4, %0" : "=r"(v) : : "memory"); return v; }
inline void write_cr0(u64 v) { asm volatile("mov %0, %%cr0" : : "r"(v) : "memory"); }
inline void write_cr3(u64 v) { asm volatile("mov %0, %%cr3" : : "r"(v) : "memory"); }
inline void write_cr4(u64 v) { asm volatile("mov %0, %%cr4" : : "r"(v) : "memory"); }

// One attempt; the carry flag says whether the value is random.
[[nodiscard]] inline bool rdrand64(u64* value) {
    bool ok;
    u64 v;
    asm volatile("rdrand %0" : "=r"(v), "=@ccc"(ok));
    *value = v;
    return ok;
}

inline u64 rdtsc() {
    u32 low, high;
    asm volatile("rdtsc" : "=a"(low), "=d"(high));
    return static_cast<u64>(high) << 32 | low;
}

// Read-modify-write operands: without an FPU nothing is stored, and the
// value the caller preset must survive.
inline void fninit() { asm volatile("fninit" : : : "memory"); }
inline void fnstsw(u16* where) { asm volatile("fnstsw %0" : "+m"(*where)); }
inline void fnstcw(u16* where) { asm volatile("fnstcw %0" : "+m"(*where)); }

inline void halt() { asm volatile("hlt" : : : "memory"); }

// An interrupt or NMI that wakes the processor only reaches the next HLT.
[[noreturn]] inline void halt_forever() {
    for (;;) asm volatile("hlt" : : : "memory");
}

// Halts for ever on the given stack; nothing of the caller's stack is used
// again, not even by an interrupt that wakes the processor.
[[noreturn]] inline void halt_forever_on_stack(u64 stack_pointer) {
    asm volatile("movq %0, %%rsp\n1:\n\thlt\n\tjmp 1b" : : "r"(stack_pointer) : "memory");
    __builtin_unreachable();
}

inline void pause() { asm volatile("pause" : : : "memory"); }
inline void cli() { asm volatile("cli" : : : "memory"); }
inline void sti() { asm volatile("sti" : : : "memory"); }

inline u8 inb(u16 port) { u8 v; asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port)); return v; }
inline u16 inw(u16 port) { u16 v; asm volatile("inw %1, %0" : "=a"(v) : "Nd"(port)); return v; }
inline u32 inl(u16 port) { u32 v; asm volatile("inl %1, %0" : "=a"(v) : "Nd"(port)); return v; }
inline void outb(u8 v, u16 port) { asm volatile("outb %0, %1" : : "a"(v), "Nd"(port)); }
inline void outw(u16 v, u16 port) { asm volatile("outw %0, %1" : : "a"(v), "Nd"(port)); }
inline void outl(u32 v, u16 port) { asm volatile("outl %0, %1" : : "a"(v), "Nd"(port)); }

inline void invlpg(u64 address) {
    asm volatile("invlpg (%0)" : : "r"(address) : "memory");
}
// The pointer is the 10-byte limit-and-base operand of the instruction.
inline void lgdt(const void* pointer) { asm volatile("lgdt (%0)" : : "r"(pointer) : "memory"); }
inline void lidt(const void* pointer) { asm volatile("lidt (%0)" : : "r"(pointer) : "memory"); }

// Byte-string copy and fill upwards (the calling convention keeps the
// direction flag clear). A copy onto an overlapping area above the source
// repeats bytes, as a byte loop would.
inline void rep_movsb(void* dst, const void* src, u64 n) {
    asm volatile("rep movsb" : "+D"(dst), "+S"(src), "+c"(n) : : "memory");
}
inline void rep_stosb(void* dst, u8 value, u64 n) {
    asm volatile("rep stosb" : "+D"(dst), "+c"(n) : "a"(value) : "memory");
}

// Fetches the line into every cache level ahead of its use. A hint: it never
// faults, whatever the address.
inline void prefetcht0(const void* address) { asm volatile("prefetcht0 (%0)" : : "r"(address)); }

// Calls code that the image placed at `code` itself (the copy of the
// paging-depth switch), with one argument.
inline void call_code(u64 code, u64 argument) { reinterpret_cast<void (*)(u64)>(static_cast<uptr>(code))(argument); }

#endif

}  // namespace arch
