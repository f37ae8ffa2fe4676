#pragma once
// The one buffer every E820 call fills.
#include "image/e820.hpp"

// A range as the setup asks for it (20 bytes), and room for the attributes
// dword of the 24-byte form, which a BIOS may write whatever size it was
// asked for.
struct [[gnu::packed]] e820_answer {
    e820_range_descriptor range;
    u32 extended_attributes;
};
static_assert(sizeof(e820_answer) == 24);

extern e820_answer e820_result_buffer;
