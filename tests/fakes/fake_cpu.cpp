#include "tests/fakes/fake_cpu.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace fake {

fake_cpu_model fake_cpu;
trap_handler (*trap_stub_handler)(u64 address) = nullptr;

int fake_cpu_model::count(cpu_op op) const {
    int n = 0;
    for (const cpu_event& e : log)
        if (e.op == op) ++n;
    return n;
}

}  // namespace fake

namespace arch::host {

using fake::cpu_op;
using fake::fake_cpu;

static void note(cpu_op op, u64 a = 0, u64 b = 0) { fake_cpu.log.push_back({op, a, b}); }

namespace {

std::string hex(u64 value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

// The handler address of a present gate of the loaded 64-bit table; an
// exception without one ends in a triple fault.
u64 gate_handler(u32 vector) {
    if (fake_cpu.idt_limit < vector * 16 + 15) throw fake::cpu_fault("triple fault: no gate " + hex(vector));
    const auto* gate = reinterpret_cast<const u8*>(static_cast<uptr>(fake_cpu.idt_base + vector * 16));
    if (!(gate[5] & 0x80)) throw fake::cpu_fault("triple fault: gate " + hex(vector) + " not present");
    u16 low = 0, middle = 0;
    u32 high = 0;
    std::memcpy(&low, gate, 2);
    std::memcpy(&middle, gate + 6, 2);
    std::memcpy(&high, gate + 8, 4);
    return u64{high} << 32 | u64{middle} << 16 | low;
}

// An intercepted instruction of an SEV-ES guest: #VC until the handler has
// carried it out. A handler that leaves RIP on the instruction (the next
// chunk of a string instruction) gets the next #VC; one that resumes
// anywhere but right after it would run from the middle of other bytes.
exception_frame raise_vc(u64 exit_code, std::initializer_list<u8> bytes, exception_frame frame) {
    u8 text[16];
    std::memset(text, 0x90, sizeof text);
    std::copy(bytes.begin(), bytes.end(), text);
    const u64 start = reinterpret_cast<uptr>(text);
    frame.rip = start;
    frame.cs = 0x10;
    frame.rflags = 0x2;
    for (int attempt = 0; frame.rip == start; ++attempt) {
        if (attempt == 100'000) throw fake::cpu_fault("the instruction raises #VC without end");
        note(cpu_op::vc, exit_code);
        const u64 stub = gate_handler(29);
        const fake::trap_handler handler = fake::trap_stub_handler ? fake::trap_stub_handler(stub) : nullptr;
        if (handler == nullptr) throw fake::cpu_fault("#VC gate leads to " + hex(stub) + ", no trap stub");
        frame.error_code = exit_code;
        handler(&frame, exit_code);
    }
    if (frame.rip != start + bytes.size()) {
        throw fake::cpu_fault("#VC handler resumed at +" + hex(frame.rip - start) + ", not after the instruction");
    }
    return frame;
}

}  // namespace

cpuid_result cpuid(u32 leaf, u32 subleaf) {
    note(cpu_op::cpuid, leaf, subleaf);
    if (fake_cpu.vc_intercepts) {
        exception_frame frame{};
        frame.rax = leaf;
        frame.rcx = subleaf;
        frame = raise_vc(0x72, {0x0F, 0xA2}, frame);
        return {static_cast<u32>(frame.rax), static_cast<u32>(frame.rbx), static_cast<u32>(frame.rcx),
                static_cast<u32>(frame.rdx)};
    }
    auto it = fake_cpu.cpuid_answers.find({leaf, subleaf});
    return it == fake_cpu.cpuid_answers.end() ? cpuid_result{} : it->second;
}

u64 rdmsr(u32 msr) {
    note(cpu_op::rdmsr, msr);
    auto it = fake_cpu.msrs.find(msr);
    if (it == fake_cpu.msrs.end()) throw fake::cpu_fault("rdmsr of an absent MSR " + std::to_string(msr));
    return it->second;
}

void wrmsr(u32 msr, u64 value) {
    note(cpu_op::wrmsr, msr, value);
    fake_cpu.msrs[msr] = value;
}

u64 read_cr(int n) {
    note(cpu_op::read_cr, static_cast<u64>(n));
    return fake_cpu.cr[n];
}

void write_cr(int n, u64 value) {
    note(cpu_op::write_cr, static_cast<u64>(n), value);
    fake_cpu.cr[n] = value;
    if (fake_cpu.on_write_cr) fake_cpu.on_write_cr(n, value);
}

bool rdrand64(u64* value) {
    note(cpu_op::rdrand);
    const std::size_t attempt = fake_cpu.rdrand_attempts++;
    const bool ok = attempt < fake_cpu.rdrand_succeeds.size() && fake_cpu.rdrand_succeeds[attempt];
    // A failed RDRAND leaves 0 in the register.
    *value = ok ? fake_cpu.rdrand_value : 0;
    return ok;
}

u64 rdtsc() {
    note(cpu_op::rdtsc);
    if (fake_cpu.vc_intercepts) {
        const exception_frame frame = raise_vc(0x6E, {0x0F, 0x31}, exception_frame{});
        return frame.rdx << 32 | (frame.rax & 0xFFFF'FFFF);
    }
    const u64 now = fake_cpu.tsc;
    fake_cpu.tsc += fake_cpu.tsc_step;
    return now;
}

// The x87 unit comes up with status 0 and control word 0x037F; without one
// the stores leave memory as it was.
void fninit() {
    note(cpu_op::fninit);
    if (fake_cpu.cr[0] & (cr0_em | cr0_ts)) throw fake::cpu_fault("fninit with CR0.EM or CR0.TS set");
    if (fake_cpu.fpu_present) {
        fake_cpu.fpu_status = 0;
        fake_cpu.fpu_control = 0x037F;
    }
}

void fnstsw(u16* where) {
    note(cpu_op::fnstsw);
    if (fake_cpu.fpu_present) *where = fake_cpu.fpu_status;
}

void fnstcw(u16* where) {
    note(cpu_op::fnstcw);
    if (fake_cpu.fpu_present) *where = fake_cpu.fpu_control;
}

void halt() { note(cpu_op::halt); }

void halt_forever() {
    note(cpu_op::halt_forever);
    throw fake::cpu_halted{};
}

// The halt event carries the stack pointer the processor halts on.
void halt_forever_on_stack(u64 stack_pointer) {
    note(cpu_op::halt_forever, stack_pointer);
    throw fake::cpu_halted{};
}

void pause() { note(cpu_op::pause); }
void cli() { note(cpu_op::cli); }
void sti() { note(cpu_op::sti); }

u32 in(u16 port, int width) {
    note(cpu_op::in, port, static_cast<u64>(width));
    if (fake_cpu.vc_intercepts) {
        exception_frame frame{};
        frame.rdx = port;
        frame = width == 1 ? raise_vc(0x7B, {0xEC}, frame)
                : width == 2 ? raise_vc(0x7B, {0x66, 0xED}, frame)
                             : raise_vc(0x7B, {0xED}, frame);
        return static_cast<u32>(frame.rax & (0xFFFF'FFFFu >> (32 - 8 * width)));
    }
    if (fake_cpu.port_in) return fake_cpu.port_in(port, width);
    return width == 1 ? 0xFF : width == 2 ? 0xFFFF : 0xFFFF'FFFF;
}

void out(u32 value, u16 port, int width) {
    note(cpu_op::out, port, value);
    if (fake_cpu.vc_intercepts) {
        exception_frame frame{};
        frame.rax = value;
        frame.rdx = port;
        if (width == 1) raise_vc(0x7B, {0xEE}, frame);
        else if (width == 2) raise_vc(0x7B, {0x66, 0xEF}, frame);
        else raise_vc(0x7B, {0xEF}, frame);
        return;
    }
    if (fake_cpu.port_out) fake_cpu.port_out(value, port, width);
}

void invlpg(u64 address) { note(cpu_op::invlpg, address); }
void lgdt(const void* pointer) { note(cpu_op::lgdt, reinterpret_cast<uptr>(pointer)); }
// LIDT copies the limit and base into the processor.
void lidt(const void* pointer) {
    note(cpu_op::lidt, reinterpret_cast<uptr>(pointer));
    std::memcpy(&fake_cpu.idt_limit, pointer, 2);
    std::memcpy(&fake_cpu.idt_base, static_cast<const u8*>(pointer) + 2, 8);
}

// Byte by byte upwards, as the instructions are defined; an overlapping
// destination above the source repeats bytes, as on the real processor.
void rep_movsb(void* dst, const void* src, u64 n) {
    note(cpu_op::rep_movsb, n);
    auto* d = static_cast<volatile u8*>(dst);
    const auto* s = static_cast<const volatile u8*>(src);
    for (u64 i = 0; i < n; ++i) d[i] = s[i];
}

void rep_stosb(void* dst, u8 value, u64 n) {
    note(cpu_op::rep_stosb, n, value);
    auto* d = static_cast<volatile u8*>(dst);
    for (u64 i = 0; i < n; ++i) d[i] = value;
}

void call_code(u64 code, u64 argument) {
    note(cpu_op::call_code, code, argument);
    if (fake_cpu.code_call) fake_cpu.code_call(code, argument);
}

}  // namespace arch::host
