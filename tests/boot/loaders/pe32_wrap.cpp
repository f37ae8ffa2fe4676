// pe32_wrap LOADER.elf OUTPUT.efi
//
// Turns a test loader's ELF link into an EFI application: a 32-bit link into
// a PE32 image that 32-bit firmware starts, a 64-bit link into a PE32+ image
// for 64-bit firmware. Each loadable segment becomes one section at the same
// virtual address, page 0 holds the headers, and the image carries no base
// relocations: the loaders are linked position-independent and their links
// fail on anything that would need one, so the firmware may place them
// anywhere.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/elf_reader.hpp"

namespace {

using bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t section_alignment = 0x1000;
constexpr std::uint32_t file_alignment = 0x200;
constexpr std::uint32_t headers_size = 0x200;
constexpr std::uint32_t pe_offset = 0x40;
constexpr std::uint32_t directory_count = 16;
constexpr std::uint32_t section_header_size = 40;

// What the two widths write differently: the machine and the COFF
// characteristics, the optional header's magic and size, and where its
// directory count lies (PE32+ has no BaseOfData but a 64-bit ImageBase and
// 64-bit stack and heap sizes).
struct pe_width {
    std::uint16_t machine, characteristics, magic;
    std::uint32_t optional_header_size, directory_count_at;
};
constexpr pe_width pe32{0x014C, 0x0102, 0x010B, 0x60 + 8 * directory_count, 0x5C};  // IA-32, 32-bit machine
constexpr pe_width pe32_plus{0x8664, 0x0022, 0x020B, 0x70 + 8 * directory_count, 0x6C};  // large-address aware

using elf::PF_W;

void put(bytes &b, std::size_t at, std::uint32_t value, unsigned width)
{
    for (unsigned i = 0; i < width; ++i)
        b[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t align_up(std::uint32_t v, std::uint32_t a) { return (v + a - 1) & ~(a - 1); }

// The loaders are small and linked low, in either width.
std::uint32_t small(std::uint64_t value)
{
    if (value > 0xFFFF'FFFF)
        throw std::runtime_error("an ELF value does not fit 32 bits");
    return static_cast<std::uint32_t>(value);
}

struct segment {
    std::uint32_t offset, vaddr, filesz, memsz, flags;
};

const pe_width &width_of(const elf::file &file)
{
    const bool x86 = file.is_32bit() ? file.header().e_machine == elf::EM_386
                                     : file.header().e_ident[4] == ELFCLASS64 && file.header().e_machine == EM_X86_64;
    if (!file.has_magic() || file.header().e_ident[5] != ELFDATA2LSB || !x86)
        throw std::runtime_error("not a little-endian x86 ELF file of 32 or 64 bits");
    return file.is_32bit() ? pe32 : pe32_plus;
}

std::vector<segment> load_segments(const bytes &elf, const elf::file &file, const pe_width &w)
{
    std::vector<segment> out;
    for (const elf64_program_header &ph : file.program_headers()) {
        if (ph.p_type != PT_LOAD)
            continue;
        segment s{small(ph.p_offset), small(ph.p_vaddr), small(ph.p_filesz), small(ph.p_memsz), ph.p_flags};
        if (s.vaddr % section_alignment != 0 || s.vaddr < section_alignment)
            throw std::runtime_error("a segment does not start on a page after the headers");
        if (!out.empty() && s.vaddr < out.back().vaddr + out.back().memsz)
            throw std::runtime_error("segments overlap or are out of order");
        if (std::size_t{s.offset} + s.filesz > elf.size())
            throw std::runtime_error("a segment lies outside the ELF file");
        out.push_back(s);
    }
    if (out.empty())
        throw std::runtime_error("no loadable segment");
    if (out.size() > (headers_size - pe_offset - 24 - w.optional_header_size) / section_header_size)
        throw std::runtime_error("too many segments for the header page");
    return out;
}

bytes wrap(const bytes &elf)
{
    const elf::file file(elf);
    const pe_width &w = width_of(file);
    const std::vector<segment> segments = load_segments(elf, file, w);
    bytes pe(headers_size, 0);
    pe[0] = 'M';
    pe[1] = 'Z';
    put(pe, 0x3C, pe_offset, 4);
    std::memcpy(&pe[pe_offset], "PE\0\0", 4);

    const std::size_t coff = pe_offset + 4;
    put(pe, coff + 0, w.machine, 2);
    put(pe, coff + 2, static_cast<std::uint32_t>(segments.size()), 2);
    put(pe, coff + 16, w.optional_header_size, 2);
    put(pe, coff + 18, w.characteristics, 2);  // executable, and as above

    std::uint32_t code_size = 0, data_size = 0, base_of_code = 0, base_of_data = 0, image_end = 0;
    const std::size_t section_table = coff + 20 + w.optional_header_size;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const segment &s = segments[i];
        const bool code = (s.flags & PF_X) != 0;
        const std::uint32_t raw_size = align_up(s.filesz, file_alignment);
        const std::uint32_t raw_at = static_cast<std::uint32_t>(pe.size());
        pe.resize(raw_at + raw_size, 0);
        std::memcpy(&pe[raw_at], &elf[s.offset], s.filesz);

        const std::size_t h = section_table + i * section_header_size;
        const char *name = code ? ".text" : (s.flags & PF_W) ? ".data" : ".rdata";
        std::memcpy(&pe[h], name, std::strlen(name));
        put(pe, h + 8, s.memsz, 4);
        put(pe, h + 12, s.vaddr, 4);
        put(pe, h + 16, raw_size, 4);
        put(pe, h + 20, s.filesz == 0 ? 0 : raw_at, 4);
        std::uint32_t characteristics = 0x4000'0000;  // readable
        if (code)
            characteristics |= 0x2000'0020;  // code, executable
        else
            characteristics |= 0x0000'0040;  // initialised data
        if (s.flags & PF_W)
            characteristics |= 0x8000'0000;
        put(pe, h + 36, characteristics, 4);

        if (code) {
            code_size += raw_size;
            if (base_of_code == 0)
                base_of_code = s.vaddr;
        } else {
            data_size += raw_size;
            if (base_of_data == 0)
                base_of_data = s.vaddr;
        }
        image_end = align_up(s.vaddr + s.memsz, section_alignment);
    }

    const std::size_t opt = coff + 20;
    put(pe, opt + 0x00, w.magic, 2);
    put(pe, opt + 0x04, code_size, 4);
    put(pe, opt + 0x08, data_size, 4);
    put(pe, opt + 0x10, small(file.header().e_entry), 4);  // AddressOfEntryPoint
    put(pe, opt + 0x14, base_of_code, 4);
    // ImageBase stays 0 (anywhere) in both widths; only PE32 has BaseOfData.
    if (&w == &pe32)
        put(pe, opt + 0x18, base_of_data, 4);
    put(pe, opt + 0x20, section_alignment, 4);
    put(pe, opt + 0x24, file_alignment, 4);
    put(pe, opt + 0x38, image_end, 4);
    put(pe, opt + 0x3C, headers_size, 4);
    put(pe, opt + 0x44, 10, 2);  // EFI application
    put(pe, opt + w.directory_count_at, directory_count, 4);
    return pe;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s LOADER.elf OUTPUT.efi\n", argv[0]);
        return 2;
    }
    try {
        std::ifstream in(argv[1], std::ios::binary);
        if (!in)
            throw std::runtime_error(std::string("cannot read ") + argv[1]);
        const bytes elf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const bytes pe = wrap(elf);
        std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(pe.data()), static_cast<std::streamsize>(pe.size()));
        if (!out)
            throw std::runtime_error(std::string("cannot write ") + argv[2]);
    } catch (const std::exception &e) {  // elf::error among them
        std::fprintf(stderr, "pe32_wrap: %s\n", e.what());
        return 1;
    }
    return 0;
}
