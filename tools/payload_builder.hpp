#pragma once
// Host side of the payload: checks a kernel proper's ELF file against what
// the image relies on, derives its relocation table, and packs both into the
// zstd frame the image carries.
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "image/payload.hpp"

namespace payload {

// Every refusal: the text names the problem, nothing has been written.
struct refusal : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct relocation_lists {
    std::vector<u32> list64;  // ascending entries of absolute 64-bit fields
    std::vector<u32> list32;  // ascending entries of sign-extended 32-bit fields
};

struct kernel_payload {
    std::vector<u8> unpacked;    // ELF file, then the relocation table
    std::vector<u8> compressed;  // one zstd frame, then the size trailer
    relocation_lists relocations;
    payload_build_constants constants;
};

// The relocation lists from the relocation sections that `--emit-relocs`
// leaves in the file.
[[nodiscard]] relocation_lists derive_relocations(std::span<const u8> elf);

// The lists of a relocation table in the form the payload carries.
[[nodiscard]] relocation_lists parse_relocation_table(std::span<const u8> table);
[[nodiscard]] std::vector<u8> encode_relocation_table(const relocation_lists& lists);

// One zstd frame as the image reads it (content checksum, no content size,
// window at most 128 MiB) followed by the size trailer; decompressed again
// before it is returned.
[[nodiscard]] std::vector<u8> compress_payload(const std::vector<u8>& unpacked, int compression_level = 19);

// Checks the ELF file and the lists, packs them and unpacks the result again
// to prove it. `compression_level` is zstd's.
[[nodiscard]] kernel_payload build_payload(std::span<const u8> elf, const relocation_lists& lists,
                                           int compression_level);

// The constants as "name=0x..." lines and as a header for image code.
[[nodiscard]] std::string constants_text(const payload_build_constants& c);
[[nodiscard]] std::string constants_header(const payload_build_constants& c);

}  // namespace payload
