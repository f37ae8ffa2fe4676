#pragma once
#include "image/types.hpp"

// 0 when the processor can run the 64-bit decompressor and kernel proper, 1
// otherwise. On newer Intel processors it also re-enables the execute-disable
// bit that firmware may have switched off. The image runs it in 32-bit
// protected mode, before long mode exists.
extern "C" u32 check_cpu_requirements();
