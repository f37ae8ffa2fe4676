// The payload builder on a small hand-made kernel: two segments, a few
// relocations of every kind the builder must sort, and every refusal.
#include <gtest/gtest.h>
#include <zstd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/payload_builder.hpp"

namespace {

// Virtual and physical link addresses differ by a constant 0xFFFFFFFF80000000, so V belongs to
// physical 0x1000000. A table word is the low half of a field's virtual address: V + 0x200010
// becomes 0x81200010.
constexpr u64 V = 0xFFFF'FFFF'8100'0000;  // link address of the first byte

// Written to the file byte for byte, so its size must stay 64, the value given in e_shentsize: 8 +
// 32 + 8 + 16.
struct [[gnu::packed]] section_header {
    u32 sh_name, sh_type;
    u64 sh_flags, sh_addr, sh_offset, sh_size;
    u32 sh_link, sh_info;
    u64 sh_addralign, sh_entsize;
};
struct [[gnu::packed]] symbol {
    u32 st_name;
    u8 st_info, st_other;
    u16 st_shndx;
    u64 st_value, st_size;
};
struct rela {
    u64 r_offset;
    u32 type;
    u32 sym;
    i64 addend;
};

// Symbols of the fixture.
constexpr u32 sym_text = 1;      // section symbol of .text
// These constants are indices into the syms array in bytes(), where entry 0 is the empty symbol,
// so both must change together.
constexpr u32 sym_data = 2;      // section symbol of .data
constexpr u32 sym_absolute = 3;  // defined with SHN_ABS
constexpr u32 sym_weak = 4;      // undefined weak

// A kernel laid out like the real one: the text segment at physical
// 16 MiB (.text, .init.text), the data segment 2 MiB above (.data, then
// .bss stored as zeros), the section-header table last.
struct Fixture {
    // Tests change these members before calling bytes(), which writes them out as they are, apart
    // from e_shoff, e_shnum and e_shstrndx, which it fills in itself.
    elf64_header h{};
    elf64_program_header ph[2]{};
    // A PC-relative distance does not change when the whole kernel moves, which leaves the two
    // type 11 fields: they yield 0x81000010 and 0x81000040.
    std::vector<rela> text_relas{
        {V + 0x10, 11, sym_text, 0},       // R_X86_64_32S
        {V + 0x20, 2, sym_data, -4},       // R_X86_64_PC32: skipped
        {V + 0x30, 4, sym_text, -4},       // R_X86_64_PLT32: skipped
        {V + 0x40, 11, sym_data, 8},       // R_X86_64_32S
        {V + 0x50, 0, 0, 0},               // R_X86_64_NONE: skipped
    };
    // Only the fields at V + 0x200000 and V + 0x200010 reach the 64-bit list, because an absolute
    // symbol keeps its value and an undefined weak one resolves to 0 wherever the kernel runs.
    std::vector<rela> data_relas{
        {V + 0x20'0000, 1, sym_text, 0},       // R_X86_64_64
        {V + 0x20'0008, 1, sym_absolute, 0},   // absolute symbol: skipped
        {V + 0x20'0010, 1, sym_data, 0x10},    // R_X86_64_64
        {V + 0x20'0018, 24, sym_text, 0},      // R_X86_64_PC64: skipped
        {V + 0x20'0020, 10, sym_absolute, 0},  // R_X86_64_32 of an absolute symbol: skipped
        {V + 0x20'0028, 1, sym_weak, 0},       // undefined weak: skipped
    };
    bool relocation_sections = true;
    usize trailing_bytes = 0;
    u64 init_text_flags = 6;  // allocated, executable

    Fixture() {
        std::memcpy(h.e_ident, "\x7F" "ELF", 4);
        h.e_ident[4] = ELFCLASS64;
        h.e_ident[5] = ELFDATA2LSB;
        h.e_ident[6] = 1;
        h.e_type = ET_EXEC;
        h.e_machine = EM_X86_64;
        h.e_version = 1;
        // A physical address, unlike the virtual ones in the section headers: 0x1000000 plus the
        // 0x2000 at which .init.text starts.
        h.e_entry = 0x100'2000;  // start of .init.text
        h.e_phoff = 0x40;
        h.e_ehsize = 64;
        h.e_phentsize = 56;
        h.e_phnum = 2;
        h.e_shentsize = 64;
        // File bytes 0x1000 to 0x4000 go to offset 0, and those of the second segment, 0x4000 to
        // 0x6000, to offset 0x200000. Memory size equals file size, so no zero-initialised data is
        // missing from the file.
        ph[0] = {PT_LOAD, 5, 0x1000, V, 0x100'0000, 0x3000, 0x3000, 0x20'0000};
        ph[1] = {PT_LOAD, 6, 0x4000, V + 0x20'0000, 0x120'0000, 0x2000, 0x2000, 0x20'0000};
    }

    std::vector<u8> bytes() {
        // The headers and segments need far less; the size equals the kernel span, so everything
        // appended from 0x202000 on, the relocation table included, lies behind the last placed
        // segment.
        std::vector<u8> out(0x20'2000);
        auto put = [&](u64 at, const void* p, usize n) {
            if (out.size() < at + n) out.resize(at + n);
            std::memcpy(out.data() + at, p, n);
        };
        const char shstrtab[] = "\0.text\0.init.text\0.data\0.bss\0.rela.text\0.rela.data\0.symtab\0.strtab\0.shstrtab";
        // Each number is the position of a name in shstrtab, leading NUL included: .text takes 1
        // to 5 and its NUL 6, so .init.text starts at 7. A name of another length shifts all that
        // follow.
        const u32 n_text = 1, n_init = 7, n_data = 18, n_bss = 24, n_rela_text = 29, n_rela_data = 40,
                  n_symtab = 51, n_strtab = 59, n_shstrtab = 67;
        const char strtab[] = "\0absolute\0weak";
        // Info 3 marks a local section symbol, tied here to section 1 or 3; 0x10 is global and
        // 0x20 weak. Section 0xFFF1 is SHN_ABS, and section 0 makes the last one undefined. Names
        // start at 1 and 10 in strtab.
        const symbol syms[5] = {{},
                                {0, 3, 0, 1, V, 0},
                                {0, 3, 0, 3, V + 0x20'0000, 0},
                                {1, 0x10, 0, 0xFFF1, 0x1234, 0},
                                {10, 0x20, 0, 0, 0, 0}};
        u64 at = 0x20'2000;
        const u64 symtab_at = at;
        put(at, syms, sizeof syms);
        at += sizeof syms;
        const u64 strtab_at = at;
        put(at, strtab, sizeof strtab);
        at += sizeof strtab;
        const u64 shstrtab_at = at;
        put(at, shstrtab, sizeof shstrtab);
        at = (at + sizeof shstrtab + 7) & ~u64{7};
        auto put_relas = [&](const std::vector<rela>& list) {
            const u64 first = at;
            for (const auto& r : list) {
                // Symbol index in the upper half, type in the lower: .data with type 11 gives
                // 0x20000000B.
                const u64 info = (u64{r.sym} << 32) | r.type;
                put(at, &r.r_offset, 8);
                put(at + 8, &info, 8);
                put(at + 16, &r.addend, 8);
                at += 24;
            }
            return first;
        };
        const u64 rela_text_at = put_relas(text_relas);
        const u64 rela_data_at = put_relas(data_relas);
        // Order matters, since sections are referred to by index: symbols name 1 and 3, the symbol
        // table links to its strings at 6, and e_shstrndx is 7. Type 8 marks .bss as holding no
        // file bytes of its own, though the data segment covers its zeros.
        std::vector<section_header> sh{
            {},
            {n_text, 1, 6, V, 0x1000, 0x1800, 0, 0, 16, 0},
            {n_init, 1, init_text_flags, V + 0x2000, 0x3000, 0x100, 0, 0, 16, 0},
            {n_data, 1, 3, V + 0x20'0000, 0x4000, 0x1000, 0, 0, 8, 0},
            {n_bss, 8, 3, V + 0x20'1000, 0x5000, 0x1000, 0, 0, 4096, 0},
            {n_symtab, 2, 0, 0, symtab_at, sizeof syms, 6, 1, 8, 24},
            {n_strtab, 3, 0, 0, strtab_at, sizeof strtab, 0, 0, 1, 0},
            {n_shstrtab, 3, 0, 0, shstrtab_at, sizeof shstrtab, 0, 0, 1, 0},
        };
        if (relocation_sections) {
            // Appended last, so the indices above hold with or without them. Link 5 is the symbol
            // table; info 1 or 3 is the section whose fields are patched.
            sh.push_back({n_rela_text, 4, 0x40, 0, rela_text_at, text_relas.size() * 24, 5, 1, 8, 24});
            sh.push_back({n_rela_data, 4, 0x40, 0, rela_data_at, data_relas.size() * 24, 5, 3, 8, 24});
        }
        h.e_shoff = at;
        h.e_shnum = static_cast<u16>(sh.size());
        h.e_shstrndx = 7;
        put(at, sh.data(), sh.size() * sizeof(section_header));
        // The file header goes in once the section table's place and length are known. Program
        // headers land at 0x40 even when a test points e_phoff elsewhere.
        put(0, &h, sizeof h);
        put(0x40, ph, sizeof ph);
        out.resize(out.size() + trailing_bytes);
        return out;
    }
};

// Reads what follows the ELF bytes as 32-bit words. The image must not be shorter than elf_size,
// or the unsigned subtraction would wrap to a huge length.
std::vector<u32> table_words(const std::vector<u8>& unpacked, usize elf_size) {
    std::vector<u32> words((unpacked.size() - elf_size) / 4);
    std::memcpy(words.data(), unpacked.data() + elf_size, words.size() * 4);
    return words;
}

// The last 4 bytes are the size trailer, not part of the zstd frame, so they are held back from
// the decoder. On an error the result is empty, which makes the caller's comparison fail as well.
std::vector<u8> unpack(const std::vector<u8>& compressed, usize capacity) {
    std::vector<u8> out(capacity);
    const size_t n = ZSTD_decompress(out.data(), out.size(), compressed.data(), compressed.size() - 4);
    EXPECT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
    out.resize(ZSTD_isError(n) ? 0 : n);
    return out;
}

TEST(PayloadBuilder, SortsRelocationsIntoBothListsAndPacksOneFrame) {
    Fixture f;
    const std::vector<u8> elf = f.bytes();
    const payload::relocation_lists lists = payload::derive_relocations(elf);
    EXPECT_EQ(lists.list64, (std::vector<u32>{0x8120'0000, 0x8120'0010}));
    EXPECT_EQ(lists.list32, (std::vector<u32>{0x8100'0010, 0x8100'0040}));

    const payload::kernel_payload p = payload::build_payload(elf, lists, 3);
    EXPECT_EQ(table_words(p.unpacked, elf.size()),
              (std::vector<u32>{0, 0x8120'0000, 0x8120'0010, 0, 0x8100'0010, 0x8100'0040}));
    EXPECT_TRUE(std::equal(elf.begin(), elf.end(), p.unpacked.begin()));

    // Frame header: magic, then checksum flag only (no content size, no
    // single segment, no dictionary), then a window of at most 128 MiB.
    ASSERT_GT(p.compressed.size(), 10u);
    EXPECT_EQ(std::vector<u8>(p.compressed.begin(), p.compressed.begin() + 5),
              (std::vector<u8>{0x28, 0xB5, 0x2F, 0xFD, 0x04}));
    // The upper five bits are an exponent: 0x88 is 17 with mantissa 0, which means 2^(10 + 17)
    // bytes, or 128 MiB.
    EXPECT_LE(p.compressed[5], 0x88);
    u32 trailer;
    std::memcpy(&trailer, p.compressed.data() + p.compressed.size() - 4, 4);
    EXPECT_EQ(trailer, p.unpacked.size());
    // One spare byte of capacity lets a frame that is a byte too long decode and then fail the
    // comparison, rather than stop with a decoder error.
    EXPECT_EQ(unpack(p.compressed, p.unpacked.size() + 1), p.unpacked);

    EXPECT_EQ(p.constants.compressed_payload_bytes, p.compressed.size());
    EXPECT_EQ(p.constants.unpacked_image_length, p.unpacked.size());
    // Segment 1 ends at physical 0x1202000, 0x202000 above 16 MiB, while the relocatable span
    // matches the start of .bss at 0x201000. The executable sections end at 0x2100, which rounds
    // up to 0x3000 in 4 KiB steps, and the 0x100 bytes of .init.text to 0x1000.
    EXPECT_EQ(p.constants.kernel_span_size, 0x20'2000u);
    EXPECT_EQ(p.constants.relocatable_span, 0x20'1000u);
    EXPECT_EQ(p.constants.kernel_text_size, 0x3000u);
    EXPECT_EQ(p.constants.kernel_init_text_offset, 0x2000u);
    EXPECT_EQ(p.constants.kernel_init_text_size, 0x1000u);
}

// The EFI stub makes only the text range executable: code in a section of
// another name must still lie inside it.
TEST(PayloadBuilder, KernelTextRunsThroughTheExecutableSectionsBehindTheFirst) {
    struct Case {
        const char* name;
        u64 init_text_flags;
        u64 text_size;
    };
    // Without the execute flag on .init.text the range ends with .text itself, at 0x1800, or
    // 0x2000 in whole 4 KiB pages.
    const Case cases[] = {
        {"code in .init.text right behind .text", 6, 0x3000},
        {".init.text not executable", 2, 0x2000},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.init_text_flags = c.init_text_flags;
        const std::vector<u8> elf = f.bytes();
        const payload::kernel_payload p = payload::build_payload(elf, payload::derive_relocations(elf), 1);
        EXPECT_EQ(p.constants.kernel_text_size, c.text_size) << c.name;
    }
}

// Both relocation sections still exist, one with a single PC-relative entry and one empty, so this
// differs from a file linked without relocations, which is refused.
TEST(PayloadBuilder, EmptyListsGiveATableOfTwoZeroWords) {
    Fixture f;
    f.text_relas = {{V + 0x20, 2, sym_data, -4}};
    f.data_relas = {};
    const std::vector<u8> elf = f.bytes();
    const payload::relocation_lists lists = payload::derive_relocations(elf);
    EXPECT_TRUE(lists.list64.empty());
    EXPECT_TRUE(lists.list32.empty());
    const payload::kernel_payload p = payload::build_payload(elf, lists, 3);
    EXPECT_EQ(table_words(p.unpacked, elf.size()), (std::vector<u32>{0, 0}));
    EXPECT_EQ(p.unpacked.size(), elf.size() + 8);
}

// Ready tables go through the same checks as derived ones; the boundary is
// the unpacker's: offset relocatable_span (0x201000 here) is still inside.
TEST(PayloadBuilder, ReadyTablesMeetTheUnpackersBounds) {
    struct Case {
        const char* name;
        std::vector<u32> words;
        const char* refusal;  // nullptr: accepted
    };
    // Offsets are the word minus 0x81000000. 0x81100000 thus falls between segment 0, ending at
    // 0x3000, and segment 1, starting at 0x200000. In the overlap case the 64-bit field covers
    // 0x200000 to 0x200007, so a 32-bit one at 0x200004 lands inside it.
    const Case cases[] = {
        {"32-bit field at the span", {0, 0, 0x8120'1000}, nullptr},
        {"64-bit field at the span", {0, 0x8120'1000, 0}, nullptr},
        {"first byte of the kernel", {0, 0x8100'0000, 0, 0x8100'0008}, nullptr},
        {"one byte beyond the span", {0, 0, 0x8120'1001}, "32-bit relocation 0x81201001 lies outside the kernel"},
        {"64-bit beyond the span", {0, 0x8120'1001, 0}, "64-bit relocation 0x81201001 lies outside the kernel"},
        {"below the kernel", {0, 0, 0x80FF'FFFF}, "lies outside the kernel"},
        {"in the gap between segments", {0, 0, 0x8110'0000}, "outside the stored bytes of every PT_LOAD segment"},
        {"not ascending", {0, 0x8120'0010, 0x8120'0000, 0}, "64-bit relocation list is not strictly ascending"},
        {"one field in both lists", {0, 0x8120'0000, 0, 0x8120'0004}, "relocated fields overlap"},
        {"first word not 0", {1, 0, 0}, "the first word is not 0"},
        {"no separator", {0, 0x8120'0000}, "no 0 word between the two lists"},
        {"three separators", {0, 0, 0, 0x8120'0000}, "more than two 0 words"},
    };
    Fixture f;
    const std::vector<u8> elf = f.bytes();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<u8> table(c.words.size() * 4);
        std::memcpy(table.data(), c.words.data(), table.size());
        try {
            const payload::kernel_payload p = payload::build_payload(elf, payload::parse_relocation_table(table), 1);
            EXPECT_EQ(c.refusal, nullptr) << "accepted";
            EXPECT_EQ(std::vector<u8>(p.unpacked.begin() + elf.size(), p.unpacked.end()), table);
        } catch (const payload::refusal& r) {
            // Stops the test when a case meant to be accepted was refused; going on would hand a
            // null pointer to find().
            ASSERT_NE(c.refusal, nullptr) << r.what();
            EXPECT_NE(std::string(r.what()).find(c.refusal), std::string::npos) << r.what();
        }
    }
}

TEST(PayloadBuilder, RefusesWhatTheImageCannotPlace) {
    struct Case {
        const char* name;
        void (*change)(Fixture&);
        const char* refusal;  // nullptr: accepted
    };
    // Where a case changes several fields, the extra edits keep the rest consistent. Moving
    // segment 0 below 16 MiB lowers both of its addresses by 0x200000, so they still match, and
    // the overlap case moves segment 1's source to 0x200000, out of reach of segment 0's
    // placement.
    const Case cases[] = {
        {"p_align 0 passes the alignment test", [](Fixture& f) { f.ph[1].p_align = 0; }, nullptr},
        {"not ELF", [](Fixture& f) { f.h.e_ident[1] = 'X'; }, "not an ELF file"},
        {"32-bit class", [](Fixture& f) { f.h.e_ident[4] = 1; }, "not a 64-bit ELF file"},
        {"big-endian", [](Fixture& f) { f.h.e_ident[5] = 2; }, "not a little-endian ELF file"},
        {"shared object", [](Fixture& f) { f.h.e_type = 3; }, "ELF type is 3, not ET_EXEC"},
        {"other machine", [](Fixture& f) { f.h.e_machine = 3; }, "ELF machine is 3, not EM_X86_64"},
        {"program headers outside the file", [](Fixture& f) { f.h.e_phoff = 0x4000'0000; },
         "program header at file offset 0x40000000 lies outside the file"},
        {"4 KiB alignment", [](Fixture& f) { f.ph[1].p_align = 0x1000; },
         "PT_LOAD segment 1: alignment 0x1000 is not a multiple of 2 MiB"},
        {"virtual entry point", [](Fixture& f) { f.h.e_entry = V + 0x2000; },
         "entry point 0xffffffff81002000 is not a physical address inside a PT_LOAD segment"},
        {"entry point outside the segments", [](Fixture& f) { f.h.e_entry = 0x110'0000; },
         "entry point 0x1100000 is not a physical address"},
        {"zero-initialised data not stored", [](Fixture& f) { f.ph[1].p_memsz = 0x3000; },
         "PT_LOAD segment 1: 0x1000 bytes of zero-initialised data are not stored in the file"},
        {"segment below 16 MiB", [](Fixture& f) { f.ph[0].p_paddr = 0xE0'0000, f.ph[0].p_vaddr = V - 0x20'0000; },
         "physical address 0xe00000 lies outside the kernel's link range"},
        {"virtual and physical disagree", [](Fixture& f) { f.ph[1].p_vaddr += 0x20'0000; },
         "PT_LOAD segment 1: virtual address 0xffffffff81400000 does not match physical 0x1200000"},
        {"overwrites a later segment's source", [](Fixture& f) { f.ph[1].p_offset = 0x2000; },
         "PT_LOAD segment 0: placed at [0x0, 0x3000) it would overwrite the file bytes of segment 1"},
        {"overwrites the relocation table",
         [](Fixture& f) { f.ph[1].p_paddr = 0x180'0000, f.ph[1].p_vaddr = V + 0x80'0000; },
         "PT_LOAD segment 1: placed at [0x800000, 0x802000) it would overwrite the relocation table"},
        {"segments overlap when placed",
         [](Fixture& f) { f.ph[1].p_paddr = 0x100'0000, f.ph[1].p_vaddr = V, f.ph[1].p_offset = 0x20'0000; },
         "PT_LOAD segments 0 and 1 overlap when placed"},
        {"segment bytes outside the file", [](Fixture& f) { f.ph[1].p_filesz = 0x4000'0000, f.ph[1].p_memsz = 0; },
         "PT_LOAD segment 1: file bytes [0x4000, +0x40000000) lie outside the file"},
        {"no PT_LOAD", [](Fixture& f) { f.ph[0].p_type = f.ph[1].p_type = 4; }, "the ELF file has no PT_LOAD segment"},
        {"section headers not last", [](Fixture& f) { f.trailing_bytes = 16; },
         "is not the last thing in the file"},
        {"no relocation sections", [](Fixture& f) { f.relocation_sections = false; },
         "link it with --emit-relocs or give a relocation table"},
        {"zero-extended 32-bit field", [](Fixture& f) { f.text_relas.push_back({V + 0x60, 10, sym_text, 0}); },
         ".text+0x60: a zero-extended 32-bit field cannot hold a kernel virtual address"},
        {"GOT-relative", [](Fixture& f) { f.text_relas.push_back({V + 0x60, 9, sym_data, -4}); },
         ".text+0x60: relocation type 9 is not supported"},
        {"16-bit absolute", [](Fixture& f) { f.data_relas.push_back({V + 0x20'0030, 12, sym_data, 0}); },
         ".data+0x30: relocation type 12 is not supported"},
        {"thread-local", [](Fixture& f) { f.data_relas.push_back({V + 0x20'0030, 23, sym_data, 0}); },
         "relocation type 23 is not supported"},
        {"same field twice", [](Fixture& f) { f.data_relas.push_back({V + 0x20'0010, 1, sym_text, 0}); },
         "two relocations name the field at 0x81200010"},
        {"field outside the kernel", [](Fixture& f) { f.data_relas.push_back({0x1000, 1, sym_text, 0}); },
         "relocated field at 0x1000 lies outside the kernel's link range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        c.change(f);
        const std::vector<u8> elf = f.bytes();
        try {
            // derive_relocations runs first, as an argument, so a refusal may come from either
            // function.
            const payload::kernel_payload p = payload::build_payload(elf, payload::derive_relocations(elf), 1);
            EXPECT_EQ(c.refusal, nullptr) << "accepted";
            EXPECT_EQ(p.relocations.list64.size(), 2u);
        } catch (const payload::refusal& r) {
            ASSERT_NE(c.refusal, nullptr) << r.what();
            EXPECT_NE(std::string(r.what()).find(c.refusal), std::string::npos) << r.what();
        }
    }
}

// A failed assertion leaves only this helper, not the calling test, and gtest allows it only in
// functions returning void.
void write_file(const std::filesystem::path& path, const std::vector<u8>& bytes) {
    FILE* out = std::fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), out);
    std::fclose(out);
}

// Directory order is unspecified, so the names are sorted to compare with a fixed list; '.' sorts
// before '_', which puts payload.constants ahead of payload_constants.hpp.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(PayloadBuilderCommand, WritesAllFilesOrNone) {
    const std::filesystem::path work = std::filesystem::path(PAYLOAD_TEST_WORK_DIR) / "command";
    // Leftovers of an earlier run would spoil the directory listings. Both output directories are
    // made in advance, so an empty bad one means the tool left nothing there.
    std::filesystem::remove_all(work);
    std::filesystem::create_directories(work / "good");
    std::filesystem::create_directories(work / "bad");
    Fixture good;
    write_file(work / "good.elf", good.bytes());
    Fixture bad;
    bad.ph[1].p_memsz = 0x3000;
    write_file(work / "bad.elf", bad.bytes());

    const std::string tool = PAYLOAD_BUILDER;
    EXPECT_EQ(std::system((tool + " --level 1 " + (work / "good.elf").string() + " " + (work / "good").string() +
                           " >/dev/null")
                              .c_str()),
              0);
    EXPECT_EQ(names_in(work / "good"),
              (std::vector<std::string>{"payload.bin", "payload.constants", "payload_constants.hpp", "unpacked.bin"}));

    // The message goes to work/err, outside the bad directory, so the listing below stays a test
    // of the tool's output alone.
    const int status = std::system(
        (tool + " " + (work / "bad.elf").string() + " " + (work / "bad").string() + " 2>" + (work / "err").string())
            .c_str());
    EXPECT_NE(status, 0);
    EXPECT_TRUE(names_in(work / "bad").empty());
    FILE* err = std::fopen((work / "err").c_str(), "r");
    ASSERT_NE(err, nullptr);
    char text[512] = {};
    // Leaves the last byte of the zeroed array untouched, so text stays terminated even if the
    // message is longer.
    std::fread(text, 1, sizeof text - 1, err);
    std::fclose(err);
    EXPECT_NE(std::string(text).find("zero-initialised data are not stored in the file"), std::string::npos) << text;
}

}  // namespace
