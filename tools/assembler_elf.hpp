#pragma once
// Just enough of an ELF reader for the assembler: the allocated sections of
// the two linked parts of the image and their symbols. Both the 32-bit
// real-mode link and the 64-bit protected-mode link are read.
#include <cstdint>
#include <map>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "image/types.hpp"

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

constexpr u32 SHT_PROGBITS = 1;
constexpr u32 SHT_NOBITS = 8;
constexpr u64 SHF_ALLOC = 0x2;

class elf_file {
public:
    // `what` names the file in messages.
    elf_file(std::vector<u8> bytes, std::string what);

    [[nodiscard]] const std::vector<elf_section>& sections() const { return sections_; }
    [[nodiscard]] bool has_symbol(const std::string& name) const { return symbols_.contains(name); }
    // Throws when the symbol is missing.
    [[nodiscard]] u64 symbol(const std::string& name) const;
    // The bytes of an allocated, file-backed section.
    [[nodiscard]] std::span<const u8> contents(const elf_section& s) const;
    [[nodiscard]] const std::string& what() const { return what_; }

private:
    std::vector<u8> bytes_;
    std::string what_;
    std::vector<elf_section> sections_;
    std::map<std::string, u64> symbols_;
};

}  // namespace assembler
