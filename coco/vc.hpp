/*
 * Declares the #VC handlers with C linkage, so their symbols stay unmangled.
 */
#pragma once
#include "arch/cpu.hpp"
#include "startup/exception_frame.hpp"

extern "C" {
void vc_handle_cpuid_early(exception_frame* frame, u64 error_code);
void vc_handle_boot(exception_frame* frame, u64 error_code);
}
