/*
 * Reads ELF files of both classes and widens 32-bit records to the 64-bit types, so callers handle
 * one set of structures. The constructor decodes only the header; tables, symbols and strings are
 * read on request from the caller's bytes, which must outlive the object. Positions taken from the
 * file are checked before they are read, and a bad one throws error, except in string_at, which
 * returns no value. Construction does not test the magic or the byte order, so a caller has to do
 * that itself.
 */
#include "tools/elf_reader.hpp"

#include <cinttypes>
#include <cstring>

#include "tools/text_format.hpp"

namespace elf {
namespace {

// The 32-bit records are decoded field by field, with no struct whose sizeof could supply these
// sizes.
constexpr u64 elf32_header_size = 52;
constexpr u64 elf32_program_header_size = 32;
constexpr u64 elf32_section_header_size = 40;
constexpr u64 elf32_symbol_size = 16;

void require(std::span<const u8> bytes, u64 offset, u64 size, const char* what) {
    // Subtracting avoids the wrap that offset + size could have, and the first test keeps the
    // difference from going below zero. An empty range exactly at the end of the file passes.
    if (offset > bytes.size() || bytes.size() - offset < size)
        throw error(format("%s at file offset 0x%" PRIx64 " lies outside the file", what, offset));
}

// Where entry `index` of a table at `base` starts: a sum past 2^64 lies
// outside any file rather than wrapping back into it.
u64 entry_at(u64 base, u64 index, u64 size, const char* what) {
    // With base 2^64 - 0x20 and entries of 0x40 bytes, entry 1 would need 0x40 where only 0x1F is
    // left, so it throws.
    if (index * size > ~u64{0} - base)
        throw error(format("%s %" PRIu64 " of the table at file offset 0x%" PRIx64 " lies outside the file", what,
                           index, base));
    return base + index * size;
}

// A little-endian field of a 32-bit record whose bounds were checked.
u64 field(std::span<const u8> bytes, u64 at, unsigned width) {
    // The lowest byte comes first: 34 12 gives 0x1234. Working bytewise, this needs no alignment
    // and does not depend on the host's byte order.
    u64 v = 0;
    for (unsigned i = 0; i < width; ++i) v |= static_cast<u64>(bytes[at + i]) << (8 * i);
    return v;
}

template <typename T>
T record_at(std::span<const u8> bytes, u64 offset, const char* what) {
    require(bytes, offset, sizeof(T), what);
    T value;
    // The copy needs no alignment either, but unlike field it takes values in the host's byte
    // order.
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

}  // namespace

file::file(std::span<const u8> bytes) : bytes_(bytes) {
    // Byte 4 holds the class. Files too short to have one go to the 64-bit branch and fail its
    // size check. An unknown class is read as 64-bit too, so callers must test it.
    if (bytes.size() > 4 && bytes[4] == ELFCLASS32) {
        require(bytes, 0, elf32_header_size, "ELF header");
        std::memcpy(header_.e_ident, bytes.data(), sizeof header_.e_ident);
        header_.e_type = static_cast<u16>(field(bytes, 0x10, 2));
        header_.e_machine = static_cast<u16>(field(bytes, 0x12, 2));
        header_.e_version = static_cast<u32>(field(bytes, 0x14, 4));
        // Entry and table offsets are 4 bytes wide in this class, not 8, so the fields from here
        // on sit at other offsets than in elf64_header.
        header_.e_entry = field(bytes, 0x18, 4);
        header_.e_phoff = field(bytes, 0x1C, 4);
        header_.e_shoff = field(bytes, 0x20, 4);
        header_.e_flags = static_cast<u32>(field(bytes, 0x24, 4));
        header_.e_ehsize = static_cast<u16>(field(bytes, 0x28, 2));
        header_.e_phentsize = static_cast<u16>(field(bytes, 0x2A, 2));
        header_.e_phnum = static_cast<u16>(field(bytes, 0x2C, 2));
        header_.e_shentsize = static_cast<u16>(field(bytes, 0x2E, 2));
        header_.e_shnum = static_cast<u16>(field(bytes, 0x30, 2));
        header_.e_shstrndx = static_cast<u16>(field(bytes, 0x32, 2));
    } else {
        header_ = record_at<elf64_header>(bytes, 0, "ELF header");
    }
}

bool file::has_magic() const {
    u32 magic;
    std::memcpy(&magic, header_.e_ident, sizeof magic);
    return magic == elf_magic;
}

namespace {

// Every entry of a header table, each of the class's own size and checked
// against the file before `decode` reads it at its offset.
template <typename Record, typename Decode>
std::vector<Record> read_table(std::span<const u8> bytes, u64 base, u32 count, u16 declared_size, u64 size,
                               const char* what, Decode decode) {
    // A different entry size is refused, not used as a stride, because decode knows one fixed
    // layout. This applies even to an empty table, which is why section_headers returns before it
    // gets here.
    if (declared_size != size) throw error(format("%ss are %u bytes, not %" PRIu64, what, declared_size, size));
    std::vector<Record> out;
    for (u32 i = 0; i < count; ++i) {
        const u64 at = entry_at(base, i, size, what);
        require(bytes, at, size, what);
        out.push_back(decode(at));
    }
    return out;
}

}  // namespace

std::vector<elf64_program_header> file::program_headers() const {
    const u64 size = is_32bit() ? elf32_program_header_size : sizeof(elf64_program_header);
    return read_table<elf64_program_header>(
        bytes_, header_.e_phoff, header_.e_phnum, header_.e_phentsize, size, "program header", [&](u64 at) {
            if (!is_32bit()) return record_at<elf64_program_header>(bytes_, at, "program header");
            elf64_program_header p{};
            p.p_type = static_cast<u32>(field(bytes_, at, 4));
            p.p_offset = field(bytes_, at + 0x04, 4);
            p.p_vaddr = field(bytes_, at + 0x08, 4);
            p.p_paddr = field(bytes_, at + 0x0C, 4);
            p.p_filesz = field(bytes_, at + 0x10, 4);
            p.p_memsz = field(bytes_, at + 0x14, 4);
            // The flags come near the end of the 32-bit record, while the 64-bit one has them
            // right after the type.
            p.p_flags = static_cast<u32>(field(bytes_, at + 0x18, 4));
            p.p_align = field(bytes_, at + 0x1C, 4);
            return p;
        });
}

std::vector<elf64_section_header> file::section_headers() const {
    // No section-header table, whatever its entry size says.
    if (header_.e_shnum == 0) return {};
    const u64 size = is_32bit() ? elf32_section_header_size : sizeof(elf64_section_header);
    return read_table<elf64_section_header>(
        bytes_, header_.e_shoff, header_.e_shnum, header_.e_shentsize, size, "section header", [&](u64 at) {
            if (!is_32bit()) return record_at<elf64_section_header>(bytes_, at, "section header");
            elf64_section_header s{};
            s.sh_name = static_cast<u32>(field(bytes_, at, 4));
            s.sh_type = static_cast<u32>(field(bytes_, at + 0x04, 4));
            s.sh_flags = field(bytes_, at + 0x08, 4);
            s.sh_addr = field(bytes_, at + 0x0C, 4);
            s.sh_offset = field(bytes_, at + 0x10, 4);
            s.sh_size = field(bytes_, at + 0x14, 4);
            s.sh_link = static_cast<u32>(field(bytes_, at + 0x18, 4));
            s.sh_info = static_cast<u32>(field(bytes_, at + 0x1C, 4));
            s.sh_addralign = field(bytes_, at + 0x20, 4);
            s.sh_entsize = field(bytes_, at + 0x24, 4);
            return s;
        });
}

std::optional<std::string> file::string_at(const elf64_section_header& table, u64 index) const {
    // Does the work of require without throwing, so that callers can choose their own message. An
    // index equal to the table's size is refused, so an empty table has no strings.
    if (table.sh_type == SHT_NOBITS || table.sh_offset > bytes_.size() ||
        bytes_.size() - table.sh_offset < table.sh_size || index >= table.sh_size) {
        return std::nullopt;
    }
    const char* first = reinterpret_cast<const char*>(bytes_.data() + table.sh_offset + index);
    // The length limit cuts an unterminated last string at the table's end. An index may point
    // into a name: in a table holding a zero byte, then abc and its zero, index 2 gives bc.
    return std::string(first, strnlen(first, table.sh_size - index));
}

std::string file::section_name(const elf64_section_header& s,
                               const std::vector<elf64_section_header>& sections) const {
    // Index 0 means that the file has no name table; the name is then empty, which is not an
    // error.
    if (header_.e_shstrndx == 0 || header_.e_shstrndx >= sections.size()) return {};
    return string_at(sections[header_.e_shstrndx], s.sh_name).value_or(std::string{});
}

std::span<const u8> file::contents(const elf64_section_header& s) const {
    // The size of such a section counts memory, not file bytes, so checking it against the file
    // could reject a valid one.
    if (s.sh_type == SHT_NOBITS) return {};
    require(bytes_, s.sh_offset, s.sh_size, "section data");
    return bytes_.subspan(s.sh_offset, s.sh_size);
}

elf64_symbol file::symbol_at(const elf64_section_header& table, u64 index) const {
    // Only the end of the file limits the index. One beyond the table would read whatever follows
    // it, so callers stop at sh_size / symbol_entry_size().
    const u64 at = entry_at(table.sh_offset, index, symbol_entry_size(), "symbol");
    if (!is_32bit()) return record_at<elf64_symbol>(bytes_, at, "symbol");
    require(bytes_, at, elf32_symbol_size, "symbol");
    elf64_symbol s{};
    s.st_name = static_cast<u32>(field(bytes_, at, 4));
    // Value and size come before the info byte here, but last in the 64-bit record.
    s.st_value = field(bytes_, at + 0x04, 4);
    s.st_size = field(bytes_, at + 0x08, 4);
    s.st_info = static_cast<u8>(field(bytes_, at + 0x0C, 1));
    s.st_other = static_cast<u8>(field(bytes_, at + 0x0D, 1));
    s.st_shndx = static_cast<u16>(field(bytes_, at + 0x0E, 2));
    return s;
}

elf64_rela file::rela_at(const elf64_section_header& table, u64 index) const {
    // Refused because 32-bit entries divide their info field differently, with 8 bits for the type
    // where 64-bit ones have 32.
    if (is_32bit()) throw error("relocations of a 32-bit file are not read");
    return record_at<elf64_rela>(bytes_, entry_at(table.sh_offset, index, sizeof(elf64_rela), "relocation"),
                                 "relocation");
}

}  // namespace elf
