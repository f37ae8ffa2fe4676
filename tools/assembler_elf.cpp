/*
 * Takes over the bytes of one linked ELF file and indexes its sections and defined symbols. The
 * constructor does the checking, through elf::file, and puts the file's name in front of that
 * reader's errors. Later calls are lookups; the spans from contents point into this object and
 * must not outlive it.
 */
#include "tools/assembler_elf.hpp"

namespace assembler {

elf_file::elf_file(std::vector<u8> bytes, std::string what) : bytes_(std::move(bytes)), what_(std::move(what)) {
    try {
        // Reads from the member, since the parameter of nearly the same name has already been
        // moved from.
        const elf::file f(bytes_);
        const elf64_header& h = f.header();
        if (!f.has_magic()) throw layout_error(what_ + ": not an ELF file");
        if (h.e_ident[4] != ELFCLASS64 && h.e_ident[4] != elf::ELFCLASS32)
            throw layout_error(what_ + ": unknown ELF class");
        if (h.e_ident[5] != ELFDATA2LSB) throw layout_error(what_ + ": not little-endian");
        const std::vector<elf::elf64_section_header> raw = f.section_headers();
        if (raw.empty() || h.e_shstrndx >= raw.size()) throw layout_error(what_ + ": no section names");

        for (const elf::elf64_section_header& s : raw) {
            const std::optional<std::string> name = f.string_at(raw[h.e_shstrndx], s.sh_name);
            if (!name) throw layout_error(what_ + ": bad string table");
            if (s.sh_flags & SHF_ALLOC) {
                // contents() later takes its subspan without a check, so an allocated section that
                // leaves the file must fail here.
                try {
                    (void)f.contents(s);
                } catch (const elf::error&) {
                    throw layout_error(what_ + ": section " + *name + " lies outside the file");
                }
            }
            // Sections without SHF_ALLOC are kept as well, so callers filter by flag.
            sections_.push_back({*name, s.sh_type, s.sh_flags, s.sh_addr, s.sh_offset, s.sh_size});

            if (s.sh_type != elf::SHT_SYMTAB) continue;
            if (s.sh_link >= raw.size()) throw layout_error(what_ + ": bad symbol table");
            for (u64 i = 0; i < s.sh_size / f.symbol_entry_size(); ++i) {
                const elf::elf64_symbol sym = f.symbol_at(s, i);
                if (sym.st_shndx == elf::SHN_UNDEF) continue;
                const std::optional<std::string> sym_name = f.string_at(raw[s.sh_link], sym.st_name);
                if (!sym_name) throw layout_error(what_ + ": bad string table");
                // Values are collected, not overwritten, so that symbol() can notice a second
                // definition. Duplicates that nobody asks for do no harm.
                if (!sym_name->empty()) symbols_[*sym_name].push_back(sym.st_value);
            }
        }
    } catch (const elf::error& e) {
        throw layout_error(what_ + ": " + e.what());
    }
}

u64 elf_file::symbol(const std::string& name) const {
    const auto it = symbols_.find(name);
    if (it == symbols_.end()) throw layout_error(what_ + ": no symbol " + name);
    if (it->second.size() > 1) throw layout_error(what_ + ": " + name + " is defined more than once");
    return it->second.front();
}

std::span<const u8> elf_file::contents(const elf_section& s) const {
    if (s.type == SHT_NOBITS) return {};
    return std::span<const u8>(bytes_).subspan(s.file_offset, s.size);
}

}  // namespace assembler
