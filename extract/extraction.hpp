#pragma once
// The decompressor's main step: from a block and an output address to the
// entry address of a placed, relocated kernel proper.
#include "image/boot_block.hpp"
#include "image/types.hpp"

// The end of the virtual range the kernel proper must lie in.
constexpr u64 kernel_mapping_limit = 0x4000'0000;

// Zero-initialised room for the block's sanitising rule.
extern boot_parameter_block boot_block_scratch;

// Called once by the relocated start-up code, on the boot stack with
// interrupts off and the identity map in place. Returns the absolute entry
// address; every failure halts instead. C linkage: the caller is assembly.
extern "C" u64 run_extraction(boot_parameter_block *block, u64 output);
