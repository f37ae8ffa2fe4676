/*
 * Builds ELF64 images in memory, appends their relocation table and compresses one small example
 * for tests to unpack. The small kernel's constructor lays out a segment with one relocatable
 * field, passes it through build_unpacked_image and keeps the plain, compressed and damaged forms
 * together. After an unpacker has run, relocated_for reads that field back to learn which virtual
 * base was applied. The filler generator stands apart and depends only on its size and seed.
 */
#include "tests/extract/kernel_fixture.hpp"

#include <algorithm>
#include <cstring>

#include "tools/payload_builder.hpp"

namespace fixture {

namespace {

// Copies through memcpy, so the offset need not be aligned; the vector must already reach past the
// value, since nothing grows it here.
template <typename T>
void put(std::vector<u8> &v, u64 at, T value) {
    std::memcpy(v.data() + at, &value, sizeof value);
}

struct lcg {
    u64 state;
    u32 next() {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<u32>(state >> 33);
    }
};

}  // namespace

// The layout's values go into the headers unchecked, which is what lets a test describe a broken
// image. Segment bytes must start beyond the program headers, which end at 64 + 56 * segments, or
// they are overwritten.
std::vector<u8> build_unpacked_image(const kernel_layout &layout, std::vector<u8> image) {
    const u64 phoff = 64;
    const u64 table_at = layout.section_headers_at + u64{layout.section_count} * 64;
    image.resize(table_at);
    const u8 ident[16] = {0x7F, 'E', 'L', 'F', 2, 1, 1};
    std::memcpy(image.data(), ident, sizeof ident);
    put<u16>(image, 0x10, 2);      // ET_EXEC
    put<u16>(image, 0x12, 62);     // EM_X86_64
    put<u32>(image, 0x14, 1);
    put<u64>(image, 0x18, layout.entry);
    put<u64>(image, 0x20, phoff);
    put<u64>(image, 0x28, layout.section_headers_at);
    put<u16>(image, 0x34, 64);
    put<u16>(image, 0x36, 56);
    put<u16>(image, 0x38, static_cast<u16>(layout.segments.size()));
    put<u16>(image, 0x3A, 64);
    put<u16>(image, 0x3C, layout.section_count);
    for (usize i = 0; i < layout.segments.size(); ++i) {
        const segment &s = layout.segments[i];
        const u64 at = phoff + i * 56;
        put<u32>(image, at + 0x00, s.type);
        put<u32>(image, at + 0x04, 5);
        put<u64>(image, at + 0x08, s.file_offset);
        put<u64>(image, at + 0x10, s.physical - link_physical_base + link_virtual_base);
        put<u64>(image, at + 0x18, s.physical);
        put<u64>(image, at + 0x20, s.file_size);
        // The memory size equals the file size, so no segment has a zero-filled tail.
        put<u64>(image, at + 0x28, s.file_size);
        put<u64>(image, at + 0x30, s.align);
    }
    std::memset(image.data() + layout.section_headers_at, 0, table_at - layout.section_headers_at);

    const std::vector<u8> table = payload::encode_relocation_table({layout.list64, layout.list32});
    image.insert(image.end(), table.begin(), table.end());
    return image;
}

void fill_kernel_like(u8 *bytes, usize size, u32 seed) {
    // A small vocabulary of "instructions" with literal operands now and
    // then: compresses by about four, as kernel text does.
    static const u8 vocabulary[16][6] = {
        {0x48, 0x89, 0xE5}, {0x55}, {0x5D, 0xC3}, {0x48, 0x8B, 0x45}, {0xE8}, {0x0F, 0x1F, 0x44, 0x00, 0x00},
        {0x31, 0xC0}, {0x48, 0x83, 0xEC}, {0x74}, {0x75}, {0x41, 0x54}, {0x4C, 0x89, 0xE7},
        {0x48, 0x8D, 0x05}, {0xC7, 0x45}, {0x90}, {0x66, 0x90},
    };
    static const u8 lengths[16] = {3, 1, 2, 3, 1, 5, 2, 3, 1, 1, 2, 3, 3, 2, 1, 2};
    lcg rng{seed * 0x9E3779B97F4A7C15ull + 1};
    usize i = 0;
    while (i < size) {
        const u32 r = rng.next();
        // Some instructions are far more common than others.
        const u32 pick = std::min((r >> 4) & 15, (r >> 8) & 15);
        for (u8 k = 0; k < lengths[pick] && i < size; ++k) bytes[i++] = vocabulary[pick][k];
        // Operands repeat as a program's offsets and constants do.
        const u32 operand_bytes = (r & 3) == 0 ? 4 : ((r & 3) == 1 ? 1 : 0);
        // Only 256 operand values exist, so they recur and compress well; drawing one even when no
        // operand follows keeps two draws per instruction.
        u32 operand = (rng.next() & 0xFF) * 0x1000'0123u;
        for (u32 k = 0; k < operand_bytes && i < size; ++k, operand >>= 8) bytes[i++] = static_cast<u8>(operand);
    }
}

small_kernel::small_kernel() {
    kernel_layout k;
    k.segments = {{1, 0x1000, link_physical_base, 0x1000, 0x20'0000}};
    k.entry = link_physical_base + entry_offset;
    k.section_headers_at = 0x2000;
    k.section_count = 1;
    k.list64 = {entry_for(moved_field)};
    std::vector<u8> image(k.section_headers_at, 0xCC);
    // The field holds its own linked virtual address, so any later difference from that value is
    // the relocation offset.
    put(image, 0x1000 + moved_field, link_virtual_base + moved_field);
    unpacked = build_unpacked_image(k, std::move(image));
    payload = payload::compress_payload(unpacked, 3);
    broken = payload;
    // Inverting one byte is certain to change the magic while the size stays the same.
    broken[0] ^= 0xFF;
}

const small_kernel &small_kernel::get() {
    static const small_kernel kernel;
    return kernel;
}

// The result points into this object's vectors and owns nothing; get() returns a static object, so
// its pointers stay valid between tests.
host_kernel_payload small_kernel::carried(bool broken_magic) const {
    const std::vector<u8> &bytes = broken_magic ? broken : payload;
    return {bytes.data(), static_cast<u32>(bytes.size()), static_cast<u32>(unpacked.size()), 0x1000};
}

// The placement must be readable host memory that already holds the unpacked kernel. An untouched
// field gives link_physical_base; one raised by 0x20'0000 gives link_physical_base + 0x20'0000.
u64 small_kernel::relocated_for(u64 placement) {
    u64 field = 0;
    std::memcpy(&field, reinterpret_cast<const void *>(placement + moved_field), 8);
    return link_physical_base + (field - (link_virtual_base + moved_field));
}

}  // namespace fixture
