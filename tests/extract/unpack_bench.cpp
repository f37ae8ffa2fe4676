// Times the unpacker as the image runs it against stock zstd 1.5.7 as a
// distribution builds it (-O3, the assembly Huffman loop, BMI2 dispatch),
// on two payloads of a real kernel's size: a generated kernel-like one and
// one whose bytes come from the machine's own shared libraries. Not run by
// ctest.
//
//   unpack_bench [runs] [rounds per run] [compression level]
//
// The image side is the image's own code (image_build_* below): zstd with
// the image's flags and its calls to memcpy, memmove and memset reaching the
// image's routines, and the unpacker compiled as the image compiles it. The
// three timings of a run follow each other in a rotating order, so that each
// sees the machine in the same state; times are the thread's CPU time, which
// a busy machine's preemption does not inflate. Ratios are taken run by run
// and their median printed as
//   image_decompress_ratio R  (image ZSTD_decompressDCtx over stock, same frame)
//   image_unpack_ratio R      (image unpack_kernel_image over stock ZSTD_decompressDCtx)
// Compressed frames are kept next to the program (unpack_bench-*.zst), since
// level 19 takes minutes on 68 MiB; the key is a hash of the unpacked bytes.
#include <cpuid.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <zstd.h>

#include "extract/cpu_flags.hpp"
#include "extract/heap.hpp"
#include "extract/unpack.hpp"
#include "tests/fakes/fake_cpu.hpp"
#include "tests/extract/kernel_fixture.hpp"
#include "tests/extract/unpack_harness.hpp"
#include "tools/payload_builder.hpp"

// The image's code, joined into one object whose references bind inside it.
extern "C" {
ZSTD_DCtx *image_build_ZSTD_initStaticDCtx(void *workspace, size_t size);
size_t image_build_ZSTD_decompressDCtx(ZSTD_DCtx *dctx, void *dst, size_t capacity, const void *src, size_t size);
u64 image_build_unpack_kernel_image(u8 *output, u64 virtual_base, error_reporter report);
void *image_build_memmove(void *dst, const void *src, u64 n);
extern host_kernel_payload image_build_host_payload;
}

