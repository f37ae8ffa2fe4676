/*
 * Unpacks one built sample payload twice, at the link base and at a higher virtual base, and
 * compares the two outputs byte by byte. The relocation lists are parsed from the separately
 * stored unpacked image, so they serve as the expectation for what may differ. Listed fields must
 * differ by exactly the delta, and all other bytes must be equal.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "extract/unpack.hpp"
#include "image/payload.hpp"
#include "tests/extract/unpack_harness.hpp"
#include "tools/elf_reader.hpp"
#include "tools/payload_builder.hpp"

namespace {

// A file that can't be opened yields an empty vector, which the test's check for an empty payload
// catches.
std::vector<u8> read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Expects name=value lines with hexadecimal values and skips lines without an equals sign.
std::map<std::string, u64> read_constants(const std::string &path) {
    std::map<std::string, u64> constants;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) constants[line.substr(0, eq)] = std::stoull(line.substr(eq + 1), nullptr, 16);
    }
    return constants;
}

// Copies the bytes because relocated fields need not be aligned.
template <typename T>
T read(const u8 *p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The payload the boot tests carry, as the payload builder made it: what
// the builder lists is exactly what the unpacker relocates.
TEST(UnpackSampleKernel, RelocatesExactlyTheFieldsTheBuilderListed) {
    const std::string dir = ORVAN_SAMPLE_PAYLOAD_DIR;
    const std::vector<u8> payload = read_file(dir + "/payload.bin");
    const std::vector<u8> unpacked = read_file(dir + "/unpacked.bin");
    auto constants = read_constants(dir + "/payload.constants");
    ASSERT_FALSE(payload.empty());
    ASSERT_EQ(unpacked.size(), constants["unpacked_image_length"]);
    const elf64_header elf = elf::file(unpacked).header();
    const payload::relocation_lists lists = payload::parse_relocation_table(
        std::span<const u8>(unpacked).subspan(relocation_table_offset(elf)));
    // With an empty list its loop below would pass without checking a single field.
    ASSERT_FALSE(lists.list32.empty());
    ASSERT_FALSE(lists.list64.empty());

    const u64 size = constants["output_buffer_size"];
    u8 *placed = static_cast<u8 *>(std::aligned_alloc(0x20'0000, size));
    u8 *moved = static_cast<u8 *>(std::aligned_alloc(0x20'0000, size));
    // Both buffers start out equal, so bytes the unpacker leaves alone can't show up as
    // differences in the final scan.
    std::memset(placed, 0, size);
    std::memset(moved, 0, size);
    harness::carry(payload, static_cast<u32>(constants["unpacked_image_length"]), constants["relocatable_span"]);
    harness::reset_heap();
    const harness::outcome at_link = harness::unpack(placed, link_physical_base);
    harness::reset_heap();
    // 29 steps of 2 MiB, which keeps the moved base on the segment alignment.
    const u64 delta = 0x3A0'0000;
    const harness::outcome at_moved = harness::unpack(moved, link_physical_base + delta);

    ASSERT_EQ(at_link.fatal, "");
    ASSERT_EQ(at_moved.fatal, "");
    EXPECT_EQ(at_link.result, elf.e_entry - link_physical_base);
    EXPECT_EQ(at_moved.result, at_link.result);
    std::vector<bool> listed(size);
    for (u32 entry : lists.list32) {
        const u64 at = relocation_offset(entry);
        // The sum is formed in 64 bits and cut to 32, as a field may wrap: 0xFFFF'F000 plus the
        // delta gives 0x039F'F000.
        EXPECT_EQ(read<u32>(moved + at), static_cast<u32>(read<u32>(placed + at) + delta)) << "32-bit field " << at;
        for (u64 i = 0; i < 4; ++i) listed[at + i] = true;
    }
    for (u32 entry : lists.list64) {
        const u64 at = relocation_offset(entry);
        EXPECT_EQ(read<u64>(moved + at), read<u64>(placed + at) + delta) << "64-bit field " << at;
        for (u64 i = 0; i < 8; ++i) listed[at + i] = true;
    }
    for (u64 at = 0; at < size; ++at) {
        if (!listed[at] && moved[at] != placed[at]) {
            ADD_FAILURE() << "unlisted byte at " << at << " changed";
            break;
        }
    }
    std::free(moved);
    std::free(placed);
}

}  // namespace
