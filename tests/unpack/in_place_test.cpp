#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <zstd.h>

#include "extract/unpack.hpp"
#include "tests/unpack/kernel_fixture.hpp"
#include "tools/payload_builder.hpp"
#include "tests/unpack/unpack_harness.hpp"

namespace {

constexpr u64 two_mib = 0x20'0000;
constexpr u64 align_up(u64 v, u64 a) { return (v + a - 1) & ~(a - 1); }

// The run-time layout of the decompressor path, scaled down: the output at
// the start of a buffer of required_buffer_size, the relocated image copy
// at its end, the payload near the copy's start and the running code, data,
// heap and page tables behind the payload.
struct image_model {
    static constexpr u64 payload_offset = 0x2CC;
    u64 code_offset;
    u64 image_memory_size;
    u64 needed_output;
    u64 in_place_distance;   // D - A for which the output ends a margin short of the frame's end
    u64 clear_code_distance; // D - A for which the output buffer ends at the running code
    u64 required_buffer_size;
};

// What the image assembler reserves: room for the frame to be decompressed
// in place with zstd's margin, and for the whole output buffer below the
// running code.
image_model model_for(const std::vector<u8> &payload, u64 unpacked_length) {
    image_model m{};
    const usize frame_length = payload.size() - 4;
    const usize margin = ZSTD_decompressionMargin(payload.data(), frame_length);
    m.code_offset = align_up(image_model::payload_offset + payload.size(), 64);
    m.image_memory_size = align_up(m.code_offset + 0x6'0000, 0x1000);
    m.needed_output = align_up(unpacked_length, two_mib);
    m.in_place_distance = unpacked_length + margin - (image_model::payload_offset + frame_length);
    m.clear_code_distance = m.needed_output - m.code_offset;
    m.required_buffer_size =
        align_up(std::max(m.in_place_distance, m.clear_code_distance) + m.image_memory_size, 0x1000);
    return m;
}

u8 canary(u64 at) { return static_cast<u8>((at * 131) ^ 0x5C); }

// A kernel that fills its output buffer almost to the 2 MiB step, so that
// the decompression margin, not the output buffer, decides the size.
struct big_kernel {
    std::vector<u8> unpacked;
    std::vector<u8> payload;
    static constexpr u64 span = 0x3C'0000 - 8;
    big_kernel() {
        fixture::kernel_layout k;
        k.segments = {
            {1, 0x1'0000, 0x100'0000, 0x20'0000, two_mib},
            {4, 0x3D'0000, 0x100'0000, 0x100, 4},
            {1, 0x21'0000, 0x120'0000, 0x1C'0000, two_mib},
        };
        k.entry = 0x100'1000;
        k.section_headers_at = 0x3D'8000;
        k.section_count = 37;
        for (u64 i = 0; i < 10'000; ++i) k.list64.push_back(fixture::entry_for(i * 0x180 + 0x18));
        for (u64 i = 0; i < 6'000; ++i) k.list32.push_back(fixture::entry_for(i * 0x280 + 0x7));
        std::vector<u8> image(k.section_headers_at);
        fixture::fill_kernel_like(image.data(), image.size(), 7);
        unpacked = fixture::build_unpacked_image(k, std::move(image));
        payload = payload::compress_payload(unpacked, 19);
    }
};

TEST(UnpackInPlace, RequiredBufferSizeLeavesCodeBehindThePayloadIntact) {
    const big_kernel kernel;
    const u64 length = kernel.unpacked.size();
    const image_model m = model_for(kernel.payload, length);
    // The case worth showing: the frame is read from memory the output
    // overwrites, and the margin sets the buffer size.
    ASSERT_GT(m.in_place_distance, m.clear_code_distance);
    const u64 d_offset = m.required_buffer_size - m.image_memory_size;
    ASSERT_LT(d_offset + image_model::payload_offset, length);

    // Canaries from the code behind the payload up to the end of the buffer
    // and one page beyond it.
    const u64 allocated = align_up(m.required_buffer_size + 0x1000, two_mib);
    u8 *buffer = static_cast<u8 *>(std::aligned_alloc(two_mib, allocated));
    for (u64 at = 0; at < allocated; ++at) buffer[at] = canary(at);
    u8 *payload_in_copy = buffer + d_offset + image_model::payload_offset;
    std::memcpy(payload_in_copy, kernel.payload.data(), kernel.payload.size());
    const std::vector<u8> in_copy(payload_in_copy, payload_in_copy + kernel.payload.size());
    harness::carry(in_copy, static_cast<u32>(length), big_kernel::span);
    host_payload.compressed_payload = payload_in_copy;
    harness::reset_heap();

    const harness::outcome o = harness::unpack(buffer, 0x500'0000);

    ASSERT_EQ(o.fatal, "");
    ASSERT_TRUE(o.reported.empty());
    EXPECT_EQ(o.result, 0x1000u);
    for (u64 at = d_offset + m.code_offset; at < allocated; ++at) {
        if (buffer[at] != canary(at)) {
            ADD_FAILURE() << "canary at buffer offset " << at << " overwritten";
            break;
        }
    }

    // The same payload unpacked from a separate copy gives the same kernel.
    u8 *reference = static_cast<u8 *>(std::aligned_alloc(two_mib, m.needed_output));
    harness::carry(kernel.payload, static_cast<u32>(length), big_kernel::span);
    harness::reset_heap();
    ASSERT_EQ(harness::unpack(reference, 0x500'0000).fatal, "");
    EXPECT_EQ(std::memcmp(buffer, reference, length), 0);
    std::free(reference);
    std::free(buffer);
}

}  // namespace
