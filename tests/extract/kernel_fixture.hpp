#pragma once
// Kernel-like unpacked images for the unpacker's tests, fuzz target and
// benchmark: an ELF64 executable whose section headers come last, followed
// by the relocation table. Unlike the payload builder, it also makes the
// broken ones a build would refuse.
#include <string>
#include <vector>

#include "extract/unpack.hpp"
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

// A small kernel proper as the image carries it, for the tests of the
// routines that have the real unpacker place it: one segment, its entry 0x40
// in, and one 64-bit field that the relocation pass moves by the virtual
// offset.
struct small_kernel {
    static constexpr u64 entry_offset = 0x40;
    static constexpr u64 moved_field = 0x100;
    std::vector<u8> unpacked;
    std::vector<u8> payload;
    std::vector<u8> broken;  // the same, its magic bytes wrong

    static const small_kernel &get();
    // The payload as host_payload describes it to the unpacker.
    host_kernel_payload carried(bool broken_magic) const;
    // The virtual base the copy at placement was relocated for, read back
    // from its moved field.
    static u64 relocated_for(u64 placement);

private:
    small_kernel();
};

}  // namespace fixture
