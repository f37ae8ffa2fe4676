// The built image, read back by the inspector and by objdump.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include <zstd.h>

#include "image/image_layout.hpp"
#include "tools/assembler_elf.hpp"
#include "tools/inspector.hpp"

namespace {

std::vector<u8> read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    return std::vector<u8>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
    pclose(p);
    return out;
}

constexpr u64 unpack_limit = 1ull << 30;

class BuiltImage : public ::testing::Test {
protected:
    static void SetUpTestSuite() { file = new std::vector<u8>(read_file(ORVAN_IMAGE_FILE)); }
    static void TearDownTestSuite() { delete file; }
    static std::vector<u8>* file;
};
std::vector<u8>* BuiltImage::file = nullptr;

// What the assembler took from the links is what a reader of the file finds.
TEST_F(BuiltImage, EntriesAndOffsetsComeFromTheLinkedSymbols) {
    const assembler::elf_file elf(read_file(ORVAN_IMAGE_ELF), "image");
    const inspector::image_facts img = inspector::read_image(*file, unpack_limit);
    EXPECT_EQ(img.pe.OptionalHeader.AddressOfEntryPoint, 0x5000 + elf.symbol("efi_firmware_entry"));
    ASSERT_EQ(img.compat.records.size(), 1u);
    EXPECT_EQ(img.compat.records[0].entry_point_rva, 0x5000 + elf.symbol("efi_compat_entry_32"));
    EXPECT_EQ(img.header.efi_handover_entry_offset, elf.symbol("efi_handover_32"));
    EXPECT_EQ(img.header.image_info_offset, elf.symbol("image_info"));
    EXPECT_EQ(img.header.compressed_payload_start, elf.symbol("compressed_payload"));
    EXPECT_EQ(img.header.compressed_payload_size,
              elf.symbol("compressed_payload_end") - elf.symbol("compressed_payload"));
    EXPECT_EQ(img.pe.OptionalHeader.SizeOfImage, 0x5000 + elf.symbol("image_memory_end"));
    EXPECT_EQ(img.pe.Sections[3].VirtualAddress, 0x5000 + elf.symbol("image_text_end"));
}

