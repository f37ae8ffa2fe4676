// Times unpack_kernel_image against the bare decompression it is built
// around, on a kernel proper shaped like a real one: 68 MiB unpacked, two
// loadable segments, half a million relocations. Not run by ctest.
//
//   unpack_bench [runs] [compression level]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include <zstd.h>

#include "extract/heap.hpp"
#include "extract/memory.hpp"
#include "extract/unpack.hpp"
#include "tests/extract/kernel_fixture.hpp"
#include "tests/extract/unpack_harness.hpp"
#include "tools/payload_builder.hpp"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr u64 text_offset = 0x20'0000, text_size = 0x231'BE34;
constexpr u64 data_offset = 0x260'0000, data_size = 0x1C0'0000;
constexpr u64 section_headers_at = 0x420'01D0;
constexpr u16 section_count = 37;
constexpr u64 relocatable_span = 0x35F'0000;
constexpr usize list64_entries = 338'838, list32_entries = 172'923;

// Fields at distinct ascending output offsets within [lowest, highest).
std::vector<u32> relocation_list(std::mt19937_64 &rng, usize count, u64 lowest, u64 highest, u64 step) {
    std::vector<u64> offsets;
    offsets.reserve(count * 2);
    std::uniform_int_distribution<u64> pick(lowest / step, highest / step - 1);
    while (offsets.size() < count * 2) offsets.push_back(pick(rng) * step);
    std::sort(offsets.begin(), offsets.end());
    offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
    offsets.resize(count);
    std::vector<u32> list;
    list.reserve(count);
    for (u64 o : offsets) list.push_back(fixture::entry_for(o));
    return list;
}

std::vector<u8> kernel_like_image() {
    fixture::kernel_layout k;
    k.segments = {
        {1, text_offset, 0x100'0000, text_size, 0x20'0000},
        {1, data_offset, 0x340'0000, data_size, 0x20'0000},
        {4, text_offset + 0x1000, 0x100'1000, 0x54, 4},
    };
    k.entry = 0x40D'EB80;
    k.section_headers_at = section_headers_at;
    k.section_count = section_count;
    std::mt19937_64 rng(1);
    // 32-bit fields sit in the text, 64-bit ones mostly in the data tables.
    k.list32 = relocation_list(rng, list32_entries, 0x18AB, text_size, 1);
    k.list64 = relocation_list(rng, list64_entries, 0x240'0000, 0x35D'B080, 8);

    std::vector<u8> image(section_headers_at, 0);
    fixture::fill_kernel_like(&image[text_offset], text_size, 11);
    // Initialised data: pointer tables and text for the first 12 MiB, then
    // the zeros of data stored in the file.
    std::uniform_int_distribution<u32> low(0, 0x25F'FFFF);
    for (u64 at = data_offset; at < data_offset + 0xC0'0000; at += 8) {
        const u64 value = (rng() & 3) == 0 ? link_virtual_base + low(rng) : (rng() & 0xFF);
        std::memcpy(&image[at], &value, 8);
    }
    fixture::fill_kernel_like(&image[0x420'0000 - 0x1'0000], 0x1'0000, 5);
    return fixture::build_unpacked_image(k, std::move(image));
}

double milliseconds(clock_type::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

[[noreturn]] void give_up(const char *message) {
    std::fprintf(stderr, "unpack failed: %s\n", message);
    std::exit(1);
}

}  // namespace

int main(int argc, char **argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 15;
    const int level = argc > 2 ? std::atoi(argv[2]) : 19;

    const auto t0 = clock_type::now();
    const std::vector<u8> unpacked = kernel_like_image();
    const std::vector<u8> payload = payload::compress_payload(unpacked, level);
    const auto t1 = clock_type::now();
    const u32 length = static_cast<u32>(unpacked.size());
    const usize frame_length = payload.size() - 4;
    std::printf("kernel: %u bytes unpacked, %zu relocations, frame %zu bytes at level %d (made in %.0f ms)\n", length,
                list64_entries + list32_entries, frame_length, level, milliseconds(t1 - t0));

    const u64 output_size = (std::max<u64>(length, 0x3A3'0000) + 0x1F'FFFF) & ~u64{0x1F'FFFF};
    u8 *output = static_cast<u8 *>(std::aligned_alloc(0x20'0000, output_size));
    std::memset(output, 0, output_size);
    harness::carry(payload, length, relocatable_span);
    harness::reset_heap();

    // The bare decompression gets the unpacker's kind of context: static, in
    // the same heap workspace.
    void *workspace = heap_alloc(96'984);
    ZSTD_DCtx *dctx = ZSTD_initStaticDCtx(workspace, 96'984);
    heap_live_count = 0;
    heap_cursor = 0;

    constexpr u64 virtual_base = 0x1E0'0000;
    // Interleaved, so that both see the same state of the machine.
    std::vector<double> unpack_ms, bare_ms, move_ms;
    for (int i = 0; i < runs + 1; ++i) {
        const auto a = clock_type::now();
        const u64 entry = unpack_kernel_image(output, virtual_base, give_up);
        const auto b = clock_type::now();
        const usize n = ZSTD_decompressDCtx(dctx, output, length, payload.data(), frame_length);
        const auto c = clock_type::now();
        // Where the rest goes: the two segment moves alone, as the unpacker makes them.
        runtime::memmove(output, output + text_offset, text_size);
        runtime::memmove(output + 0x240'0000, output + data_offset, data_size);
        const auto d = clock_type::now();
        if (entry != 0x30D'EB80 || n != length) give_up("unexpected result");
        if (i == 0) continue;  // first touch of the output's pages
        unpack_ms.push_back(milliseconds(b - a));
        bare_ms.push_back(milliseconds(c - b));
        move_ms.push_back(milliseconds(d - c));
    }
    const auto least = [](const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); };
    const double u = median(unpack_ms), z = median(bare_ms), m = median(move_ms);
    std::printf("unpack_kernel_image    median %8.2f ms  min %8.2f ms\n", u, least(unpack_ms));
    std::printf("ZSTD_decompressDCtx    median %8.2f ms  min %8.2f ms\n", z, least(bare_ms));
    std::printf("  of the rest: segment moves %.2f ms, relocations and headers %.2f ms (medians)\n", m, u - z - m);
    std::printf("ratio                  median %8.3f      min %8.3f\n", u / z, least(unpack_ms) / least(bare_ms));
    std::free(output);
    return 0;
}
