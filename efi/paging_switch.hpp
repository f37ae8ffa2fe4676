#pragma once
// Changing the paging depth on the EFI path through a copy of the mode-switch
// code below 4 GiB.
#include "image/types.hpp"

// Two pages below 4 GiB: the code, then room for a new top-level table.
extern u64 efi_paging_trampoline;

#if defined(ORVAN_HOST)
// Host tests watch the jump into the copied code here instead of taking it.
extern void (*efi_paging_switch_runner)(u64 code, u64 new_root);
#endif