// The areas after the initialised data, in the order the entries rely on.
TEST_F(BuiltImage, RunTimeAreasFollowInOrder) {
    const assembler::elf_file elf(read_file(ORVAN_IMAGE_ELF), "image");
    const u64 bss = elf.symbol("image_bss");
    EXPECT_EQ(bss % 0x1000, 0u);
    EXPECT_GE(bss, elf.symbol("image_data_end"));
    EXPECT_EQ(elf.symbol("page_table_area"), elf.symbol("image_bss_end"));
    EXPECT_EQ(elf.symbol("page_table_area_end") - elf.symbol("page_table_area"), 0x2'0000u);
    EXPECT_EQ(elf.symbol("paging_switch_page"), elf.symbol("page_table_area_end"));
    EXPECT_EQ(elf.symbol("image_memory_end") - elf.symbol("paging_switch_page"), 0x1000u);
    // The stack first and the 32-bit firmware's tables last, once their
    // owners link them in.
    if (elf.has_symbol("entry_stack")) EXPECT_EQ(elf.symbol("entry_stack"), bss);
    if (elf.has_symbol("mixed_mode_identity_tables"))
        EXPECT_EQ(elf.symbol("mixed_mode_identity_tables") + 6 * 0x1000, elf.symbol("image_bss_end"));
}

// A fatal halt can come before the copy clears image_bss (the SEV start-up
// on the 64-bit entry ends in one when the CC blob disagrees with the
// processor): what the halt's console output reads must then be the file's
// own zeros, not what memory happened to hold.
TEST_F(BuiltImage, ConsoleStateLiesInInitialisedData) {
    const assembler::elf_file elf(read_file(ORVAN_IMAGE_ELF), "image");
    const u64 start = elf.symbol("image_data_start");
    const u64 end = elf.symbol("image_data_end");
    for (const char* name : {"text_columns", "text_rows", "text_memory", "crtc_index_port", "serial_port_base",
                             "port_io_table"}) {
        SCOPED_TRACE(name);
        const u64 at = elf.symbol(name);
        EXPECT_GE(at, start);
        EXPECT_LT(at, end);
    }
}

// The entries take the larger of the loader's required_buffer_size and the
// one the image was built with, which the assembler writes into the image
// beside the header's.
TEST_F(BuiltImage, CarriesItsOwnBufferSize) {
    const assembler::elf_file elf(read_file(ORVAN_IMAGE_ELF), "image");
    const inspector::image_facts img = inspector::read_image(*file, unpack_limit);
    u32 carried = 0;
    std::memcpy(&carried, file->data() + 0x5000 + elf.symbol("built_required_buffer_size"), sizeof carried);
    EXPECT_EQ(carried, img.header.required_buffer_size);
    EXPECT_NE(carried, 0u);
}

TEST_F(BuiltImage, HoldsTogether) {
    const inspector::image_facts img = inspector::read_image(*file, unpack_limit);
    const std::vector<std::string> problems = inspector::check_image(img, *file);
    for (const std::string& p : problems) ADD_FAILURE() << p;
    // Fixed points that loaders find without reading anything else.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(file->data() + 0x202), 4), "HdrS");
    EXPECT_EQ((*file)[0x1F1], 0x27);
    EXPECT_EQ((*file)[0x200], 0xEB);
    EXPECT_EQ((*file)[0x201], 0x6A);
    EXPECT_EQ((*file)[0x4008], 0);
    EXPECT_EQ(std::string(img.info.info_signature, 4), "OrHd");
}

TEST_F(BuiltImage, ObjdumpReadsTheSamePeHeader) {
    const inspector::image_facts img = inspector::read_image(*file, unpack_limit);
    const std::string p = run(std::string(ORVAN_OBJDUMP) + " -p " ORVAN_IMAGE_FILE);
    EXPECT_NE(p.find("file format pei-x86-64"), std::string::npos) << p;
    EXPECT_TRUE(std::regex_search(p, std::regex("Magic\\s+020b\\s+\\(PE32\\+\\)")));
    EXPECT_TRUE(std::regex_search(p, std::regex("Subsystem\\s+0000000a\\s+\\(EFI application\\)")));
    char entry[64];
    std::snprintf(entry, sizeof entry, "AddressOfEntryPoint\\s+0*%x\\n", img.pe.OptionalHeader.AddressOfEntryPoint);
    EXPECT_TRUE(std::regex_search(p, std::regex(entry))) << entry;
    EXPECT_TRUE(std::regex_search(p, std::regex("ImageBase\\s+0+\\n")));
    // Every data directory objdump knows of is empty: no relocations, no
    // imports, nothing for the firmware to process.
    const std::regex directory("Entry [0-9a-f] ([0-9a-f]+) ([0-9a-f]+) ");
    int directories = 0;
    for (std::sregex_iterator it(p.begin(), p.end(), directory), end; it != end; ++it, ++directories) {
        EXPECT_EQ(std::stoull((*it)[1]), 0u) << (*it)[0];
        EXPECT_EQ(std::stoull((*it)[2]), 0u) << (*it)[0];
    }
    EXPECT_GT(directories, 0);

    const std::string h = run(std::string(ORVAN_OBJDUMP) + " -h " ORVAN_IMAGE_FILE);
    const std::regex row("\\s+(\\d+) (\\.\\w+)\\s+([0-9a-f]+)\\s+([0-9a-f]+)\\s+[0-9a-f]+\\s+([0-9a-f]+)");
    std::vector<std::smatch> rows;
    for (std::sregex_iterator it(h.begin(), h.end(), row), end; it != end; ++it) rows.push_back(*it);
    ASSERT_EQ(rows.size(), 4u) << h;
    const char* names[4] = {".setup", ".compat", ".text", ".data"};
    const u64 addresses[3] = {0x1000, 0x4000, 0x5000};
    for (int i = 0; i < 4; ++i) {
        const u64 vma = std::stoull(rows[i][4], nullptr, 16);
        EXPECT_EQ(rows[i][2], names[i]);
        EXPECT_EQ(std::stoull(rows[i][5], nullptr, 16), vma) << names[i] << ": file offset differs from the address";
        EXPECT_EQ(vma, i < 3 ? addresses[i] : img.pe.Sections[3].VirtualAddress) << names[i];
    }
}

// The decompressor path in miniature: the protected-mode image copied to D
// at the end of the buffer, the payload decompressed from there to A.
TEST_F(BuiltImage, PayloadDecompressesInPlaceBelowTheRunningCode) {
    const inspector::image_facts img = inspector::read_image(*file, unpack_limit);
    const u32 buffer_size = img.header.required_buffer_size;
    const u64 image_memory = img.pe.OptionalHeader.SizeOfImage - 0x5000;
    // Offsets from A: the copy lies at the end of the buffer.
    const u64 copy = buffer_size - image_memory;
    const u64 protected_bytes = file->size() - 0x5000;
    std::vector<u8> buffer(buffer_size, 0xA5);
    std::copy(file->begin() + 0x5000, file->end(), buffer.begin() + static_cast<std::ptrdiff_t>(copy));

    const u64 payload = copy + img.header.compressed_payload_start;
    const u64 payload_end = payload + img.header.compressed_payload_size;
    const size_t frame = img.header.compressed_payload_size - 4;
    ZSTD_DCtx* dctx = ZSTD_createDCtx();
    const size_t written = ZSTD_decompressDCtx(dctx, buffer.data(), img.payload.trailer, buffer.data() + payload, frame);
    ZSTD_freeDCtx(dctx);
    ASSERT_FALSE(ZSTD_isError(written)) << ZSTD_getErrorName(written);
    EXPECT_EQ(written, img.payload.trailer);
    EXPECT_LE(written, payload_end);

    std::vector<u8> expected(img.payload.trailer);
    ASSERT_EQ(ZSTD_decompress(expected.data(), expected.size(), file->data() + 0x5000 + img.header.compressed_payload_start,
                              frame),
              expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buffer.begin()));
    // Code and data behind the payload are as loaded.
    EXPECT_TRUE(std::equal(buffer.begin() + static_cast<std::ptrdiff_t>(payload_end),
                           buffer.begin() + static_cast<std::ptrdiff_t>(copy + protected_bytes),
                           file->begin() + static_cast<std::ptrdiff_t>(0x5000 + img.header.compressed_payload_start +
                                                                       img.header.compressed_payload_size)));
}

