#pragma once
// Helpers that let the compiler hold a record to its published layout.
#include "image/types.hpp"

// A field's place and width are the contract with loaders and the kernel
// proper; a change to either must fail the build, not a boot.
#define ORVAN_RECORD_FIELD(record, field, offset, width)                    \
    static_assert(offsetof(record, field) == (offset) &&                   \
                      sizeof(record::field) == (width),                    \
                  #record "::" #field " is not at its published place")

// Four-byte tags are compared as the little-endian u32 their bytes form.
constexpr u32 four_character_tag(const char (&text)[5]) {
    return static_cast<u32>(static_cast<u8>(text[0])) |
           static_cast<u32>(static_cast<u8>(text[1])) << 8 |
           static_cast<u32>(static_cast<u8>(text[2])) << 16 |
           static_cast<u32>(static_cast<u8>(text[3])) << 24;
}
