#include "tests/fakes/fake_cpu.hpp"

#include <string>

namespace fake {

fake_cpu_model fake_cpu;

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

cpuid_result cpuid(u32 leaf, u32 subleaf) {
    note(cpu_op::cpuid, leaf, subleaf);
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
    if (fake_cpu.port_in) return fake_cpu.port_in(port, width);
    return width == 1 ? 0xFF : width == 2 ? 0xFFFF : 0xFFFF'FFFF;
}

void out(u32 value, u16 port, int width) {
    note(cpu_op::out, port, value);
    if (fake_cpu.port_out) fake_cpu.port_out(value, port, width);
}

void invlpg(u64 address) { note(cpu_op::invlpg, address); }
void lgdt(const void* pointer) { note(cpu_op::lgdt, reinterpret_cast<uptr>(pointer)); }
void lidt(const void* pointer) { note(cpu_op::lidt, reinterpret_cast<uptr>(pointer)); }

}  // namespace arch::host
