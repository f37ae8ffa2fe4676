#pragma once
// A second, independent reading of the payload rules for the tests: places
// an unpacked image's segments and applies its relocation lists the way the
// image must, without sharing code with the image.
#include <vector>

#include "image/types.hpp"

struct placed_kernel {
    std::vector<u8> output;  // from the load address, kernel span rounded up to 4 KiB
    u64 entry_offset;
};

// `virtual_base` as the unpacker takes it: 0x1000000 is the link placement.
// With `skip_32bit_list` the 32-bit fields are left as linked.
placed_kernel place_kernel(const std::vector<u8>& unpacked, u64 kernel_span_size, u64 virtual_base,
                           bool skip_32bit_list = false);

std::vector<u8> read_binary_file(const char* path);
