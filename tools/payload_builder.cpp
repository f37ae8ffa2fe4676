/*
 * Turns a statically linked x86-64 kernel ELF and two lists of relocated fields into a compressed
 * payload, together with the size constants its unpacker is built with. Control enters at
 * build_payload, which parses the file, checks its layout, measures it, checks the relocations,
 * appends the encoded table to the ELF bytes and compresses the result. The lists come from the
 * ELF's own relocation sections or from a ready-made table, and both sources yield the same
 * relocation_lists. The steps depend on their order: measuring subtracts link addresses that the
 * layout check has bounded, and the relocation check needs the measured span. Input that breaks a
 * rule ends in a thrown refusal, so no partial payload is returned.
 */
#include "tools/payload_builder.hpp"

#include <zstd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <optional>

#include "image/image_layout.hpp"
#include "tools/elf_reader.hpp"
#include "tools/text_format.hpp"

namespace payload {
namespace {

using elf::elf64_section_header;
using elf::SHF_ALLOC;
using elf::SHF_EXECINSTR;
using elf::SHN_ABS;
using elf::SHN_UNDEF;
using elf::SHT_NOBITS;
using elf::SHT_REL;
using elf::SHT_RELA;
using elf::SHT_SYMTAB;

// Relocation type numbers from the x86-64 ELF ABI, as found in the low 32 bits of r_info.
// derive_from sorts them into fields that need no adjustment, fields that go into a list, and
// types it refuses.
constexpr u32 R_X86_64_NONE = 0;
constexpr u32 R_X86_64_64 = 1;
constexpr u32 R_X86_64_PC32 = 2;
constexpr u32 R_X86_64_PLT32 = 4;
constexpr u32 R_X86_64_32 = 10;
constexpr u32 R_X86_64_32S = 11;
constexpr u32 R_X86_64_PC16 = 13;
constexpr u32 R_X86_64_PC8 = 15;
constexpr u32 R_X86_64_PC64 = 24;

// The format attribute lets the compiler check arguments against the format string, and noreturn
// lets callers go on after a failed test without an else branch.
[[noreturn]] void refuse(const char* format, ...) __attribute__((format(printf, 1, 2)));
void refuse(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = vformat(format, args);
    // The argument list has to be closed before the throw, since nothing after the throw runs.
    va_end(args);
    throw refusal(text);
}

// A read the file cannot satisfy is a refusal like any other.
template <typename F>
auto refusing_bad_reads(F&& work) {
    // elf::error is translated here, so callers have a single exception type to handle. Other
    // exceptions pass through unchanged. The plain auto return type hands back a value, not a
    // reference into the work's locals.
    try {
        return work();
    } catch (const elf::error& e) {
        throw refusal(e.what());
    }
}

// Integer division drops the remainder, so a multiple of step stays as it is: with step 0x1000,
// 0x1234 becomes 0x2000 and 0x2000 stays 0x2000. The step must not be zero, and value + step - 1
// must fit in 64 bits.
u64 round_up(u64 value, u64 step) { return (value + step - 1) / step * step; }
u64 round_down(u64 value, u64 step) { return value / step * step; }

// The parts of the file the builder looks at.
struct elf_view {
    elf::file file;
    std::vector<elf64_program_header> programs;
    std::vector<elf64_section_header> sections;

    const elf64_header& header() const { return file.header(); }
    std::string section_name(const elf64_section_header& s) const { return file.section_name(s, sections); }

