#pragma once
// Kernel-like unpacked images for the unpacker's tests, fuzz target and
// benchmark: an ELF64 executable whose section headers come last, followed
// by the relocation table. Unlike the payload builder, it also makes the
// broken ones a build would refuse.
#include <string>
#include <vector>

#include "image/payload.hpp"

namespace fixture {


struct segment {
    u32 type;
    u64 file_offset;
    u64 physical;
    u64 file_size;
    u64 align;
};

struct kernel_layout {
    std::vector<segment> segments;
    u64 entry;              // physical entry address
    u64 section_headers_at; // file offset of the section-header table
    u16 section_count;
    std::vector<u32> list64; // relocation entries, ascending
    std::vector<u32> list32;
};

// The relocation entry for a field at output offset offset.
constexpr u32 entry_for(u64 offset) { return static_cast<u32>(link_virtual_base + offset); }

// The unpacked image: headers, segment bytes as the caller left them in
// image (which must already be large enough), section headers, table.
std::vector<u8> build_unpacked_image(const kernel_layout &layout, std::vector<u8> image);

// Fills bytes with something that compresses roughly like machine code and
// data; the same seed gives the same bytes.
void fill_kernel_like(u8 *bytes, usize size, u32 seed);

}  // namespace fixture