// A few faults seeded into the built image, each of which --check must name.
struct SeededFault {
    const char* name;
    u32 offset;
    std::vector<u8> bytes;
    const char* violation;
};

TEST_F(BuiltImage, CheckNamesSeededFaults) {
    const inspector::image_facts good = inspector::read_image(*file, unpack_limit);
    const u32 buffer = good.header.required_buffer_size;
    const u32 payload_end = 0x5000 + good.header.compressed_payload_start + good.header.compressed_payload_size;
    const auto le32 = [](u32 v) { return std::vector<u8>{u8(v), u8(v >> 8), u8(v >> 16), u8(v >> 24)}; };

    const u32 end_signature =
        static_cast<u32>(assembler::elf_file(read_file(ORVAN_SETUP_ELF), "setup").symbol("image_end_signature"));

    const SeededFault faults[] = {
        {"stub marker", 0x38, {0, 0, 0, 0}, "stub_marker is 0x0, expected 0x818223cd"},
        {"three sections", 0x46, {3, 0}, "NumberOfSections is 0x3, expected 0x4"},
        {"base relocations", 0x58 + 0x70 + 5 * 8, {0x00, 0x10, 0, 0}, "DataDirectory[5] is in use"},
        {"text off its address", 0xB8 + 0x40 + 2 * 40 + 20, le32(0x5200),
         "section 2 (.text): file offset differs from its virtual address"},
        {"fill byte", 0x1E0, {0}, "are not all 0xFF"},
        {"paragraphs", 0x1F4, le32(0x10), "protected_part_paragraphs is 0x100, expected"},
        {"loader field", 0x210, {0x21}, "loader_id is 0x21, expected 0x0"},
        {"buffer not pages", 0x260, le32(buffer + 0x10), "required_buffer_size is not a whole number of pages"},
        {"buffer too small", 0x260, le32(buffer - 0x10'0000), "reaches past the payload into the running code"},
        {"second compat record", 0x4008, {1, 0}, ".compat holds 2 records"},
        {"image info marker", 0x5000 + good.header.image_info_offset, {'X'}, "info_signature is not \"OrHd\""},
        {"trailer", payload_end - 4, le32(good.payload.trailer + 0x100), "unpacked_size_trailer is"},
        {"end signature zeroed", end_signature, {0, 0, 0, 0}, "does not end with image_end_signature"},
        {"data behind the end signature", end_signature + 4, {1}, "does not end with image_end_signature"},
        {"last byte", static_cast<u32>(file->size() - 1), {1}, "the closing sector"},
    };
    for (const SeededFault& f : faults) {
        std::vector<u8> bad = *file;
        std::copy(f.bytes.begin(), f.bytes.end(), bad.begin() + f.offset);
        const std::vector<std::string> problems =
            inspector::check_image(inspector::read_image(bad, unpack_limit), bad);
        bool named = false;
        for (const std::string& p : problems) named = named || p.find(f.violation) != std::string::npos;
        EXPECT_TRUE(named) << f.name << ": no violation containing \"" << f.violation << "\"";
    }
}

// The decompressor path needs room for the kernel as it runs, not only for
// the unpacked file: a kernel whose zero-initialised data reaches past the
// payload would be placed over the running code.
TEST_F(BuiltImage, BufferCheckTakesTheKernelSpanFromTheProgramHeaders) {
    inspector::image_facts img = inspector::read_image(*file, unpack_limit);
    ASSERT_TRUE(img.payload.unpacked.has_value());
    ASSERT_TRUE(inspector::check_image(img, *file).empty());
    elf64_program_header* last = nullptr;
    for (elf64_program_header& ph : img.payload.unpacked->program_headers)
        if (ph.p_type == PT_LOAD) last = &ph;
    ASSERT_NE(last, nullptr);
    // Ends 2 MiB past the buffer's end, whatever the kernel's size.
    last->p_memsz = u64{img.header.required_buffer_size} + 0x20'0000 - (last->p_paddr - 0x100'0000);
    bool named = false;
    for (const std::string& p : inspector::check_image(img, *file))
        named = named || p.find("reaches past the payload into the running code") != std::string::npos;
    EXPECT_TRUE(named);
}

struct UnreadableCase {
    const char* name;
    u32 keep_bytes;       // 0: the whole file
    u32 offset;
    std::vector<u8> bytes;
    const char* error;
};

TEST_F(BuiltImage, UnreadableFilesGiveAClearError) {
    const u32 size = static_cast<u32>(file->size());
    const UnreadableCase cases[] = {
        {"empty", 1, 0, {}, "truncated file"},
        {"headers only", 0x300, 0, {}, "truncated file: 0x300 bytes, the real-mode part alone takes 0x5000"},
        {"no MZ", 0, 0, {'Z', 'M'}, "wrong magic: the file does not start with \"MZ\""},
        {"no HdrS", 0, 0x202, {'H', 'd', 'r', 's'}, "wrong magic: no \"HdrS\""},
        {"PE header far away", 0, 0x3C, {0xF0, 0xFF, 0xFF, 0x7F}, "the PE header at offset 0x7ffffff0 lies outside the file"},
        {"payload past the end", 0, 0x24C, {0xFF, 0xFF, 0xFF, 0x0F}, "point outside the file"},
        {"cut inside the payload", size / 2, 0, {}, "lies outside the file"},
        {"image info past the end", 0, 0x268, {0x00, 0x00, 0x00, 0x10}, "image-information block at offset 0x10005000"},
    };
    for (const UnreadableCase& c : cases) {
        std::vector<u8> bad(*file);
        if (c.keep_bytes) bad.resize(c.keep_bytes == 1 ? 0 : c.keep_bytes);
        std::copy(c.bytes.begin(), c.bytes.end(), bad.begin() + c.offset);
        try {
            (void)inspector::read_image(bad, unpack_limit);
            ADD_FAILURE() << c.name << ": read without an error";
        } catch (const inspector::inspect_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << c.name << ": " << e.what();
        }
    }
}

}  // namespace