    // The pointers refer to elements of programs, so they are valid only while this view lives and
    // that vector is unchanged. Program-header table order is kept, and check_layout relies on it
    // when it reasons about which segment moves first.
    std::vector<const elf64_program_header*> loads() const {
        std::vector<const elf64_program_header*> out;
        for (const auto& p : programs) {
            if (p.p_type == PT_LOAD) out.push_back(&p);
        }
        return out;
    }
};

// Identity checks come before the header tables are read, so a file of the wrong kind is refused
// for what it is and not for a table that makes no sense. ET_EXEC is required because the later
// arithmetic works on fixed link addresses.
elf_view parse_elf(std::span<const u8> bytes) {
    elf_view v{elf::file(bytes), {}, {}};
    const auto& h = v.header();
    if (!v.file.has_magic()) refuse("not an ELF file (first four bytes are not 7F 45 4C 46)");
    if (h.e_ident[4] != ELFCLASS64) refuse("not a 64-bit ELF file (class %u)", h.e_ident[4]);
    if (h.e_ident[5] != ELFDATA2LSB) refuse("not a little-endian ELF file (data encoding %u)", h.e_ident[5]);
    if (h.e_type != ET_EXEC) refuse("ELF type is %u, not ET_EXEC", h.e_type);
    if (h.e_machine != EM_X86_64) refuse("ELF machine is %u, not EM_X86_64", h.e_machine);
    v.programs = v.file.program_headers();
    v.sections = v.file.section_headers();
    return v;
}

// Where the zero-initialised data starts, as an offset from the first byte:
// the lowest ".bss" or no-bits section that is loaded, else the end of the
// stored bytes.
u64 zero_data_offset(const elf_view& v) {
    std::optional<u64> lowest;
    for (const auto& s : v.sections) {
        // Sections below the link base must be skipped before the subtraction, which is unsigned:
        // a loaded section linked at address 0 would otherwise give a huge offset.
        if (!(s.sh_flags & SHF_ALLOC) || s.sh_addr < link_virtual_base) continue;
        const std::string name = v.section_name(s);
        // The name counts as well as the type, because check_layout demands that zeroed data be
        // stored in the file, and a .bss with stored bytes need not be of the no-bits type.
        const bool zero = s.sh_type == SHT_NOBITS || name == ".bss" || name.starts_with(".bss.");
        if (zero && (!lowest || s.sh_addr - link_virtual_base < *lowest)) lowest = s.sh_addr - link_virtual_base;
    }
    if (lowest) return *lowest;
    u64 end = 0;
    // Without such a section the highest stored end wins: segments ending at offsets 0x3000 and
    // 0x5000 give 0x5000. Physical addresses serve here because segments are placed by p_paddr.
    for (const auto* p : v.loads()) end = std::max(end, p->p_paddr + p->p_filesz - link_physical_base);
    return end;
}

// Returns the first loaded section of that name in table order, or null if there is none. The
// pointer refers into v.sections and must not outlive the view.
const elf64_section_header* find_section(const elf_view& v, const char* name) {
    for (const auto& s : v.sections) {
        if ((s.sh_flags & SHF_ALLOC) && s.sh_addr >= link_virtual_base && v.section_name(s) == name) return &s;
    }
    return nullptr;
}

// Where the text range the EFI stub makes executable ends, as an offset from
// the first byte: through the first executable section and every one that
// follows it before other loaded data, whatever their names. A file whose
// sections say nothing of code has its executable segments taken whole.
u64 text_end(const elf_view& v) {
    std::vector<const elf64_section_header*> loaded;
    for (const auto& s : v.sections) {
        // Empty sections are left out, since an empty data section between two code sections would
        // end the run too early.
        if ((s.sh_flags & SHF_ALLOC) && s.sh_addr >= link_virtual_base && s.sh_size) loaded.push_back(&s);
    }
    // The section table need not be in address order, but the run of code is defined by addresses.
    std::sort(loaded.begin(), loaded.end(), [](const auto* a, const auto* b) { return a->sh_addr < b->sh_addr; });
    std::optional<u64> end;
    for (const auto* s : loaded) {
        // Data before the first code section is skipped, and data after it ends the run. With code
        // at offsets [0, 0x1800) and [0x2000, 0x2100), data at 0x3000 and more code at 0x5000, the
        // result is 0x2100; the code at 0x5000 is not counted.
        if (!(s->sh_flags & SHF_EXECINSTR)) {
            if (end) break;
            continue;
        }
        end = std::max(end.value_or(0), s->sh_addr + s->sh_size - link_virtual_base);
    }
    if (end) return *end;
    u64 segments = 0;
    for (const auto* p : v.loads()) {
        if (p->p_flags & PF_X) segments = std::max(segments, p->p_paddr + p->p_filesz - link_physical_base);
    }
    return segments;
}

// Expects a view that check_layout has accepted: the subtraction of link_physical_base would wrap
// for a segment below it. The two payload lengths stay 0 here and are filled in by build_payload
// after compression.
payload_build_constants measure(const elf_view& v) {
    payload_build_constants c{};
    u64 span = 0;
    for (const auto* p : v.loads()) span = std::max(span, p->p_paddr + p->p_memsz - link_physical_base);
    // Loaded sections may end beyond the last segment, so the span is the larger of what segments
    // and sections reach.
    for (const auto& s : v.sections) {
        if ((s.sh_flags & SHF_ALLOC) && s.sh_addr >= link_virtual_base) {
            span = std::max(span, s.sh_addr + s.sh_size - link_virtual_base);
        }
    }
    c.kernel_span_size = span;
    c.relocatable_span = zero_data_offset(v);
    // The stub changes memory attributes page by page.
    c.kernel_text_size = round_up(text_end(v), page_size);
    // The start is rounded down and the end up, so the range covers every page the section
    // touches. With a page of 0x1000, offset 0x201234 and size 0x2000 give a first page of
    // 0x201000, an end of 0x204000 and a size of 0x3000. If the section is absent or empty, both
    // fields stay 0.
    if (const auto* init = find_section(v, ".init.text"); init && init->sh_size) {
        const u64 first = round_down(init->sh_addr - link_virtual_base, page_size);
        c.kernel_init_text_offset = first;
        c.kernel_init_text_size = round_up(init->sh_addr + init->sh_size - link_virtual_base, page_size) - first;
    }
    return c;
}

// The layout rules the unpacker takes for granted.
void check_layout(const elf_view& v, u64 table_bytes) {
    const u64 file_size = v.file.bytes().size();
    const auto& h = v.header();
    if (h.e_shnum == 0) refuse("the ELF file has no section-header table");
    // The appended table begins at file_size, so the offset computed from the ELF header must be
    // the same number. Trailing bytes after the section headers would make the two differ.
    if (relocation_table_offset(h) != file_size) {
        refuse("the section-header table (0x%" PRIx64 " + %u x 64) is not the last thing in the file (0x%" PRIx64
               " bytes)",
               h.e_shoff, h.e_shnum, file_size);
    }
    const auto loads = v.loads();
    if (loads.empty()) refuse("the ELF file has no PT_LOAD segment");

    bool entry_inside = false;
    for (usize i = 0; i < loads.size(); ++i) {
        const auto& p = *loads[i];
        if (p.p_align & segment_alignment_mask) {
            refuse("PT_LOAD segment %zu: alignment 0x%" PRIx64 " is not a multiple of 2 MiB", i, p.p_align);
        }
        // The lower bound is tested first, so the subtraction that follows cannot wrap. The upper
        // bound keeps the placed offset below relocation_position_bias.
        if (p.p_paddr < link_physical_base || p.p_paddr - link_physical_base >= relocation_position_bias) {
            refuse("PT_LOAD segment %zu: physical address 0x%" PRIx64 " lies outside the kernel's link range", i,
                   p.p_paddr);
        }
        // One fixed distance between virtual and physical addresses lets the rest of the code turn
        // either kind into the same offset from the first byte.
        if (p.p_vaddr - p.p_paddr != link_virtual_offset) {
            refuse("PT_LOAD segment %zu: virtual address 0x%" PRIx64 " does not match physical 0x%" PRIx64
                   " (linked for 0x%" PRIx64 " at 0x%" PRIx64 ")",
                   i, p.p_vaddr, p.p_paddr, link_virtual_base, link_physical_base);
        }
        if (p.p_memsz > p.p_filesz) {
            refuse("PT_LOAD segment %zu: 0x%" PRIx64 " bytes of zero-initialised data are not stored in the file", i,
                   p.p_memsz - p.p_filesz);
        }
        // Written as a subtraction so that a huge p_offset or p_filesz cannot overflow a sum and
        // slip past the test.
        if (p.p_offset > file_size || file_size - p.p_offset < p.p_filesz) {
            refuse("PT_LOAD segment %zu: file bytes [0x%" PRIx64 ", +0x%" PRIx64 ") lie outside the file", i,
                   p.p_offset, p.p_filesz);
        }
        // The entry point is compared with physical addresses, and it has to fall on stored bytes.
        // One matching segment is enough.
        if (h.e_entry >= p.p_paddr && h.e_entry - p.p_paddr < p.p_filesz) entry_inside = true;
    }
    if (!entry_inside) {
        refuse("entry point 0x%" PRIx64 " is not a physical address inside a PT_LOAD segment", h.e_entry);
    }

    // A second pass, because comparing a segment with later ones needs their addresses and file
    // ranges to have been checked already.
    for (usize i = 0; i < loads.size(); ++i) {
        const auto& p = *loads[i];
        const u64 dest = p.p_paddr - link_physical_base;
        // The relocation table must survive the placement: the unpacker reads
        // it afterwards from the same buffer.
        if (dest + p.p_filesz > file_size) {
            refuse("PT_LOAD segment %zu: placed at [0x%" PRIx64 ", 0x%" PRIx64
                   ") it would overwrite the relocation table at 0x%" PRIx64,
                   i, dest, dest + p.p_filesz, file_size);
        }
        // Segments move in table order inside one buffer.
        for (usize j = i + 1; j < loads.size(); ++j) {
            const auto& q = *loads[j];
            // Only segments later in the table matter here, since the earlier ones have already
            // been moved. Ranges that merely touch pass: a segment placed at [0, 0x1000) does not
            // disturb file bytes that start at 0x1000.
            if (dest < q.p_offset + q.p_filesz && q.p_offset < dest + p.p_filesz) {
                refuse("PT_LOAD segment %zu: placed at [0x%" PRIx64 ", 0x%" PRIx64
                       ") it would overwrite the file bytes of segment %zu",
                       i, dest, dest + p.p_filesz, j);
            }
            const u64 other = q.p_paddr - link_physical_base;
            // Two placed segments may not share bytes either, or the later move would overwrite
            // part of the earlier one.
            if (dest < other + q.p_filesz && other < dest + p.p_filesz) {
                refuse("PT_LOAD segments %zu and %zu overlap when placed", i, j);
            }
        }
    }
    // build_payload stores the combined length in a 32-bit constant, so it must fit.
    if (file_size + table_bytes > 0xFFFF'FFFF) refuse("the unpacked image would exceed 4 GiB");
}

// Fields named by the lists must lie inside the stored bytes and be in
// reach of the unpacker's bounds test.
void check_relocations(const elf_view& v, const relocation_lists& lists, u64 relocatable_span) {
    struct field {
        u64 offset;
        u32 width;
    };
    std::vector<field> fields;
    auto take = [&](const std::vector<u32>& list, u32 width) {
        const char* name = width == 8 ? "64-bit" : "32-bit";
        for (usize i = 0; i < list.size(); ++i) {
            // A 0 is the mark between lists in the encoded table, so as an entry it would cut the
            // list short.
            if (list[i] == relocation_list_end) refuse("%s relocation list holds a 0 entry", name);
            // Strict order also rules out duplicates within one list. The first entry has no
            // predecessor and skips the test.
            if (i && list[i] <= list[i - 1]) {
                refuse("%s relocation list is not strictly ascending at entry 0x%08x", name, list[i]);
            }
            const u64 offset = relocation_offset(list[i]);
            if (offset > relocatable_span) {
                refuse("%s relocation 0x%08x lies outside the kernel (offset 0x%" PRIx64
                       " beyond the relocatable span 0x%" PRIx64 ")",
                       name, list[i], offset, relocatable_span);
            }
            bool stored = false;
            for (const auto* p : v.loads()) {
                const u64 first = p->p_paddr - link_physical_base;
                // The whole field must lie in a single segment. If a segment stores [0, 0x1000),
                // an 8-byte field at 0xff8 ends at 0x1000 and passes, while one at 0xffc does not.
                if (offset >= first && offset + width <= first + p->p_filesz) stored = true;
            }
            if (!stored) {
                refuse("%s relocation 0x%08x names a field outside the stored bytes of every PT_LOAD segment", name,
                       list[i]);
            }
            fields.push_back({offset, width});
        }
    };
    take(lists.list64, 8);
    take(lists.list32, 4);
    // Both lists are merged and sorted by offset so that an overlap between a 64-bit and a 32-bit
    // field shows up too. Comparing neighbours is enough: a field that reaches past a later one
    // also reaches past its immediate successor.
    std::sort(fields.begin(), fields.end(), [](const field& a, const field& b) { return a.offset < b.offset; });
    for (usize i = 1; i < fields.size(); ++i) {
        // One field adjusted twice would be off by twice the delta.
        if (fields[i - 1].offset + fields[i - 1].width > fields[i].offset) {
            refuse("relocated fields overlap at kernel offset 0x%" PRIx64, fields[i].offset);
        }
    }
}

// Deleters for unique_ptr, so that a zstd context is released even when refuse throws halfway
// through.
struct cctx_free {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct dctx_free {
    void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// Produces one complete frame. The parameters set here have counterparts in prove_round_trip,
// which refuses a frame with a recorded content size, without a checksum or with too large a
// window; change both together. A window log of 27 means 2^27 bytes, which is 128 MiB.
std::vector<u8> compress_frame(const std::vector<u8>& unpacked, int level) {
    std::unique_ptr<ZSTD_CCtx, cctx_free> cctx(ZSTD_createCCtx());
    if (!cctx) refuse("zstd: no memory for a compression context");
    auto set = [&](ZSTD_cParameter p, int value) {
        const size_t r = ZSTD_CCtx_setParameter(cctx.get(), p, value);
        if (ZSTD_isError(r)) refuse("zstd: parameter %d = %d refused: %s", int(p), value, ZSTD_getErrorName(r));
    };
    set(ZSTD_c_compressionLevel, level);
    // The image takes its capacity from a build constant, never from the frame.
    set(ZSTD_c_contentSizeFlag, 0);
    set(ZSTD_c_checksumFlag, 1);
    set(ZSTD_c_dictIDFlag, 0);
    set(ZSTD_c_windowLog, 27);
    // ZSTD_compressBound gives the worst-case size, so incompressible input still fits in one
    // call. The buffer is cut to the real length afterwards.
    std::vector<u8> frame(ZSTD_compressBound(unpacked.size()));
    const size_t n = ZSTD_compress2(cctx.get(), frame.data(), frame.size(), unpacked.data(), unpacked.size());
    // zstd returns errors through the same size_t as the length, so n must be tested before it is
    // used as a size.
    if (ZSTD_isError(n)) refuse("zstd: compression failed: %s", ZSTD_getErrorName(n));
    frame.resize(n);
    return frame;
}

// Reads the frame the way the image will and compares the result.
void prove_round_trip(const std::vector<u8>& frame, const std::vector<u8>& unpacked) {
    ZSTD_frameHeader fh{};
    // A positive result means more input is needed and an error code is nonzero as well, so
    // anything but 0 is a failure.
    if (ZSTD_getFrameHeader(&fh, frame.data(), frame.size()) != 0) refuse("zstd: the frame header does not parse");
    if (fh.frameType != ZSTD_frame) refuse("zstd: the output is not a zstd frame");
    if (fh.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN) refuse("zstd: the frame records its content size");
    if (!fh.checksumFlag) refuse("zstd: the frame carries no content checksum");
    if (fh.windowSize > zstd_window_limit) refuse("zstd: the frame's window exceeds 128 MiB");
    // An error code also fails this comparison, as it is not equal to the buffer's size. The test
    // needs the bare frame, before compress_payload adds its trailer.
    if (ZSTD_findFrameCompressedSize(frame.data(), frame.size()) != frame.size()) {
        refuse("zstd: the frame's length does not match what was written");
    }
    std::unique_ptr<ZSTD_DCtx, dctx_free> dctx(ZSTD_createDCtx());
    if (!dctx) refuse("zstd: no memory for a decompression context");
    // The buffer has exactly the expected size, so a frame holding more data fails to decompress,
    // and one holding less is caught by the length comparison.
    std::vector<u8> back(unpacked.size());
    const size_t n = ZSTD_decompressDCtx(dctx.get(), back.data(), back.size(), frame.data(), frame.size());
    if (ZSTD_isError(n)) refuse("zstd: the frame does not decompress: %s", ZSTD_getErrorName(n));
    if (n != unpacked.size() || back != unpacked) refuse("zstd: the frame decompresses to different bytes");
}

// Collects the fields that hold absolute addresses from the relocations the linker left in the
// file. Sections come in table order, so the lists are sorted only at the end.
relocation_lists derive_from(const elf_view& v) {
    relocation_lists lists;
    bool any_relocation_section = false;
    for (usize index = 0; index < v.sections.size(); ++index) {
        const auto& rs = v.sections[index];
        if (rs.sh_type == SHT_REL) refuse("section %zu: REL relocations (without addends) are not x86-64's", index);
        if (rs.sh_type != SHT_RELA) continue;
        // Set before unloaded targets are skipped: a file whose relocation sections all serve
        // debug information gives empty lists, not a refusal.
        any_relocation_section = true;
        // In a RELA section, sh_info is the index of the section being patched and sh_link that of
        // the symbol table. Both are used as indexes below, so they are bounded first.
        if (rs.sh_info >= v.sections.size() || rs.sh_link >= v.sections.size()) {
            refuse("relocation section %zu names a section that does not exist", index);
        }
        const auto& target = v.sections[rs.sh_info];
        // Debug information and other sections that are not loaded need nothing.
        if (!(target.sh_flags & SHF_ALLOC)) continue;
        const auto& symtab = v.sections[rs.sh_link];
        if (symtab.sh_type != SHT_SYMTAB) refuse("relocation section %zu does not use a symbol table", index);
        if (rs.sh_entsize != sizeof(elf::elf64_rela)) refuse("relocation section %zu: entries are not 24 bytes", index);
        const std::string target_name = v.section_name(target);
        for (u64 k = 0; k < rs.sh_size / sizeof(elf::elf64_rela); ++k) {
            const auto r = v.file.rela_at(rs, k);
            // The low half of r_info is the type and the high half the symbol index:
            // 0x0000000500000001 is type 1, R_X86_64_64, against symbol 5.
            const u32 type = static_cast<u32>(r.r_info);
            const u32 sym_index = static_cast<u32>(r.r_info >> 32);
            const auto sym = v.file.symbol_at(symtab, sym_index);
            // Addresses the link fixed once and for all do not move with the
            // kernel: absolute symbols and weak ones left undefined.
            const bool absolute = sym_index == 0 || sym.st_shndx == SHN_ABS || sym.st_shndx == SHN_UNDEF;
            switch (type) {
                // A PC-relative field holds a distance, which stays the same when the field and
                // its target move by the same delta.
                case R_X86_64_NONE:
                case R_X86_64_PC32:
                case R_X86_64_PLT32:
                case R_X86_64_PC16:
                case R_X86_64_PC8:
                case R_X86_64_PC64:
                    continue;
                // These fields hold the address itself, in full or as 32 bits to be sign-extended,
                // so they must be adjusted when the kernel moves.
                case R_X86_64_64:
                case R_X86_64_32S:
                    break;
                case R_X86_64_32:
                    if (absolute) continue;
                    refuse("%s+0x%" PRIx64 ": a zero-extended 32-bit field cannot hold a kernel virtual address",
                           target_name.c_str(), r.r_offset - target.sh_addr);
                default:
                    refuse("%s+0x%" PRIx64 ": relocation type %u is not supported", target_name.c_str(),
                           r.r_offset - target.sh_addr, type);
            }
            if (absolute) continue;
            // The list keeps just the low 32 bits of the address, so the range is checked on the
            // full value first. An address such as 0x0000000181000010 would otherwise be cut to
            // 0x81000010 and pass for another field.
            if (r.r_offset < link_virtual_base || r.r_offset - link_virtual_base >= relocation_position_bias) {
                refuse("%s: relocated field at 0x%" PRIx64 " lies outside the kernel's link range",
                       target_name.c_str(), r.r_offset);
            }
            (type == R_X86_64_64 ? lists.list64 : lists.list32).push_back(static_cast<u32>(r.r_offset));
        }
    }
    if (!any_relocation_section) {
        refuse("the ELF file has no relocation sections: link it with --emit-relocs or give a relocation table");
    }
    // check_relocations insists on ascending lists. Sorting also brings equal entries together, so
    // adjacent_find sees every duplicate within a list; overlaps between the two lists are left to
    // check_relocations.
    for (auto* list : {&lists.list64, &lists.list32}) {
        std::sort(list->begin(), list->end());
        if (auto dup = std::adjacent_find(list->begin(), list->end()); dup != list->end()) {
            refuse("two relocations name the field at 0x%08x", *dup);
        }
    }
    return lists;
}


}  // namespace

// Parsing and deriving both run inside the wrapper, because the relocation and symbol entries are
// read from the file during the second step.
relocation_lists derive_relocations(std::span<const u8> elf) {
    return refusing_bad_reads([&] { return derive_from(parse_elf(elf)); });
}

// The layout is a 0 word, the 64-bit entries, a 0 word, then the 32-bit entries up to the end of
// the table. The words 0, A, B, 0, C give list64 {A, B} and list32 {C}. Order and range are not
// examined here; build_payload does that through check_relocations.
relocation_lists parse_relocation_table(std::span<const u8> table) {
    // Two words is the smallest table: both marks, with both lists empty.
    if (table.size() % 4 || table.size() < 8) refuse("relocation table: not a whole number of words, at least two");
    std::vector<u32> words(table.size() / 4);
    // Copying the bytes avoids reading words through a pointer that may not be aligned for u32.
    std::memcpy(words.data(), table.data(), table.size());
    if (words.front() != relocation_list_end) refuse("relocation table: the first word is not 0");
    // The search starts after the leading 0, which would otherwise be found as the separator.
    const auto separator = std::find(words.begin() + 1, words.end(), relocation_list_end);
    if (separator == words.end()) refuse("relocation table: no 0 word between the two lists");
    if (std::find(separator + 1, words.end(), relocation_list_end) != words.end()) {
        refuse("relocation table: more than two 0 words");
    }
    return {std::vector<u32>(words.begin() + 1, separator), std::vector<u32>(separator + 1, words.end())};
}

// The inverse of parse_relocation_table. The second list gets no closing 0, since the table's end
// closes it. Three 64-bit and two 32-bit entries make 7 words, or 28 bytes.
std::vector<u8> encode_relocation_table(const relocation_lists& lists) {
    std::vector<u32> words;
    words.push_back(relocation_list_end);
    words.insert(words.end(), lists.list64.begin(), lists.list64.end());
    words.push_back(relocation_list_end);
    words.insert(words.end(), lists.list32.begin(), lists.list32.end());
    std::vector<u8> bytes(words.size() * 4);
    std::memcpy(bytes.data(), words.data(), bytes.size());
    return bytes;
}

std::vector<u8> compress_payload(const std::vector<u8>& unpacked, int compression_level) {
    // Tested before any work, so that the cast to u32 in the trailer loses nothing.
    if (unpacked.size() > 0xFFFF'FFFF) refuse("the unpacked image would exceed 4 GiB");
    std::vector<u8> out = compress_frame(unpacked, compression_level);
    // The proof has to come before the trailer is appended, because it requires the frame to fill
    // the whole buffer.
    prove_round_trip(out, unpacked);
    const unpacked_size_trailer trailer{static_cast<u32>(unpacked.size())};
    const auto* t = reinterpret_cast<const u8*>(&trailer);
    // The unpacked size follows the frame because the frame itself is made without a content size.
    out.insert(out.end(), t, t + sizeof trailer);
    if (out.size() > 0xFFFF'FFFF) refuse("the compressed payload would exceed 4 GiB");
    return out;
}

kernel_payload build_payload(std::span<const u8> elf, const relocation_lists& lists, int compression_level) {
    const elf_view v = refusing_bad_reads([&] { return parse_elf(elf); });
    const std::vector<u8> table = encode_relocation_table(lists);
    // Must precede measure, whose subtractions assume segments within the link range.
    check_layout(v, table.size());
    kernel_payload out;
    out.constants = measure(v);
    // Offsets up to this span have to be expressible as list entries, so the span is bounded
    // before the entries are judged against it.
    if (out.constants.relocatable_span >= relocation_position_bias) {
        refuse("the kernel (0x%" PRIx64 " bytes) is too large for 32-bit relocation entries",
               out.constants.relocatable_span);
    }
    check_relocations(v, lists, out.constants.relocatable_span);
    out.relocations = lists;

    // The table goes directly behind the ELF bytes, at the offset check_layout compared with the
    // header. Nothing may be inserted between the two.
    out.unpacked.assign(elf.begin(), elf.end());
    out.unpacked.insert(out.unpacked.end(), table.begin(), table.end());
    out.compressed = compress_payload(out.unpacked, compression_level);
    // This length includes the size trailer. Both casts are exact, as compress_payload has refused
    // anything above 0xFFFFFFFF.
    out.constants.compressed_payload_bytes = static_cast<u32>(out.compressed.size());
    out.constants.unpacked_image_length = static_cast<u32>(out.unpacked.size());
    return out;
}

// Writes one key=value pair per line in hexadecimal. The arguments must stay in the order of the
// format string. The buffer size is not a stored field; it is computed here from the image length
// and the kernel span.
std::string constants_text(const payload_build_constants& c) {
    return format("compressed_payload_bytes=0x%08" PRIx32 "\n"
                  "unpacked_image_length=0x%08" PRIx32 "\n"
                  "kernel_span_size=0x%" PRIx64 "\n"
                  "kernel_text_size=0x%" PRIx64 "\n"
                  "kernel_init_text_offset=0x%" PRIx64 "\n"
                  "kernel_init_text_size=0x%" PRIx64 "\n"
                  "relocatable_span=0x%" PRIx64 "\n"
                  "output_buffer_size=0x%" PRIx64 "\n",
                  c.compressed_payload_bytes, c.unpacked_image_length, c.kernel_span_size, c.kernel_text_size,
                  c.kernel_init_text_offset, c.kernel_init_text_size, c.relocatable_span,
                  output_buffer_size(c.unpacked_image_length, c.kernel_span_size));
}

// Writes the same measurements as C++ source. The buffer size is emitted as a call, not a number,
// so the compiler evaluates it when the header is included, and it is named
// kernel_output_buffer_size so as not to clash with the function. A field added to the constants
// belongs in constants_text as well if the two outputs are to agree.
std::string constants_header(const payload_build_constants& c) {
    return format("#pragma once\n"
                  "// Measured in the payload this image carries; written by the payload builder.\n"
                  "#include \"image/payload.hpp\"\n"
                  "\n"
                  "inline constexpr u32 compressed_payload_bytes = 0x%08" PRIx32 ";\n"
                  "inline constexpr u32 unpacked_image_length = 0x%08" PRIx32 ";\n"
                  "inline constexpr u64 kernel_span_size = 0x%" PRIx64 ";\n"
                  "inline constexpr u64 kernel_text_size = 0x%" PRIx64 ";\n"
                  "inline constexpr u64 kernel_init_text_offset = 0x%" PRIx64 ";\n"
                  "inline constexpr u64 kernel_init_text_size = 0x%" PRIx64 ";\n"
                  "inline constexpr u64 relocatable_span = 0x%" PRIx64 ";\n"
                  "inline constexpr u64 kernel_output_buffer_size =\n"
                  "    output_buffer_size(unpacked_image_length, kernel_span_size);\n",
                  c.compressed_payload_bytes, c.unpacked_image_length, c.kernel_span_size, c.kernel_text_size,
                  c.kernel_init_text_offset, c.kernel_init_text_size, c.relocatable_span);
}

}  // namespace payload
