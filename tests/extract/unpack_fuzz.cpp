// Feeds the unpacker corrupted frames and corrupted unpacked images. The
// output buffer is exactly as large as the payload's constants require, so
// the sanitizers see any write beyond it; every ending must be one the
// unpacker is meant to have.
//
// Input: [0] bit 0 chooses frame (0) or unpacked image (1), bits 1-2 skew
// the unpacked length by +4 or -4; [1] the virtual placement in signed
// 2 MiB steps from the link base; [2..3] the relocatable span; [4..5] the
// unpacked length (frames only); then the frame or the image.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include <zstd.h>

#include "extract/heap.hpp"
#include "extract/unpack.hpp"
#include "tests/extract/kernel_fixture.hpp"
#include "tests/extract/unpack_harness.hpp"
#include "tools/payload_builder.hpp"

namespace {

constexpr u64 link_base = 0x100'0000;

template <typename T>
T read(const std::vector<u8> &v, u64 at) {
    T value;
    std::memcpy(&value, v.data() + at, sizeof value);
    return value;
}

bool one_of(std::string_view text, std::initializer_list<std::string_view> allowed) {
    for (std::string_view a : allowed) {
        if (text == a) return true;
    }
    return false;
}

// What the unpacker will find after a clean decompression, by the reading
// it does itself.
std::vector<u8> decompress_as_the_image(const std::vector<u8> &payload, u32 length, bool *clean) {
    std::vector<u8> out(length);
    *clean = false;
    const usize frame = ZSTD_findFrameCompressedSize(payload.data(), payload.size());
    if (ZSTD_isError(frame)) return out;
    const usize n = ZSTD_decompress(out.data(), out.size(), payload.data(), frame);
    *clean = !ZSTD_isError(n) && n == length;
    return out;
}

// The image's build guarantees these of every payload; the unpacker relies
// on them and a payload that breaks them is no input it can meet.
bool builds_could_produce(const std::vector<u8> &image, u64 *span) {
    const u64 length = image.size();
    if (length < 4 || std::memcmp(image.data(), "\x7F" "ELF", 4) != 0) return true;
    if (length < 64) return false;  // an ELF file holds its whole header
    // The backward walk ends at two 0 words inside the image.
    i64 word = static_cast<i64>(length) - 4;
    int zeros = 0;
    while (word >= 0 && zeros < 2) {
        if (read<u32>(image, static_cast<u64>(word)) == 0) ++zeros;
        if (zeros < 2) word -= 4;
    }
    if (zeros < 2 || word < 8) return false;
    const u64 table_start = static_cast<u64>(word);
    // Relocated fields never reach the table.
    if (*span + 8 > table_start) *span = table_start - 8;

    const u64 phoff = read<u64>(image, 0x20);
    const u64 phnum = read<u16>(image, 0x38);
    if (phnum * 56 >= 0x3'0000) return true;  // no heap room: halts before reading them
    if (phoff > length || phnum * 56 > length - phoff) return false;
    for (u64 i = 0; i < phnum; ++i) {
        const u64 at = phoff + i * 56;
        if (read<u32>(image, at) != 1) continue;
        if ((read<u64>(image, at + 0x30) & 0x1F'FFFF) != 0) return true;  // halts here
        const u64 offset = read<u64>(image, at + 0x08);
        const u64 physical = read<u64>(image, at + 0x18);
        const u64 size = read<u64>(image, at + 0x20);
        if (offset > length || size > length - offset) return false;
        if (physical < link_base || physical - link_base > table_start || size > table_start - (physical - link_base)) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size) {
    if (size < 6) return 0;
    const bool image_mode = (data[0] & 1) != 0;
    const int skew = (data[0] >> 1) & 3;
    const u64 virtual_base = link_base + static_cast<u64>(static_cast<i64>(static_cast<i8>(data[1]))) * 0x20'0000;
    u64 span = data[2] | (u64{data[3]} << 8);

    std::vector<u8> payload;
    u32 length;
    if (image_mode) {
        const std::vector<u8> image(data + 4, data + size);
        payload = payload::compress_payload(image, 1);
        length = static_cast<u32>(image.size());
        if (skew == 1) length += 4;
        if (skew == 2 && length >= 4) length -= 4;
    } else {
        length = data[4] | (u32{data[5]} << 8);
        payload.assign(data + 6, data + size);
    }

    bool clean;
    const std::vector<u8> unpacked = decompress_as_the_image(payload, length, &clean);
    if (clean && !builds_could_produce(unpacked, &span)) return 0;

    const u64 output_size = std::max<u64>({length, span + 8, 64});
    u8 *output = static_cast<u8 *>(std::calloc(1, output_size));
    harness::carry(payload, length, span);
    harness::reset_heap();
    const harness::outcome o = harness::unpack(output, virtual_base);
    std::free(output);

    // A clean decompression may still halt, a failed one always comes back
    // with -1 and one message, the heap given back.
    if (!o.fatal.empty()) {
        if (!clean || !one_of(o.fatal, {"Kernel is not a valid ELF file", "Failed to allocate space for phdrs",
                                        "Alignment of LOAD segment isn't multiple of 2MB",
                                        "32-bit relocation outside of kernel!\n",
                                        "64-bit relocation outside of kernel!\n"})) {
            __builtin_trap();
        }
    } else if (clean) {
        if (!o.reported.empty() || o.result != read<u64>(unpacked, 0x18) - link_base) __builtin_trap();
    } else if (o.result != ~u64{0} || o.reported.size() != 1 ||
               !one_of(o.reported[0], {"Input is not in the ZSTD format (wrong magic bytes)",
                                       "ZSTD-compressed data is corrupt", "ZSTD-compressed data is probably corrupt"}) ||
               heap_live_count != 0 || heap_cursor != heap_start) {
        __builtin_trap();
    }
    return 0;
}
