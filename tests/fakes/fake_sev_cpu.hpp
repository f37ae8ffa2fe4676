#pragma once
// The SEV-SNP instructions of the fake processor: tests set the answers and
// read which pages were validated or rescinded, in order.
#include <functional>
#include <vector>

#include "arch/sev_cpu.hpp"

namespace fake {

struct pvalidate_event {
    u64 address;
    bool validate;
};

struct fake_sev_cpu_model {
    void reset() { *this = fake_sev_cpu_model{}; }

    arch::pvalidate_result pvalidate_answer{0, false};
    std::vector<pvalidate_event> pvalidated;
    u32 rmpadjust_answer = 0;  // 0: the guest runs at VMPL0
    std::vector<u64> rmpadjusted;
    u64 xcr0 = 1;
    u64 rflags = arch::rflags_interrupt;
    // The SVSM behind VMGEXIT; unset leaves the registers as they were.
    std::function<void(arch::svsm_registers&)> svsm;
    int svsm_calls = 0;
};

extern fake_sev_cpu_model fake_sev_cpu;

}  // namespace fake
