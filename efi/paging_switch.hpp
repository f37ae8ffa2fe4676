#pragma once
// Changing the paging depth on the EFI path through a copy of the mode-switch
// code below 4 GiB.
#include "image/types.hpp"

// Two pages below 4 GiB: the code, then room for a new top-level table.
extern u64 efi_paging_trampoline;
