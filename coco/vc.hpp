#pragma once
#include "arch/cpu.hpp"
#include "startup/exception_frame.hpp"

struct vc_context;

extern "C" {
// The #VC handlers of the first and second 64-bit stages; each returns into
// the stub, which resumes the faulting code with the registers in the frame.
void vc_handle_cpuid_early(exception_frame* frame, u64 error_code);
void vc_handle_boot(exception_frame* frame, u64 error_code);
}

// 0, or 3 when the instruction at the saved RIP cannot be decoded.
[[nodiscard]] int vc_fetch_and_decode(vc_context* context);
