#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <zstd.h>

#include "extract/unpack.hpp"
#include "tests/extract/kernel_fixture.hpp"
#include "tests/extract/unpack_harness.hpp"
#include "tools/assembler.hpp"
#include "tools/payload_builder.hpp"

namespace {

constexpr u64 two_mib = 0x20'0000;
constexpr u64 align_up(u64 v, u64 a) { return (v + a - 1) & ~(a - 1); }

// The run-time layout of the decompressor path, scaled down: the output at
// the start of a buffer of required_buffer_size, the relocated image copy
// at its end, the payload near the copy's start and the running code, data,
// heap and page tables behind the payload.
constexpr u32 payload_offset = 0x2CC;
constexpr u32 behind_payload = 0x6'0000;

struct buffer_memory {
    u8 *bytes;
    explicit buffer_memory(u64 size) : bytes(static_cast<u8 *>(std::aligned_alloc(two_mib, align_up(size, two_mib)))) {}
    ~buffer_memory() { std::free(bytes); }
    buffer_memory(const buffer_memory &) = delete;
    buffer_memory &operator=(const buffer_memory &) = delete;
};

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
    const u32 length = static_cast<u32>(kernel.unpacked.size());
    const u32 payload_bytes = static_cast<u32>(kernel.payload.size());
    const u64 margin = ZSTD_decompressionMargin(kernel.payload.data(), payload_bytes - 4);
    const u32 image_memory_size = static_cast<u32>(align_up(payload_offset + payload_bytes + behind_payload, 0x1000));
    const u32 required = assembler::required_buffer_size(
        {image_memory_size, payload_offset, payload_bytes, length, length, margin});
    const u64 needed_output = align_up(length, two_mib);
    // The case worth showing: the frame is read from memory the output
    // overwrites, and the margin, not the output buffer, sets the size.
    ASSERT_GT(length + margin + 4, needed_output);
    const u64 d_offset = required - image_memory_size;
    ASSERT_LT(d_offset + payload_offset, length);
    const u64 code_offset = d_offset + payload_offset + payload_bytes;

    // Canaries from the code behind the payload up to the end of the buffer
    // and one page beyond it.
    const u64 allocated = align_up(required + 0x1000, two_mib);
    const buffer_memory memory(allocated);
    u8 *buffer = memory.bytes;
    for (u64 at = 0; at < allocated; ++at) buffer[at] = canary(at);
    u8 *payload_in_copy = buffer + d_offset + payload_offset;
    std::memcpy(payload_in_copy, kernel.payload.data(), kernel.payload.size());
    harness::carry({payload_in_copy, kernel.payload.size()}, length, big_kernel::span);
    harness::reset_heap();

    const harness::outcome o = harness::unpack(buffer, 0x500'0000);

    ASSERT_EQ(o.fatal, "");
    ASSERT_TRUE(o.reported.empty());
    EXPECT_EQ(o.result, 0x1000u);
    for (u64 at = code_offset; at < allocated; ++at) {
        if (buffer[at] != canary(at)) {
            ADD_FAILURE() << "canary at buffer offset " << at << " overwritten";
            break;
        }
    }

    // The same payload unpacked from a separate copy gives the same kernel.
    const buffer_memory reference_memory(needed_output);
    u8 *reference = reference_memory.bytes;
    harness::carry(kernel.payload, length, big_kernel::span);
    harness::reset_heap();
    ASSERT_EQ(harness::unpack(reference, 0x500'0000).fatal, "");
    EXPECT_EQ(std::memcmp(buffer, reference, length), 0);
}

}  // namespace
