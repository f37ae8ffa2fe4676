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
#include "startup/exception_frame.hpp"

namespace fake {

enum class cpu_op {
    cpuid, rdmsr, wrmsr, read_cr, write_cr, rdrand, rdtsc, fninit, fnstsw, fnstcw,
    halt, halt_forever, pause, cli, sti, in, out, invlpg, lgdt, lidt, rep_movsb, rep_stosb,
    vc,  // a #VC raised instead of running an instruction; a = the exit code
    flush_page, enter_kernel,
    call_code,  // a = the code's address, b = its argument
};

struct cpu_event {
    cpu_op op;
    u64 a;  // leaf, MSR, CR number, port, address, string length
    u64 b;  // subleaf, value, width
};

// Thrown by halt_forever, so that a test can watch a fatal end.
struct cpu_halted {};

// Thrown by the jump to the kernel proper when the test set no kernel_entry.
struct kernel_entered {
    u64 entry;
    u64 block;
};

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
    // The jump to the kernel proper (efi_enter_kernel); it must not return.
    std::function<void(u64 entry, u64 block)> kernel_entry;
    // A call into code that the image placed itself (the paging-depth
    // switch's copy), which the fake processor cannot run: the log records
    // it, and a test may do here what the code would have done.
    std::function<void(u64 code, u64 argument)> code_call;
    // Runs after a control-register write, for what the write changes
    // beyond the register (a new CR3 sees memory through other tables).
    std::function<void(int n, u64 value)> on_write_cr;
    // An SEV-ES guest: CPUID, IN, OUT and RDTSC do not run but raise #VC
    // (vector 29, the SVM exit code as error code) through the table the last
    // LIDT loaded. The handler must resume right after the instruction with
    // its results in the frame; the bytes it decodes lie at the frame's RIP.
    bool vc_intercepts = false;
    u64 idt_base = 0;
    u16 idt_limit = 0;

    std::vector<cpu_event> log;
    u16 fpu_status = 0xFFFF;
    u16 fpu_control = 0xFFFF;
    std::size_t rdrand_attempts = 0;
};

extern fake_cpu_model fake_cpu;

// The handler that the trap entry stub at `address` calls, or null; set by
// the host's trap stubs (tests/fakes/fake_trap_stubs.cpp), which do what the
// image's stubs do.
using trap_handler = void (*)(exception_frame* frame, u64 error_code);
extern trap_handler (*trap_stub_handler)(u64 address);

}  // namespace fake