namespace {

namespace fs = std::filesystem;

constexpr u64 text_offset = 0x20'0000, text_size = 0x231'BE34;
constexpr u64 data_offset = 0x260'0000, data_size = 0x1C0'0000;
constexpr u64 section_headers_at = 0x420'01D0;
constexpr u16 section_count = 37;
constexpr u64 relocatable_span = 0x35F'0000;
constexpr usize list64_entries = 338'838, list32_entries = 172'923;
constexpr u64 entry_physical = 0x40D'EB80;
constexpr u64 virtual_base = 0x1E0'0000;
constexpr usize dctx_workspace_size = 96'984;

// Fields of width bytes at ascending output offsets, wholly inside
// [lowest, highest) and apart from each other, as a linker's fields are.
std::vector<u32> relocation_list(std::mt19937_64 &rng, usize count, u64 lowest, u64 highest, u64 step, u64 width) {
    std::vector<u64> offsets;
    offsets.reserve(count * 2);
    std::uniform_int_distribution<u64> pick(lowest / step, (highest - width) / step);
    while (offsets.size() < count * 2) offsets.push_back(pick(rng) * step);
    std::sort(offsets.begin(), offsets.end());
    std::vector<u64> apart;
    for (u64 o : offsets) {
        if (apart.empty() || o >= apart.back() + width) apart.push_back(o);
    }
    if (apart.size() < count) std::abort();  // the range is far too small for the count
    // Spread over the whole range.
    std::vector<u32> list;
    list.reserve(count);
    for (usize i = 0; i < count; ++i) list.push_back(fixture::entry_for(apart[i * apart.size() / count]));
    return list;
}

// A real kernel's layout: 68 MiB unpacked, two loadable segments, half a
// million relocations; the caller fills the bytes in front of the section
// headers.
std::vector<u8> kernel_image(std::vector<u8> body) {
    fixture::kernel_layout k;
    k.segments = {
        {1, text_offset, 0x100'0000, text_size, 0x20'0000},
        {1, data_offset, 0x340'0000, data_size, 0x20'0000},
        {4, text_offset + 0x1000, 0x100'1000, 0x54, 4},
    };
    k.entry = entry_physical;
    k.section_headers_at = section_headers_at;
    k.section_count = section_count;
    std::mt19937_64 rng(1);
    // 32-bit fields sit in the text, 64-bit ones mostly in the data tables.
    k.list32 = relocation_list(rng, list32_entries, 0x18AB, text_size, 1, 4);
    k.list64 = relocation_list(rng, list64_entries, 0x240'0000, 0x35D'B088, 8, 8);
    return fixture::build_unpacked_image(k, std::move(body));
}

std::vector<u8> generated_body() {
    std::vector<u8> body(section_headers_at, 0);
    fixture::fill_kernel_like(&body[text_offset], text_size, 11);
    // Initialised data: pointer tables and text for the first 12 MiB, then
    // the zeros of data stored in the file.
    std::mt19937_64 rng(2);
    std::uniform_int_distribution<u32> low(0, 0x25F'FFFF);
    for (u64 at = data_offset; at < data_offset + 0xC0'0000; at += 8) {
        const u64 value = (rng() & 3) == 0 ? link_virtual_base + low(rng) : (rng() & 0xFF);
        std::memcpy(&body[at], &value, 8);
    }
    fixture::fill_kernel_like(&body[0x420'0000 - 0x1'0000], 0x1'0000, 5);
    return body;
}

// Up to 1 MiB from each shared library in name order, so that many
// libraries of every kind contribute.
std::vector<u8> library_body(std::string *source) {
    const char *const folders[] = {"/usr/lib/x86_64-linux-gnu", "/usr/lib64", "/usr/lib"};
    std::vector<u8> body(section_headers_at, 0);
    usize at = 0x1000;  // behind the ELF and program headers
    usize files = 0;
    for (const char *folder : folders) {
        std::error_code ec;
        std::vector<fs::path> names;
        for (const auto &e : fs::directory_iterator(folder, ec)) {
            const std::string name = e.path().filename().string();
            if (!e.is_symlink() && e.is_regular_file() && name.find(".so") != std::string::npos) names.push_back(e.path());
        }
        std::sort(names.begin(), names.end());
        for (const fs::path &p : names) {
            if (at == body.size()) break;
            std::ifstream in(p, std::ios::binary);
            in.read(reinterpret_cast<char *>(&body[at]), std::min<std::streamsize>(0x10'0000, body.size() - at));
            at += static_cast<usize>(in.gcount());
            files += in.gcount() > 0;
        }
        if (at == body.size()) {
            *source = std::to_string(files) + " shared libraries from " + folder;
            return body;
        }
    }
    std::fprintf(stderr, "not enough shared-library bytes on this machine (%zu of %zu)\n", at, body.size());
    std::exit(1);
}

u64 fnv1a(const std::vector<u8> &bytes) {
    u64 h = 0xCBF2'9CE4'8422'2325;
    for (u8 b : bytes) h = (h ^ b) * 0x100'0000'01B3;
    return h;
}

// The payload (frame and size trailer) of unpacked, from the cache when an
// earlier run made it.
std::vector<u8> payload_of(const std::vector<u8> &unpacked, int level, const char *corpus) {
    char name[96];
    std::snprintf(name, sizeof name, "unpack_bench-%s-%016llx-L%d.zst", corpus,
                  static_cast<unsigned long long>(fnv1a(unpacked)), level);
    const fs::path cached = fs::read_symlink("/proc/self/exe").parent_path() / name;
    if (std::ifstream in{cached, std::ios::binary}) {
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    std::printf("compressing %s at level %d (kept in %s)\n", corpus, level, cached.c_str());
    std::fflush(stdout);
    std::vector<u8> payload = payload::compress_payload(unpacked, level);
    std::ofstream(cached, std::ios::binary).write(reinterpret_cast<const char *>(payload.data()), payload.size());
    return payload;
}

double thread_ms() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

struct spread {
    double median, min, max;
};

spread spread_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v.front(), v.back()};
}

[[noreturn]] void give_up(const char *message) {
    std::fprintf(stderr, "unpack failed: %s\n", message);
    std::exit(1);
}

void run_corpus(const char *corpus, const std::string &source, const std::vector<u8> &unpacked, int level, int runs,
                int rounds) {
    const std::vector<u8> payload = payload_of(unpacked, level, corpus);
    const u32 length = static_cast<u32>(unpacked.size());
    const usize frame_length = payload.size() - 4;
    std::printf("\ncorpus %s (%s): %u bytes unpacked, %zu relocations, frame %zu bytes at level %d\n", corpus,
                source.c_str(), length, list64_entries + list32_entries, frame_length, level);

    const u64 output_size = (std::max<u64>(length, 0x3A3'0000) + 0x1F'FFFF) & ~u64{0x1F'FFFF};
    u8 *output = static_cast<u8 *>(std::aligned_alloc(0x20'0000, output_size));
    std::memset(output, 0, output_size);
    image_build_host_payload = {payload.data(), static_cast<u32>(payload.size()), length, relocatable_span};
    harness::reset_heap();

    // Both bare decompressions get the unpacker's kind of context: static,
    // in a workspace of the unpacker's size.
    std::vector<u64> stock_space(dctx_workspace_size / 8), image_space(dctx_workspace_size / 8);
    ZSTD_DCtx *stock = ZSTD_initStaticDCtx(stock_space.data(), dctx_workspace_size);
    ZSTD_DCtx *image = image_build_ZSTD_initStaticDCtx(image_space.data(), dctx_workspace_size);
    if (stock == nullptr || image == nullptr) give_up("no decompression context");

    enum { stock_decompress, image_decompress, image_unpack, image_moves, kinds };
    std::vector<double> ms[kinds], decompress_ratio, unpack_ratio, beyond;
    for (int run = 0; run <= runs; ++run) {
        double t[kinds];
        std::fill(std::begin(t), std::end(t), 1e300);
        // Run 0 touches the output's pages first and checks the results.
        for (int step = 0; step < (run == 0 ? 1 : rounds) * kinds; ++step) {
            const int kind = (step + run) % kinds;
            const double start = thread_ms();
            switch (kind) {
            case stock_decompress:
                if (ZSTD_decompressDCtx(stock, output, length, payload.data(), frame_length) != length)
                    give_up("stock zstd");
                break;
            case image_decompress:
                if (image_build_ZSTD_decompressDCtx(image, output, length, payload.data(), frame_length) != length)
                    give_up("image zstd");
                break;
            case image_unpack:
                if (image_build_unpack_kernel_image(output, virtual_base, give_up) != entry_physical - link_physical_base)
                    give_up("unexpected entry offset");
                break;
            case image_moves:
                // The unpacker's two segment moves alone, with the image's memmove.
                image_build_memmove(output, output + text_offset, text_size);
                image_build_memmove(output + 0x240'0000, output + data_offset, data_size);
                break;
            }
            t[kind] = std::min(t[kind], thread_ms() - start);
            // Either decompression must give back exactly the unpacked image.
            if (run == 0 && kind <= image_decompress && std::memcmp(output, unpacked.data(), length) != 0)
                give_up(kind == stock_decompress ? "stock zstd output differs" : "image zstd output differs");
        }
        if (run == 0) continue;
        for (int k = 0; k < kinds; ++k) ms[k].push_back(t[k]);
        decompress_ratio.push_back(t[image_decompress] / t[stock_decompress]);
        unpack_ratio.push_back(t[image_unpack] / t[stock_decompress]);
        beyond.push_back(t[image_unpack] - t[image_decompress]);
    }
    std::free(output);

    const char *names[kinds] = {"stock ZSTD_decompressDCtx", "image ZSTD_decompressDCtx", "image unpack_kernel_image",
                                "image segment moves"};
    std::printf("%-28s %9s %9s %9s   (ms of thread CPU time, %d runs, each the best of %d)\n", "", "median", "min",
                "max", runs, rounds);
    for (int k = 0; k < kinds; ++k) {
        const spread s = spread_of(ms[k]);
        std::printf("%-28s %9.2f %9.2f %9.2f\n", names[k], s.median, s.min, s.max);
    }
    std::printf("unpacking beyond decompression: %.2f ms, of it segment moves %.2f ms (medians)\n",
                spread_of(beyond).median, spread_of(ms[image_moves]).median);
    const spread d = spread_of(decompress_ratio), u = spread_of(unpack_ratio);
    std::printf("image_decompress_ratio %.3f\n", d.median);
    std::printf("image_unpack_ratio %.3f\n", u.median);
    std::printf("ratios run by run: decompress min %.3f max %.3f, unpack min %.3f max %.3f\n", d.min, d.max, u.min,
                u.max);
    std::fflush(stdout);
}

// On the host the image's code asks the fake CPU for the feature flags that
// choose its copy and fill methods; let it answer what this processor says.
void answer_cpuid_as_this_processor() {
    for (u32 leaf : {0u, 1u, 7u, 0x8000'0000u, 0x8000'0001u}) {
        u32 a, b, c, d;
        __cpuid_count(leaf, 0, a, b, c, d);
        fake::fake_cpu.set_cpuid(leaf, 0, {a, b, c, d});
    }
    cpu_flags_read();
}

}  // namespace

int main(int argc, char **argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 31;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const int level = argc > 3 ? std::atoi(argv[3]) : 19;
    answer_cpuid_as_this_processor();
    run_corpus("kernel-like", "generated", kernel_image(generated_body()), level, runs, rounds);
    std::string source;
    std::vector<u8> libraries = library_body(&source);
    run_corpus("shared-libraries", source, kernel_image(std::move(libraries)), level, runs, rounds);
    return 0;
}
