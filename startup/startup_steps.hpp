#pragma once
// The C++ halves of the 64-bit entry and of the relocated image's tail
// (startup/entry.S calls them between the steps that must be assembly).
#include "image/boot_block.hpp"
#include "image/types.hpp"

// Loaded image, on the destination copy's stack, before the copy.
extern "C" void boot_entry_64_steps(boot_parameter_block* block, u64 paging_switch_page);
// The copy, after its image_bss is clear: returns the kernel proper's entry.
extern "C" u64 relocated_image_steps(boot_parameter_block* block, u64 output);
