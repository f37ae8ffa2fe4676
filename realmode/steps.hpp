#pragma once
// The steps of the setup's main sequence, in the order setup_main runs them.
#include "image/types.hpp"

extern "C" [[noreturn]] void setup_main();
[[nodiscard]] int cpu_requirements_verify();
void memory_map_probe();
void edd_probe();
void video_setup();
[[nodiscard]] int a20_gate_open();
[[noreturn]] void protected_mode_enter();

// Heap end for a loader that gives one: 1 KiB stays free below the stack.
u32 heap_limit_for(u16 heap_boundary_offset, u32 stack_pointer);
// The command line of the oldest protocol, or 0 when the record is not valid.
u32 old_command_line_address(u16 magic, u16 offset, u16 move_size, u16 segment);
