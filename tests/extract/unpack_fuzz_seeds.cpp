// Writes the fuzz target's seeds: a small kernel as an unpacked image and
// as a frame, each at the link placement and moved up.
#include <cstdio>
#include <string>
#include <vector>

#include "tests/extract/kernel_fixture.hpp"
#include "tools/payload_builder.hpp"

namespace {

// The two type 1 segments are adjacent in the file and in the output: file 0x400..0xBFF lands at
// 0..0x7FF, file 0xC00..0xFFF at 0x800..0xBFF.
std::vector<u8> small_unpacked() {
    fixture::kernel_layout k;
    k.segments = {{1, 0x400, 0x100'0000, 0x800, 0x20'0000}, {4, 0xC00, 0x100'0000, 0x10, 4},
                  {1, 0xC00, 0x100'0800, 0x400, 0}};
    k.entry = 0x100'0010;
    k.section_headers_at = 0x1000;
    k.section_count = 2;
    // Together the lists touch both ends of the second segment: the 64-bit field at 0x800 is its
    // first eight bytes, the 32-bit one at 0xBFC its last four.
    k.list64 = {fixture::entry_for(0x10), fixture::entry_for(0x800)};
    k.list32 = {fixture::entry_for(0x20), fixture::entry_for(0xBFC)};
    std::vector<u8> image(k.section_headers_at);
    fixture::fill_kernel_like(image.data(), image.size(), 3);
    return fixture::build_unpacked_image(k, std::move(image));
}

void write(const std::string &path, const std::vector<u8> &bytes) {
    FILE *f = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) return 2;
    const std::string dir = argv[1];
    const std::vector<u8> unpacked = small_unpacked();
    const std::vector<u8> frame = payload::compress_payload(unpacked, 19);
    const u16 span = 0xC00;
    // Counted in 2 MiB steps: 0 leaves nothing to relocate, 3 gives the base 0x160'0000.
    for (u8 steps : {u8{0}, u8{3}}) {
        std::vector<u8> image_seed = {1, steps, static_cast<u8>(span), static_cast<u8>(span >> 8)};
        image_seed.insert(image_seed.end(), unpacked.begin(), unpacked.end());
        write(dir + "/image-" + std::to_string(steps), image_seed);
        // Frame mode takes the unpacked length from two extra bytes, low byte first, so the image
        // has to stay below 64 KiB.
        std::vector<u8> frame_seed = {0, steps, static_cast<u8>(span), static_cast<u8>(span >> 8),
                                      static_cast<u8>(unpacked.size()), static_cast<u8>(unpacked.size() >> 8)};
        frame_seed.insert(frame_seed.end(), frame.begin(), frame.end());
        write(dir + "/frame-" + std::to_string(steps), frame_seed);
    }
    return 0;
}
