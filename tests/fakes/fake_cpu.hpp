#pragma once
// The processor the host tests run the arch layer against: tests set its
// answers and read the log of every instruction executed.
#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

#include "arch/cpu.hpp"

namespace fake {

enum class cpu_op {
    cpuid, rdmsr, wrmsr, read_cr, write_cr, rdrand, rdtsc, fninit, fnstsw, fnstcw,
    halt, halt_forever, pause, cli, sti, in, out, invlpg, lgdt, lidt,
};

struct cpu_event {
    cpu_op op;
    u64 a;  // leaf, MSR, CR number, port, address
    u64 b;  // subleaf, value, width
};

// Thrown by halt_forever, so that a test can watch a fatal end.
struct cpu_halted {};

// Thrown where the real processor would fault (an MSR it does not have).
struct cpu_fault : std::logic_error {
    using std::logic_error::logic_error;
};

class fake_cpu_model {
public:
    void reset() { *this = fake_cpu_model{}; }

    // Leaves not set answer all zeros.
    void set_cpuid(u32 leaf, u32 subleaf, arch::cpuid_result answer) {
        cpuid_answers[{leaf, subleaf}] = answer;
    }
    // The number of log entries of one kind.
    int count(cpu_op op) const;

    std::map<std::pair<u32, u32>, arch::cpuid_result> cpuid_answers;
    std::map<u32, u64> msrs;  // rdmsr of an MSR missing here faults
    u64 cr[5] = {0x11, 0, 0, 0, 0};
    bool fpu_present = true;
    // RDRAND: each attempt takes the next entry; an empty list always fails.
    std::vector<bool> rdrand_succeeds;
    u64 rdrand_value = 0;
    u64 tsc = 0;
    u64 tsc_step = 0;
    // Raw IN/OUT, when the code under test uses the default port routines.
    std::function<u32(u16 port, int width)> port_in;
    std::function<void(u32 value, u16 port, int width)> port_out;
    // Runs after a control-register write, for what the write changes
    // beyond the register (a new CR3 sees memory through other tables).
    std::function<void(int n, u64 value)> on_write_cr;

    std::vector<cpu_event> log;
    u16 fpu_status = 0xFFFF;
    u16 fpu_control = 0xFFFF;
    std::size_t rdrand_attempts = 0;
};

extern fake_cpu_model fake_cpu;

}  // namespace fake
