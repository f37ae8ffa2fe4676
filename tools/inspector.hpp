#pragma once
// The image inspector: reads an image file back into its parts, prints them,
// and checks them against the layout that loaders, firmware and the start-up
// code rely on. Every read is bounded by the file; a file that cannot be an
// image gives an inspect_error, never a read outside it.
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "image/boot_protocol_header.hpp"
#include "image/compat_entry_record.hpp"
#include "image/image_info_block.hpp"
#include "image/payload.hpp"
#include "image/pe_coff.hpp"
#include "image/types.hpp"

namespace inspector {

struct inspect_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct compat_list {
    std::vector<compat_entry_record> records;
    bool terminated = false;  // a zero kind byte ends the list inside .compat
};

struct frame_facts {
    u32 magic = 0;
    u8 descriptor = 0;
    u8 window_descriptor = 0;  // 0 when the frame is single-segment
    u64 window_size = 0;
    u32 header_bytes = 0;
    u32 raw_blocks = 0, rle_blocks = 0, compressed_blocks = 0;
    u64 largest_block = 0;
    u64 frame_bytes = 0;       // header, blocks and checksum
    std::string problem;       // why the block walk stopped, if it did
};

struct relocation_range {
    usize count = 0;
    u64 lowest = 0, highest = 0;  // field offsets from the output
    bool ascending = true;
};

struct unpacked_facts {
    u8 elf_class = 0, elf_data = 0;
    u16 e_type = 0, e_machine = 0;
    u64 e_entry = 0, e_phoff = 0, e_shoff = 0;
    u16 e_phnum = 0, e_shnum = 0;
    std::vector<elf64_program_header> program_headers;
    u64 table_offset = 0;
    relocation_range list64, list32;
    std::string problem;       // empty when the ELF and the table were read
};

struct payload_facts {
    u32 offset = 0;            // image offset
    u32 bytes = 0;             // frame plus trailer
    u32 trailer = 0;
    frame_facts frame;
    std::optional<u64> margin; // in-place decompression margin, when measurable
    std::optional<u64> unpacked_bytes;
    std::string unpack_problem;
    std::optional<unpacked_facts> unpacked;
};

struct image_facts {
    u64 file_size = 0;
    stub_header stub{};
    pe_image_headers pe{};
    boot_protocol_header header{};
    compat_list compat;
    image_info_block info{};
    payload_facts payload;
};

// `unpack_limit` bounds the memory spent on decompressing the payload: a
// larger trailer leaves the payload unread, with the reason in
// unpack_problem.
[[nodiscard]] image_facts read_image(std::span<const u8> file, u64 unpack_limit);

// Every field, one per line, grouped by record.
[[nodiscard]] std::string describe(const image_facts& image);

// One text per violated invariant, naming the field; empty when the image
// holds together.
[[nodiscard]] std::vector<std::string> check_image(const image_facts& image, std::span<const u8> file);

}  // namespace inspector
