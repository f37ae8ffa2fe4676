#pragma once
// The TDX module the host tests run TDCALL against: a test sets how it
// answers and reads the log of every call with the registers it was given.
#include <functional>
#include <vector>

#include "arch/tdx_cpu.hpp"

namespace fake {

struct tdx_call {
    u64 leaf;
    tdx_call_record in;
};

class fake_tdx_module {
public:
    void reset() { *this = fake_tdx_module{}; }

    // Sees the registers as the guest loaded them, may change them, and
    // returns the TDCALL status. Unset: every call succeeds unchanged.
    std::function<u64(u64 leaf, tdx_call_record &registers)> answer;

    std::vector<tdx_call> log;
    // A guest that calls without end fails the test instead of hanging it.
    usize call_budget = 100'000;
};

// Thrown when the guest exceeds the module's call budget.
struct tdx_budget_exhausted {};

extern fake_tdx_module fake_tdx;

}  // namespace fake
