// The compat loader reads a file that it did not write: every offset and size
// in it is checked before use, and the record walk always ends.
#include "tests/boot/loaders/compat_image.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using bytes = std::vector<u8>;
using compat_image::fault;

// Both writers copy host byte order, so the files they build are right on a little-endian host.
// The bytes must already exist, as nothing here grows the vector.
void put32(bytes &b, usize at, u32 v) { std::memcpy(&b[at], &v, 4); }
void put16(bytes &b, usize at, u16 v) { std::memcpy(&b[at], &v, 2); }

// The PE header at 0x40 plus its 24 bytes of signature and file header. The 0xF0 below must match
// the optional header size that small_image stores at 0x54.
constexpr usize optional_at = 0x58;
constexpr usize sections_at = optional_at + 0xF0;
constexpr usize compat_data_at = 0x200;
constexpr usize text_data_at = 0x400;

// A PE32+ file like the fixture image: .compat at 0x1000 from file offset
// 0x200, .text at 0x2000 from 0x400 with VirtualSize 0x100 and 0x200 bytes
// of file data, the padding 0xCC.
bytes small_image()
{
    bytes b(0x600, 0);
    b[0] = 'M';
    b[1] = 'Z';
    put32(b, 0x3C, 0x40);
    std::memcpy(&b[0x40], "PE\0\0", 4);
    put16(b, 0x44, 0x8664);
    put16(b, 0x46, 2);
    put16(b, 0x54, 0xF0);
    put16(b, optional_at, 0x020B);
    put32(b, optional_at + 0x38, 0x3000);
    put32(b, optional_at + 0x3C, 0x200);
    // Sixteen directories make the reader look at the base relocation entry, whose size stays zero
    // from the initial fill.
    put32(b, optional_at + 0x6C, 16);
    const struct {
        const char *name;
        u32 virtual_size, virtual_address, raw_size, raw_at;
    } sections[] = {{".compat", 0x10, 0x1000, 0x200, compat_data_at},
                    {".text", 0x100, 0x2000, 0x200, text_data_at}};
    for (usize i = 0; i < 2; ++i) {
        const usize h = sections_at + 40 * i;
        // The zero-filled buffer supplies the rest of the 8-byte name field, which the reader
        // compares in full.
        std::memcpy(&b[h], sections[i].name, std::strlen(sections[i].name));
        put32(b, h + 8, sections[i].virtual_size);
        put32(b, h + 12, sections[i].virtual_address);
        put32(b, h + 16, sections[i].raw_size);
        put32(b, h + 20, sections[i].raw_at);
    }
    // Entry-point kind, size 8, machine 0x014C and entry 0x2010, lowest byte first, then the zero
    // kind byte that ends the list.
    const u8 record[] = {1, 8, 0x4C, 0x01, 0x10, 0x20, 0, 0, 0};
    std::memcpy(&b[compat_data_at], record, sizeof record);
    for (usize i = 0; i < 0x200; ++i)
        b[text_data_at + i] = i < 0x100 ? 0x90 : 0xCC;
    return b;
}

// For a failing case entry_rva is 0, the value the test starts from, so it also checks that a
// refused list leaves the output alone.
struct RecordCase {
    const char *name;
    bytes records;
    fault expected;
    u32 entry_rva;
};

TEST(CompatRecords, WalkFindsTheIa32EntryOrStops)
{
    // In the second case the walk steps from 0 to 3 to 11, passing an unknown kind and an x86-64
    // entry before it takes 0x1234. In the third, the zero at offset 8 hides the valid record
    // behind it.
    const RecordCase cases[] = {
        {"one entry record", {1, 8, 0x4C, 0x01, 0xD0, 0x0A, 0x11, 0x01, 0}, fault::none, 0x01110AD0},
        {"other kinds and machines are stepped over",
         {2, 3, 0xFF, 1, 8, 0x64, 0x86, 0, 0x10, 0, 0, 1, 8, 0x4C, 0x01, 0x34, 0x12, 0, 0, 0},
         fault::none, 0x1234},
        {"list ends before an IA-32 record", {1, 8, 0x64, 0x86, 0, 0x10, 0, 0, 0, 1, 8, 0x4C, 0x01, 0, 0, 0, 0},
         fault::no_ia32_entry, 0},
        {"section ends without a zero kind byte", {2, 2, 2, 2}, fault::no_ia32_entry, 0},
        {"size 0 would never step on", {2, 0, 1, 8, 0x4C, 0x01, 0, 0, 0, 0}, fault::records_malformed, 0},
        {"record runs past the section", {1, 8, 0x4C, 0x01, 0x00}, fault::records_malformed, 0},
        {"size byte missing at the end", {2, 2, 1}, fault::records_malformed, 0},
    };
    for (const RecordCase &c : cases) {
        SCOPED_TRACE(c.name);
        u32 rva = 0;
        EXPECT_EQ(compat_image::find_ia32_entry(c.records.data(), static_cast<u32>(c.records.size()), rva),
                  c.expected);
        EXPECT_EQ(rva, c.entry_rva);
    }
}

