#pragma once
// Intel TDX guests reach I/O ports only through the hypervisor.

// Swaps the port I/O table for hypervisor calls on a TDX guest; must run
// after the default routines are installed and before any console output.
void tdx_probe_boot();
