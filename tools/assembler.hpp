#pragma once
// The image assembler: puts the linked real-mode part, the linked
// protected-mode image (which carries the payload) and the headers that
// firmware and loaders read together into one file.
#include <vector>

#include "image/types.hpp"
#include "tools/assembler_elf.hpp"

namespace assembler {

// What the buffer behind the output address must hold on the decompressor
// path. Offsets are from the start of the protected-mode image.
struct buffer_facts {
    u32 image_memory_size;       // protected-mode image in memory, bss and page tables included
    u32 payload_offset;          // compressed_payload
    u32 payload_bytes;           // zstd frame plus the 4-byte size trailer
    u32 unpacked_image_length;
    u64 kernel_span_size;
    u64 decompression_margin;    // what in-place decompression of the frame needs past its output
};

// The smallest page multiple that lets the relocated copy sit at the end of
// the buffer with the output below it: the needed output ends below the end
// of the payload (so below the running code), and the frame lies far enough
// ahead of the bytes decompressed from it. Throws when it does not fit a u32.
[[nodiscard]] u32 required_buffer_size(const buffer_facts& facts);

struct assembled_image {
    std::vector<u8> file;
    u32 payload_bytes;
};

// `kernel_span_size` comes from the payload's build constants; everything
// else is measured in the two links.
[[nodiscard]] assembled_image assemble_image(const elf_file& setup, const elf_file& image,
                                             u64 kernel_span_size);

}  // namespace assembler