struct HeaderCase {
    const char *name;
    void (*damage)(bytes &);
    fault expected;
};

TEST(CompatImage, HeadersAreCheckedBeforeUse)
{
    // Several values sit on an edge. The file offset 0xFFFFFF00 plus 0x100 copied bytes is exactly
    // 2^32, which would wrap to 0 in 32 bits and pass. The entry 0x3000 equals SizeOfImage, the
    // first value refused. At 0x2F80, .text takes 0x200 bytes and ends at 0x3180, past 0x3000.
    const HeaderCase cases[] = {
        {"intact", [](bytes &) {}, fault::none},
        {"PE header offset beyond the file", [](bytes &b) { put32(b, 0x3C, 0x7FFF'FFF0); },
         fault::headers_outside_file},
        {"section table beyond the file", [](bytes &b) { put16(b, 0x46, 0x100); },
         fault::headers_outside_file},
        {"section beyond SizeOfImage", [](bytes &b) { put32(b, sections_at + 40 + 12, 0x2F80); },
         fault::section_outside_image},
        {"section data beyond the file", [](bytes &b) { put32(b, sections_at + 40 + 20, 0xFFFF'FF00); },
         fault::section_outside_file},
        {"no .compat section", [](bytes &b) { b[sections_at + 1] = 'k'; }, fault::no_compat_section},
        {"entry beyond SizeOfImage", [](bytes &b) { put32(b, compat_data_at + 4, 0x3000); },
         fault::entry_outside_image},
        {"base relocations to apply",
         [](bytes &b) { put32(b, optional_at + 0x70 + 5 * 8 + 4, 0x0C); }, fault::needs_relocations},
    };
    for (const HeaderCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case damages its own new image, so a refusal comes from that one change; the intact
        // case shows that the undamaged image is accepted.
        bytes file = small_image();
        c.damage(file);
        compat_image::plan plan;
        EXPECT_EQ(compat_image::read(file.data(), file.size(), plan), c.expected);
    }
}

TEST(CompatImage, PlacementFollowsVirtualAddressesAndZeroFills)
{
    const bytes file = small_image();
    compat_image::plan plan;
    // Fatal on failure, because place does no checks of its own and relies on a plan that read has
    // accepted.
    ASSERT_EQ(compat_image::read(file.data(), file.size(), plan), fault::none);
    EXPECT_EQ(plan.entry_rva, 0x2010u);
    // The non-zero fill makes the zero checks below meaningful: a byte that place left untouched
    // would still read 0x5A.
    bytes memory(plan.size_of_image, 0x5A);
    compat_image::place(file.data(), plan, memory.data());

    EXPECT_EQ(0, std::memcmp(memory.data(), file.data(), 0x200)) << "headers at the base";
    EXPECT_EQ(memory[0x1000], 1) << ".compat at its virtual address";
    EXPECT_EQ(memory[0x2000], 0x90) << ".text at its virtual address";
    // The last byte inside VirtualSize. Copying the full raw size instead would put 0xCC at
    // 0x2100, which the loop below expects to be zero.
    EXPECT_EQ(memory[0x20FF], 0x90);
    // Everything else is zero: the gap after the headers, the rest of the
    // .compat page, and the .text file padding past VirtualSize.
    for (const usize at : {usize{0x200}, usize{0xFFF}, usize{0x1010}, usize{0x2100}, usize{0x21FF},
                           usize{0x2FFF}})
        EXPECT_EQ(memory[at], 0) << "at 0x" << std::hex << at;
}

}  // namespace
