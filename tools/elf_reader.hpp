#pragma once
// The one ELF reader of the host tools and tests. It reads little-endian
// files of either class and bounds every read by the file: a table or entry
// that lies outside it is an elf::error naming what and where, never a read
// past the end. Whether a file is one a tool accepts (class, type, machine,
// layout) is that tool's own rule; this reader only says what is there.
//
// Both classes come out in the 64-bit records, so callers read one form.
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "image/payload.hpp"
#include "image/types.hpp"

namespace elf {

struct error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Values beyond those the image itself reads (image/payload.hpp).
constexpr u8 ELFCLASS32 = 1;
constexpr u16 EM_386 = 3;
constexpr u32 SHT_SYMTAB = 2;
constexpr u32 SHT_RELA = 4;
constexpr u32 SHT_NOBITS = 8;
constexpr u32 SHT_REL = 9;
constexpr u64 SHF_ALLOC = 0x2;
constexpr u64 SHF_EXECINSTR = 0x4;
constexpr u16 SHN_UNDEF = 0;
constexpr u16 SHN_ABS = 0xFFF1;
constexpr u32 PF_W = 2;

struct [[gnu::packed]] elf64_section_header {
    u32 sh_name;
    u32 sh_type;
    u64 sh_flags;
    u64 sh_addr;
    u64 sh_offset;
    u64 sh_size;
    u32 sh_link;
    u32 sh_info;
    u64 sh_addralign;
    u64 sh_entsize;
};
static_assert(sizeof(elf64_section_header) == elf64_section_header_size);
static_assert(offsetof(elf64_section_header, sh_offset) == 0x18);
static_assert(offsetof(elf64_section_header, sh_entsize) == 0x38);

struct [[gnu::packed]] elf64_symbol {
    u32 st_name;
    u8 st_info;
    u8 st_other;
    u16 st_shndx;
    u64 st_value;
    u64 st_size;
};
static_assert(sizeof(elf64_symbol) == 24);
static_assert(offsetof(elf64_symbol, st_shndx) == 6);

struct [[gnu::packed]] elf64_rela {
    u64 r_offset;
    u64 r_info;
    i64 r_addend;
};
static_assert(sizeof(elf64_rela) == 24);

class file {
public:
    // Reads the file header alone, so that a caller judges it before any
    // table is read. A class other than ELFCLASS32 is read with the 64-bit
    // layout; the caller names the class it refuses.
    explicit file(std::span<const u8> bytes);

    [[nodiscard]] const elf64_header& header() const { return header_; }
    [[nodiscard]] bool has_magic() const;
    [[nodiscard]] bool is_32bit() const { return header_.e_ident[4] == ELFCLASS32; }
    [[nodiscard]] std::span<const u8> bytes() const { return bytes_; }

    // The tables entry by entry, each entry of the class's own size; the
    // first one outside the file throws.
    [[nodiscard]] std::vector<elf64_program_header> program_headers() const;
    [[nodiscard]] std::vector<elf64_section_header> section_headers() const;

    // The text at `index` in a string table, up to its NUL or the table's
    // end; nothing when the table or the index lies outside.
    [[nodiscard]] std::optional<std::string> string_at(const elf64_section_header& table, u64 index) const;
    // A section's name; empty when the name table cannot be read.
    [[nodiscard]] std::string section_name(const elf64_section_header& s,
                                           const std::vector<elf64_section_header>& sections) const;
    // The file bytes of a section; none for a no-bits section.
    [[nodiscard]] std::span<const u8> contents(const elf64_section_header& s) const;

    // Entry `index` of a symbol or relocation table (relocations of 64-bit
    // files only). Bounded by the file, not by the table's size: callers
    // that walk a table stop at its end themselves.
    [[nodiscard]] elf64_symbol symbol_at(const elf64_section_header& table, u64 index) const;
    [[nodiscard]] elf64_rela rela_at(const elf64_section_header& table, u64 index) const;
    [[nodiscard]] u64 symbol_entry_size() const { return is_32bit() ? 16 : sizeof(elf64_symbol); }

private:
    std::span<const u8> bytes_;
    elf64_header header_{};
};

}  // namespace elf
