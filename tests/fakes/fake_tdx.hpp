#pragma once
// The TDX module the host tests run TDCALL against, with the hypervisor
// behind it. It answers as Intel's TDX module interface documents:
// TDG.VP.VMCALL (leaf 0) checks which registers the guest exposes and hands
// instruction I/O (sub-function 30) to the hypervisor, which carries it out
// on the fake processor's ports; TDG.MEM.PAGE.ACCEPT (leaf 6) accepts 4 KiB,
// 2 MiB and 1 GiB pages of private memory once each. Every other leaf, and a
// malformed call, gets the module's refusal. A test may also replace the
// whole answer (`answer`) and reads the log of every call.
#include <functional>
#include <vector>

#include "arch/cpu.hpp"
#include "arch/tdx_cpu.hpp"

namespace fake {

// CPUID leaf 0x21 as the processor of a TDX guest answers it: "IntelTDX    "
// in EBX, EDX, ECX.
constexpr arch::cpuid_result tdx_guest_signature{0, 0x6574'6E49, 0x2020'2020, 0x5844'546C};

struct tdx_call {
    u64 leaf;
    tdx_call_record in;
};

// TDCALL status values (RAX) and the VMCALL's own status (R10).
constexpr u64 tdx_success = 0;
constexpr u64 tdx_operand_invalid = 0xC000'0100'0000'0000;
constexpr u64 tdx_page_already_accepted = 0x0000'0B0A'0000'0000;
constexpr u64 tdx_page_size_mismatch = 0xC000'0B0B'0000'0000;
constexpr u64 tdvmcall_invalid_operand = 0x8000'0000'0000'0000;

class fake_tdx_module {
public:
    void reset() { *this = fake_tdx_module{}; }

    // Replaces the module's own answer when set: sees the registers as the
    // guest loaded them, may change them, and returns the TDCALL status.
    std::function<u64(u64 leaf, tdx_call_record &registers)> answer;
    // The hypervisor's status for each port access it is asked for; 0
    // carries the access out.
    u64 io_status = 0;
    // The largest page the guest's private memory is mapped with (0 = 4 KiB,
    // 1 = 2 MiB, 2 = 1 GiB): accepting a larger page is a size mismatch.
    u64 largest_page_level = 2;
    // What has been accepted: [start, end) ranges in the order accepted.
    std::vector<std::pair<u64, u64>> accepted;
    [[nodiscard]] bool is_accepted(u64 address) const;

    std::vector<tdx_call> log;
    // A guest that calls without end fails the test instead of hanging it.
    usize call_budget = 100'000;

    u64 module_answer(u64 leaf, tdx_call_record &registers);
};

// Thrown when the guest exceeds the module's call budget.
struct tdx_budget_exhausted {};

extern fake_tdx_module fake_tdx;

}  // namespace fake
