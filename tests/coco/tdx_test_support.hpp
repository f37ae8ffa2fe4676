#pragma once
// What the TDX tests share: a fatal end that a test can catch with its text,
// the processor's TDX signature and a module that logs what it accepts.
#include <string>
#include <vector>

#include "arch/cpu.hpp"
#include "image/types.hpp"

namespace tdx_test {

// Thrown by the test's fatal_error, carrying the message it was given.
struct fatal_stop {
    std::string message;
};

extern std::vector<std::string> warnings;

// CPUID leaf 0x21 as a TDX guest sees it: "IntelTDX    " in EBX, EDX, ECX.
constexpr arch::cpuid_result tdx_signature{0, 0x6574'6E49, 0x2020'2020, 0x5844'546C};

// A fresh processor, module and platform latch; the processor is a TDX guest
// when asked.
void fresh_platform(bool tdx_guest);

}  // namespace tdx_test
