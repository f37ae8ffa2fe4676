#pragma once
// Intel TDX guests reach I/O ports only through the hypervisor: the TDX
// module forwards each access as a VMCALL.
#include "arch/tdx_cpu.hpp"
#include "image/types.hpp"

// True when CPUID leaf 0x21 carries the TDX module's signature.
[[nodiscard]] bool tdx_guest_signature();

// Status of the VMCALL itself (0 = done); a call that the TDX module refuses
// ends the boot.
[[nodiscard]] u64 tdvmcall_checked(tdx_call_record *record);
[[noreturn]] void tdvmcall_fail();

u8 tdvmcall_port_inb(u16 port);
void tdvmcall_port_outb(u8 value, u16 port);
void tdvmcall_port_outw(u16 value, u16 port);

// Swaps the port I/O table for hypervisor calls on a TDX guest; must run
// after the default routines are installed and before any console output.
void tdx_probe_boot();
