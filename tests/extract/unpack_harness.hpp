#pragma once
// Runs the unpacker the way both boot paths do and records how it ended.
#include <span>
#include <string>
#include <vector>

#include "extract/unpack.hpp"
#include "image/types.hpp"

namespace harness {

struct outcome {
    u64 result;                         // meaningful when fatal is empty
    std::string fatal;                  // message of the halt, if it halted
    std::vector<std::string> reported;  // texts given to the error callback
};

// Points the unpacker at a payload with its build constants.
void carry(std::span<const u8> payload, u32 unpacked_image_length, u64 relocatable_span);

// Empties the boot heap and sets its bounds as the extraction driver does.
void reset_heap();

// With the EFI stub's kind of callback, which logs and returns.
outcome unpack(u8 *output, u64 virtual_base);

}  // namespace harness
