#pragma once
// The two linked parts of the image as the assembler takes them: their
// allocated sections and their defined symbols. Both the 32-bit real-mode
// link and the 64-bit protected-mode link are read.
#include <map>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "image/types.hpp"
#include "tools/elf_reader.hpp"

namespace assembler {

struct layout_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct elf_section {
    std::string name;
    u32 type;
    u64 flags;
    u64 address;
    u64 file_offset;
    u64 size;
};

using elf::SHF_ALLOC;
using elf::SHT_NOBITS;

class elf_file {
public:
    // `what` names the file in messages.
    elf_file(std::vector<u8> bytes, std::string what);

    [[nodiscard]] const std::vector<elf_section>& sections() const { return sections_; }
    [[nodiscard]] bool has_symbol(const std::string& name) const { return symbols_.contains(name); }
    // Throws when the symbol is missing, or defined more than once: a local
    // beside a global of the same name leaves no one address to take.
    [[nodiscard]] u64 symbol(const std::string& name) const;
    // The bytes of an allocated, file-backed section.
    [[nodiscard]] std::span<const u8> contents(const elf_section& s) const;
    [[nodiscard]] const std::string& what() const { return what_; }

private:
    std::vector<u8> bytes_;
    std::string what_;
    std::vector<elf_section> sections_;
    std::map<std::string, std::vector<u64>> symbols_;
};

}  // namespace assembler
