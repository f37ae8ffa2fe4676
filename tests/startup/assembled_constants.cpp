#include "startup/kaslr.hpp"

// What the image assembler writes into startup/entry.S's data in a built
// image, which the host build does not have: 64 MiB here.
extern "C" const u32 built_required_buffer_size = 0x400'0000;
