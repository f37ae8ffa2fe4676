#pragma once
// The pieces of opening the A20 gate.
#include "image/types.hpp"

// Non-zero when the gate is found open within loops tries.
u32 a20_wraparound_test(u32 loops);
// 0 when the 8042 controller is empty and takes input, -1 when none answers.
[[nodiscard]] int kbc_drain();
