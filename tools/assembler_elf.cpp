#include "tools/assembler_elf.hpp"

#include <cstring>

namespace assembler {
namespace {

constexpr u32 SHT_SYMTAB = 2;
constexpr u16 SHN_UNDEF = 0;

class reader {
public:
    reader(const std::vector<u8>& b, const std::string& what) : b_(b), what_(what) {}

    u64 get(u64 offset, unsigned width) const {
        if (offset > b_.size() || width > b_.size() - offset)
            throw layout_error(what_ + ": truncated ELF file");
        u64 v = 0;
        for (unsigned i = 0; i < width; ++i) v |= static_cast<u64>(b_[offset + i]) << (8 * i);
        return v;
    }
    std::string string_at(u64 table_offset, u64 table_size, u64 index) const {
        if (index >= table_size || table_offset + table_size > b_.size())
            throw layout_error(what_ + ": bad string table");
        const char* start = reinterpret_cast<const char*>(b_.data() + table_offset + index);
        return std::string(start, strnlen(start, table_size - index));
    }

private:
    const std::vector<u8>& b_;
    const std::string& what_;
};

}  // namespace

elf_file::elf_file(std::vector<u8> bytes, std::string what) : bytes_(std::move(bytes)), what_(std::move(what)) {
    const reader r(bytes_, what_);
    if (r.get(0, 4) != 0x464C'457F) throw layout_error(what_ + ": not an ELF file");
    const bool is64 = r.get(4, 1) == 2;
    if (!is64 && r.get(4, 1) != 1) throw layout_error(what_ + ": unknown ELF class");
    if (r.get(5, 1) != 1) throw layout_error(what_ + ": not little-endian");

    const u64 shoff = is64 ? r.get(0x28, 8) : r.get(0x20, 4);
    const u64 shentsize = is64 ? r.get(0x3A, 2) : r.get(0x2E, 2);
    const u64 shnum = is64 ? r.get(0x3C, 2) : r.get(0x30, 2);
    const u64 shstrndx = is64 ? r.get(0x3E, 2) : r.get(0x32, 2);
    if (shnum == 0 || shstrndx >= shnum) throw layout_error(what_ + ": no section names");

    struct raw_section {
        u32 name, type, link;
        u64 flags, addr, offset, size, entsize;
    };
    std::vector<raw_section> raw;
    for (u64 i = 0; i < shnum; ++i) {
        const u64 h = shoff + i * shentsize;
        raw_section s{};
        s.name = static_cast<u32>(r.get(h, 4));
        s.type = static_cast<u32>(r.get(h + 4, 4));
        if (is64) {
            s.flags = r.get(h + 8, 8);
            s.addr = r.get(h + 0x10, 8);
            s.offset = r.get(h + 0x18, 8);
            s.size = r.get(h + 0x20, 8);
            s.link = static_cast<u32>(r.get(h + 0x28, 4));
            s.entsize = r.get(h + 0x38, 8);
        } else {
            s.flags = r.get(h + 8, 4);
            s.addr = r.get(h + 0x0C, 4);
            s.offset = r.get(h + 0x10, 4);
            s.size = r.get(h + 0x14, 4);
            s.link = static_cast<u32>(r.get(h + 0x18, 4));
            s.entsize = r.get(h + 0x24, 4);
        }
        raw.push_back(s);
    }
    const raw_section& names = raw[shstrndx];
    for (const raw_section& s : raw) {
        const std::string name = r.string_at(names.offset, names.size, s.name);
        if (s.type != SHT_NOBITS && (s.flags & SHF_ALLOC) && s.offset + s.size > bytes_.size())
            throw layout_error(what_ + ": section " + name + " lies outside the file");
        sections_.push_back({name, s.type, s.flags, s.addr, s.offset, s.size});

        if (s.type != SHT_SYMTAB) continue;
        if (s.link >= raw.size()) throw layout_error(what_ + ": bad symbol table");
        const raw_section& strings = raw[s.link];
        const u64 entry = is64 ? 24 : 16;
        for (u64 at = s.offset; at + entry <= s.offset + s.size; at += entry) {
            const u64 value = is64 ? r.get(at + 8, 8) : r.get(at + 4, 4);
            const u64 shndx = is64 ? r.get(at + 6, 2) : r.get(at + 14, 2);
            if (shndx == SHN_UNDEF) continue;
            const std::string sym = r.string_at(strings.offset, strings.size, r.get(at, 4));
            if (!sym.empty()) symbols_.emplace(sym, value);
        }
    }
}

u64 elf_file::symbol(const std::string& name) const {
    const auto it = symbols_.find(name);
    if (it == symbols_.end()) throw layout_error(what_ + ": no symbol " + name);
    return it->second;
}

std::span<const u8> elf_file::contents(const elf_section& s) const {
    if (s.type == SHT_NOBITS) return {};
    return std::span<const u8>(bytes_).subspan(s.file_offset, s.size);
}

}  // namespace assembler
