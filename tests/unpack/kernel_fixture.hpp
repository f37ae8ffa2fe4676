#pragma once
// Kernel-like payloads for the unpacker's tests, fuzz target and benchmark:
// an ELF64 executable whose section headers come last, followed by the
// relocation table, compressed the way the image's build compresses it.
#include <string>
#include <vector>

#include "image/types.hpp"

namespace fixture {

constexpr u64 link_base = 0x0100'0000;
constexpr u64 link_virtual_base = 0xFFFF'FFFF'8100'0000;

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

// One zstd frame with the image build's parameters (content checksum, no
// content size, no dictionary identifier, window log 27), then the 4-byte
// size trailer.
std::vector<u8> compress_payload(const std::vector<u8> &unpacked, int level);

// Fills bytes with something that compresses roughly like machine code and
// data; the same seed gives the same bytes.
void fill_kernel_like(u8 *bytes, usize size, u32 seed);

}  // namespace fixture
