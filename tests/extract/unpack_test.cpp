#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "extract/heap.hpp"
#include "extract/unpack.hpp"
#include "tests/extract/kernel_fixture.hpp"
#include "tests/extract/unpack_harness.hpp"
#include "tools/payload_builder.hpp"

namespace {

using fixture::entry_for;

constexpr u64 output_size = 0x20'0000;
constexpr u64 span = 0x4FF8;
constexpr u64 link_base = 0x100'0000;
constexpr u64 entry_offset = 0x40;

// The fields the small kernel's relocation lists name, as output offsets.
constexpr u64 field32_low = 0x100;
constexpr u64 field32_wraps = 0x2FFC;  // last word of the first segment
constexpr u64 field64_text = 0x208;
constexpr u64 field64_at_span = span;

// A kernel proper of two loadable segments around a note that must not be
// moved, section headers, then the table.
fixture::kernel_layout small_layout() {
    fixture::kernel_layout k;
    k.segments = {
        {1, 0x1000, 0x100'0000, 0x3000, 0x20'0000},
        {4, 0x7000, 0x100'0100, 0x40, 4},
        {1, 0x5000, 0x100'3000, 0x2000, 0},
    };
    k.entry = link_base + entry_offset;
    k.section_headers_at = 0x8000;
    k.section_count = 4;
    k.list64 = {entry_for(field64_text), entry_for(field64_at_span)};
    k.list32 = {entry_for(field32_low), entry_for(field32_wraps)};
    return k;
}

// Segment bytes: a pattern, the relocated fields' link-time values, and a
// note whose bytes would show if it were moved.
std::vector<u8> small_image(const fixture::kernel_layout &k) {
    std::vector<u8> image(k.section_headers_at);
    for (usize i = 0; i < image.size(); ++i) image[i] = static_cast<u8>(i * 7 + 3);
    auto put32 = [&](u64 file_offset, u32 v) { std::memcpy(&image[file_offset], &v, 4); };
    auto put64 = [&](u64 file_offset, u64 v) { std::memcpy(&image[file_offset], &v, 8); };
    put32(0x1000 + field32_low, 0x8100'0100);
    put32(0x1000 + field32_wraps, 0xFFFF'F000);
    put64(0x1000 + field64_text, 0xFFFF'FFFF'8100'0208);
    put64(0x5000 + (field64_at_span - 0x3000), 0xFFFF'FFFF'8100'4FF8);
    std::memset(&image[0x7000], 0xEE, 0x40);
    return image;
}

struct buffer_deleter {
    void operator()(u8 *p) const { std::free(p); }
};
using output_buffer = std::unique_ptr<u8, buffer_deleter>;

output_buffer new_output(u64 size = output_size) {
    u8 *p = static_cast<u8 *>(std::aligned_alloc(0x20'0000, size));
    std::memset(p, 0x5A, size);
    return output_buffer(p);
}

u32 read32(const u8 *p) {
    u32 v;
    std::memcpy(&v, p, 4);
    return v;
}
u64 read64(const u8 *p) {
    u64 v;
    std::memcpy(&v, p, 8);
    return v;
}

// One payload, carried by the unpacker for the length of a test.
struct carried {
    std::vector<u8> unpacked;
    std::vector<u8> payload;
    explicit carried(const fixture::kernel_layout &k, std::vector<u8> image)
        : unpacked(fixture::build_unpacked_image(k, std::move(image))),
          payload(payload::compress_payload(unpacked, 3)) {
        harness::carry(payload, static_cast<u32>(unpacked.size()), span);
        harness::reset_heap();
    }
};

TEST(UnpackKernelImage, PlacesSegmentsAndLeavesTheRestAsDecompressed) {
    const auto k = small_layout();
    carried c(k, small_image(k));
    auto out = new_output();

    const harness::outcome o = harness::unpack(out.get(), link_base);

    ASSERT_EQ(o.fatal, "");
    EXPECT_TRUE(o.reported.empty());
    EXPECT_EQ(o.result, entry_offset);
    EXPECT_EQ(std::memcmp(out.get(), &c.unpacked[0x1000], 0x3000), 0);
    EXPECT_EQ(std::memcmp(out.get() + 0x3000, &c.unpacked[0x5000], 0x2000), 0);
    // Nothing beyond the placed segments is cleared or moved, the note included.
    EXPECT_EQ(std::memcmp(out.get() + 0x5000, &c.unpacked[0x5000], c.unpacked.size() - 0x5000), 0);
    EXPECT_EQ(out.get()[c.unpacked.size()], 0x5A);
    EXPECT_EQ(heap_live_count, 0u);
    EXPECT_EQ(heap_cursor, heap_start);
}

TEST(UnpackKernelImage, SetsTheHeapBoundsWhenNobodyDid) {
    const auto k = small_layout();
    carried c(k, small_image(k));
    heap_start = 0;
    heap_limit = 0;
    auto out = new_output();

    const harness::outcome o = harness::unpack(out.get(), link_base);

    ASSERT_EQ(o.fatal, "");
    EXPECT_EQ(o.result, entry_offset);
    EXPECT_EQ(heap_start, reinterpret_cast<u64>(decompressor_heap));
    EXPECT_EQ(heap_limit, reinterpret_cast<u64>(decompressor_heap) + 0x30000);
}

// Nothing but the workspace and, after its release, the program headers
// comes from the heap: a heap one byte larger than the workspace suffices.
TEST(UnpackKernelImage, NeedsNoMoreHeapThanTheWorkspace) {
    const auto k = small_layout();
    carried c(k, small_image(k));
    heap_limit = heap_start + 96'984 + 1;
    auto out = new_output();

    const harness::outcome o = harness::unpack(out.get(), 0x300'0000);

    ASSERT_EQ(o.fatal, "");
    EXPECT_EQ(o.result, entry_offset);
}

// Every byte that differs from the unrelocated placement belongs to a
// listed field, and each field holds its link value plus the delta.
TEST(UnpackKernelImage, RelocationChangesExactlyTheListedFields) {
    struct Case {
        const char *name;
        u64 virtual_base;
        u32 low;
        u32 wraps;
        u64 text;
        u64 at_span;
    };
    const Case cases[] = {
        {"up by 32 MiB", 0x300'0000, 0x8300'0100, 0x01FF'F000, 0xFFFF'FFFF'8300'0208, 0xFFFF'FFFF'8300'4FF8},
        {"up to the top of the mapping", 0x3E00'0000, 0xBE00'0100, 0x3CFF'F000, 0xFFFF'FFFF'BE00'0208,
         0xFFFF'FFFF'BE00'4FF8},
        {"below the link base", 0x0, 0x8000'0100, 0xFEFF'F000, 0xFFFF'FFFF'8000'0208, 0xFFFF'FFFF'8000'4FF8},
    };
    const auto k = small_layout();
    carried c(k, small_image(k));
    auto reference = new_output();
    ASSERT_EQ(harness::unpack(reference.get(), link_base).fatal, "");

    for (const Case &t : cases) {
        SCOPED_TRACE(t.name);
        harness::reset_heap();
        auto out = new_output();
        const harness::outcome o = harness::unpack(out.get(), t.virtual_base);
        ASSERT_EQ(o.fatal, "");
        EXPECT_EQ(o.result, entry_offset);
        EXPECT_EQ(read32(out.get() + field32_low), t.low);
        EXPECT_EQ(read32(out.get() + field32_wraps), t.wraps);
        EXPECT_EQ(read64(out.get() + field64_text), t.text);
        EXPECT_EQ(read64(out.get() + field64_at_span), t.at_span);
        auto listed = [](u64 at) {
            return (at >= field32_low && at < field32_low + 4) || (at >= field32_wraps && at < field32_wraps + 4) ||
                   (at >= field64_text && at < field64_text + 8) ||
                   (at >= field64_at_span && at < field64_at_span + 8);
        };
        for (u64 at = 0; at < output_size; ++at) {
            if (!listed(at) && out.get()[at] != reference.get()[at]) {
                ADD_FAILURE() << "byte at " << at << " changed";
                break;
            }
        }
    }
}

TEST(UnpackKernelImage, EmptyListsPlaceTheKernelUnchanged) {
    auto k = small_layout();
    k.list32.clear();
    k.list64.clear();
    carried c(k, small_image(k));
    auto reference = new_output();
    ASSERT_EQ(harness::unpack(reference.get(), link_base).fatal, "");
    harness::reset_heap();
    auto out = new_output();

    const harness::outcome o = harness::unpack(out.get(), 0x500'0000);

    ASSERT_EQ(o.fatal, "");
    EXPECT_EQ(std::memcmp(out.get(), reference.get(), output_size), 0);
}

TEST(UnpackKernelImage, LinkPlacementReadsNoRelocationWord) {
    auto k = small_layout();
    // Every entry of the 32-bit list lies far outside the kernel proper.
    k.list32 = {0x7FFF'FFF0, 0x7FFF'FFF4};
    carried c(k, small_image(k));
    auto out = new_output();
    EXPECT_EQ(harness::unpack(out.get(), link_base).result, entry_offset);

    harness::reset_heap();
    EXPECT_EQ(harness::unpack(out.get(), 0x300'0000).fatal, "32-bit relocation outside of kernel!\n");
}

// Both bounds are inclusive, even where a 64-bit field then reaches past
// the span; each list halts with its own text.
TEST(UnpackKernelImage, RelocationBounds) {
    struct Case {
        const char *name;
        bool in_list64;
        i64 offset;
        const char *fatal;
    };
    const Case cases[] = {
        {"32-bit at the span", false, static_cast<i64>(span), ""},
        {"32-bit one past the span", false, static_cast<i64>(span) + 1, "32-bit relocation outside of kernel!\n"},
        {"32-bit one below the output", false, -1, "32-bit relocation outside of kernel!\n"},
        {"32-bit at the output", false, 0, ""},
        {"64-bit at the span", true, static_cast<i64>(span), ""},
        {"64-bit one past the span", true, static_cast<i64>(span) + 1, "64-bit relocation outside of kernel!\n"},
        {"64-bit one below the output", true, -1, "64-bit relocation outside of kernel!\n"},
    };
    for (const Case &t : cases) {
        SCOPED_TRACE(t.name);
        auto k = small_layout();
        k.list32.clear();
        k.list64.clear();
        (t.in_list64 ? k.list64 : k.list32).push_back(entry_for(static_cast<u64>(t.offset)));
        carried c(k, small_image(k));
        auto out = new_output();
        const harness::outcome o = harness::unpack(out.get(), 0x300'0000);
        EXPECT_EQ(o.fatal, t.fatal);
        if (*t.fatal == 0) {
            EXPECT_EQ(o.result, entry_offset);
        }
    }
}

struct bad_payload {
    const char *name;
    void (*edit_image)(std::vector<u8> &);
    void (*edit_payload)(std::vector<u8> &payload, u32 &unpacked_length, u32 &payload_bytes);
    bool heap_taken;
    const char *reported;
    const char *fatal;
};

usize frame_length(const std::vector<u8> &payload) { return payload.size() - 4; }

const bad_payload bad_payloads[] = {
    {"wrong magic", nullptr, [](std::vector<u8> &p, u32 &, u32 &) { p[0] ^= 0x01; }, false,
     "Input is not in the ZSTD format (wrong magic bytes)", ""},
    {"flipped data byte", nullptr, [](std::vector<u8> &p, u32 &, u32 &) { p[frame_length(p) / 2] ^= 0x10; }, false,
     "ZSTD-compressed data is corrupt", ""},
    {"flipped checksum", nullptr, [](std::vector<u8> &p, u32 &, u32 &) { p[frame_length(p) - 1] ^= 0x80; }, false,
     "ZSTD-compressed data is corrupt", ""},
    {"truncated frame", nullptr, [](std::vector<u8> &p, u32 &, u32 &bytes) { bytes = frame_length(p) - 3; }, false,
     "ZSTD-compressed data is probably corrupt", ""},
    {"frame shorter than the unpacked length", nullptr, [](std::vector<u8> &, u32 &length, u32 &) { length += 4; },
     false, "ZSTD-compressed data is corrupt", ""},
    {"frame longer than the unpacked length", nullptr, [](std::vector<u8> &, u32 &length, u32 &) { length -= 4; },
     false, "ZSTD-compressed data is corrupt", ""},
    {"no heap room for the workspace", nullptr, nullptr, true, "Out of memory while allocating zstd_dctx", ""},
    {"not an ELF file", [](std::vector<u8> &image) { image[1] = 'e'; }, nullptr, false, nullptr,
     "Kernel is not a valid ELF file"},
    {"PT_LOAD aligned to 1 MiB",
     [](std::vector<u8> &image) {
         const u64 align = 0x10'0000;
         std::memcpy(&image[64 + 2 * 56 + 0x30], &align, 8);
     },
     nullptr, false, nullptr, "Alignment of LOAD segment isn't multiple of 2MB"},
    {"no heap room for the program headers",
     [](std::vector<u8> &image) {
         const u16 phnum = 3600;
         std::memcpy(&image[0x38], &phnum, 2);
     },
     nullptr, false, nullptr, "Failed to allocate space for phdrs"},
};

// Decompression failures come back through the callback with the heap as
// it was; failures after it halt whatever callback was passed.
TEST(UnpackKernelImage, BadPayloads) {
    for (const bad_payload &t : bad_payloads) {
        SCOPED_TRACE(t.name);
        const auto k = small_layout();
        std::vector<u8> unpacked = fixture::build_unpacked_image(k, small_image(k));
        if (t.edit_image) t.edit_image(unpacked);
        std::vector<u8> payload = payload::compress_payload(unpacked, 3);
        u32 length = static_cast<u32>(unpacked.size());
        u32 bytes = static_cast<u32>(payload.size());
        if (t.edit_payload) t.edit_payload(payload, length, bytes);
        harness::carry(payload, length, span);
        host_payload.compressed_payload_bytes = bytes;
        harness::reset_heap();
        u32 live_before = 0;
        if (t.heap_taken) {
            // Leaves exactly the workspace's size, and no block may end at the limit.
            ASSERT_NE(heap_alloc(0x30000 - 96'984), nullptr);
            live_before = 1;
        }
        auto out = new_output();

        const harness::outcome o = harness::unpack(out.get(), 0x300'0000);

        EXPECT_EQ(o.fatal, t.fatal);
        if (t.reported != nullptr) {
            EXPECT_EQ(o.result, ~u64{0});
            ASSERT_EQ(o.reported.size(), 1u);
            EXPECT_EQ(o.reported[0], t.reported);
            EXPECT_EQ(heap_live_count, live_before);
            if (live_before == 0) {
                EXPECT_EQ(heap_cursor, heap_start);
            }
        } else {
            EXPECT_TRUE(o.reported.empty());
        }
    }
}

// The unpacker applies the relocations right behind the segment moves where
// that gives the same bytes, and otherwise after all moves. Either way the
// output must be that of its steps taken one by one: all moves, then each
// list from its last entry down. Segments of 192 and 128 KiB, so that fields
// straddle the 64 KiB steps of the moves.
constexpr u64 long_span = 0x4'FFF8;

struct long_case {
    const char *name;
    std::vector<fixture::segment> segments;
    std::vector<u64> fields32, fields64;  // output offsets, ascending
    std::vector<std::pair<u64, u8>> bytes;  // image bytes set at file offsets
};

// All moves, then the relocations as the lists are read, on a copy.
std::vector<u8> placed_step_by_step(const std::vector<u8> &unpacked, const long_case &t, u64 delta) {
    std::vector<u8> out(output_size, 0x5A);
    std::memcpy(out.data(), unpacked.data(), unpacked.size());
    for (const fixture::segment &s : t.segments) {
        if (s.type == 1) std::memmove(&out[s.physical - link_base], &out[s.file_offset], s.file_size);
    }
    for (auto f = t.fields32.rbegin(); f != t.fields32.rend(); ++f) {
        u32 v;
        std::memcpy(&v, &out[*f], 4);
        v += static_cast<u32>(delta);
        std::memcpy(&out[*f], &v, 4);
    }
    for (auto f = t.fields64.rbegin(); f != t.fields64.rend(); ++f) {
        u64 v;
        std::memcpy(&v, &out[*f], 8);
        v += delta;
        std::memcpy(&out[*f], &v, 8);
    }
    return out;
}

TEST(UnpackKernelImage, RelocationsBehindTheMovesGiveTheStepByStepBytes) {
    const fixture::segment text{1, 0x1'0000, 0x100'0000, 0x3'0000, 0x20'0000};
    const fixture::segment data{1, 0x4'0000, 0x103'0000, 0x2'0000, 0x20'0000};
    const std::vector<u64> edges32 = {0x0, 0xFFFE, 0x2'FFFC, 0x3'0000}, edges64 = {0x1'FFFC, long_span};
    const long_case cases[] = {
        {"fields at the segments' edges and across the steps", {text, data}, edges32, edges64, {}},
        // The order of the additions shows in the byte at 0x5004: 0 in list
        // order, 1 in ascending order.
        {"two 32-bit fields a byte apart", {text, data}, {0x0, 0x5000, 0x5001}, edges64,
         {{0x1'5002, 0xF0}, {0x1'5003, 0xDF}, {0x1'5004, 0x00}}},
        // A 64-bit field ending with the first step and a 32-bit one across
        // it; here the order shows in the byte at 0x10000.
        {"64-bit and 32-bit fields overlapping across a step", {text, data}, {0xFFFD}, {0xFFF8},
         {{0x1'FFFA, 0xF0}, {0x1'FFFB, 0xFF}, {0x1'FFFC, 0xFF}, {0x1'FFFD, 0xFF}, {0x1'FFFE, 0xFF},
          {0x1'FFFF, 0xDF}, {0x2'0000, 0x00}}},
        // Counted in both destinations, the field at 0x2FFFC would make up
        // for the one beyond every segment.
        {"a later segment writes into an earlier destination",
         {text, {1, 0x4'0000, 0x102'8000, 0x2'0000, 0x20'0000}}, {0x2'FFFC, 0x4'9000}, {}, {}},
        {"a later segment reads from an earlier destination",
         {text, {1, 0x2'0000, 0x103'0000, 0x2'0000, 0x20'0000}}, {0x0, 0xFFFE, 0x2'FFFC}, {0x2'0000}, {}},
        {"a field between the segments",
         {{1, 0x1'0000, 0x100'0000, 0x2'F000, 0x20'0000}, data}, {0x0, 0x2'F800}, edges64, {}},
        {"a segment moving upwards", {{1, 0x1'0000, 0x101'8000, 0x3'0000, 0x20'0000}}, {0x1'8000, 0x2'0002},
         {0x4'7FF8}, {}},
    };
    for (const long_case &t : cases) {
        SCOPED_TRACE(t.name);
        fixture::kernel_layout k;
        k.segments = t.segments;
        k.entry = link_base + entry_offset;
        k.section_headers_at = 0x7'0000;
        k.section_count = 4;
        for (u64 f : t.fields32) k.list32.push_back(entry_for(f));
        for (u64 f : t.fields64) k.list64.push_back(entry_for(f));
        std::vector<u8> image(k.section_headers_at);
        for (usize i = 0; i < image.size(); ++i) image[i] = static_cast<u8>(i * 13 + (i >> 9));
        for (const auto &[at, value] : t.bytes) image[at] = value;
        const std::vector<u8> unpacked = fixture::build_unpacked_image(k, std::move(image));
        const std::vector<u8> payload = payload::compress_payload(unpacked, 3);
        harness::carry(payload, static_cast<u32>(unpacked.size()), long_span);
        harness::reset_heap();
        auto out = new_output();

        const harness::outcome o = harness::unpack(out.get(), 0x120'0000);

        ASSERT_EQ(o.fatal, "");
        const std::vector<u8> expected = placed_step_by_step(unpacked, t, 0x20'0000);
        for (u64 at = 0; at < output_size; ++at) {
            if (out.get()[at] != expected[at]) {
                ADD_FAILURE() << "first difference at output offset 0x" << std::hex << at;
                break;
            }
        }
    }
}

TEST(ReportZstdError, MessageForEachErrorCode) {
    struct Case {
        usize code;
        const char *message;
    };
    const Case cases[] = {
        {64, "ZSTD decompressor ran out of memory"},
        {10, "Input is not in the ZSTD format (wrong magic bytes)"},
        {20, "ZSTD-compressed data is corrupt"},
        {22, "ZSTD-compressed data is corrupt"},
        {70, "ZSTD-compressed data is corrupt"},
        {72, "ZSTD-compressed data is probably corrupt"},
        {14, "ZSTD-compressed data is probably corrupt"},
    };
    static std::vector<std::string> seen;
    for (const Case &t : cases) {
        seen.clear();
        EXPECT_EQ(report_zstd_error(0 - t.code, [](const char *m) { seen.push_back(m); }), -1);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0], t.message) << "code " << t.code;
    }
}

}  // namespace
