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

namespace {

using bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t section_alignment = 0x1000;
constexpr std::uint32_t file_alignment = 0x200;
constexpr std::uint32_t headers_size = 0x200;
constexpr std::uint32_t pe_offset = 0x40;
constexpr std::uint32_t directory_count = 16;
constexpr std::uint32_t section_header_size = 40;

constexpr std::uint32_t PT_LOAD = 1;
constexpr std::uint32_t PF_X = 1;
constexpr std::uint32_t PF_W = 2;

std::uint64_t get64(const bytes &b, std::size_t at, unsigned width)
{
    if (at + width > b.size())
        throw std::runtime_error("ELF file is truncated");
    std::uint64_t v = 0;
    for (unsigned i = 0; i < width; ++i)
        v |= std::uint64_t{b[at + i]} << (8 * i);
    return v;
}

// Addresses and sizes of the loaders fit 32 bits in both widths.
std::uint32_t get(const bytes &b, std::size_t at, unsigned width)
{
    const std::uint64_t v = get64(b, at, width);
    if (v > 0xFFFF'FFFF)
        throw std::runtime_error("an ELF value does not fit 32 bits");
    return static_cast<std::uint32_t>(v);
}

void put(bytes &b, std::size_t at, std::uint32_t value, unsigned width)
{
    for (unsigned i = 0; i < width; ++i)
        b[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t align_up(std::uint32_t v, std::uint32_t a) { return (v + a - 1) & ~(a - 1); }

struct segment {
    std::uint32_t offset, vaddr, filesz, memsz, flags;
};

// The two ELF classes differ in where the header and program-header fields
// lie and how wide they are; the PE32 and PE32+ headers in the machine, the
// optional header's size and magic, and the width of ImageBase.
struct width {
    bool pe32_plus;
    std::uint16_t elf_machine, pe_machine, pe_characteristics, magic;
    std::uint32_t optional_header_size;
    std::size_t entry_at, phoff_at, phentsize_at, phnum_at;
    std::size_t p_offset, p_vaddr, p_filesz, p_memsz, p_flags;
    unsigned word;
};

constexpr width elf32{false, 3, 0x014C, 0x0102, 0x010B, 0x60 + 8 * directory_count,
                      24, 28, 42, 44, 4, 8, 16, 20, 24, 4};
// Executable, large-address aware.
constexpr width elf64{true, 62, 0x8664, 0x0022, 0x020B, 0x70 + 8 * directory_count,
                      24, 32, 54, 56, 8, 16, 32, 40, 4, 8};

const width &width_of(const bytes &elf)
{
    if (elf.size() < 64 || std::memcmp(elf.data(), "\x7f" "ELF", 4) != 0 || elf[5] != 1)
        throw std::runtime_error("not a little-endian ELF file");
    const width &w = elf[4] == 2 ? elf64 : elf32;
    if ((elf[4] != 1 && elf[4] != 2) || get(elf, 18, 2) != w.elf_machine)
        throw std::runtime_error("not an x86 ELF file of 32 or 64 bits");
    return w;
}

std::vector<segment> load_segments(const bytes &elf, const width &w)
{
    const std::uint32_t phoff = get(elf, w.phoff_at, w.word);
    const std::uint32_t phentsize = get(elf, w.phentsize_at, 2);
    const std::uint32_t phnum = get(elf, w.phnum_at, 2);
    std::vector<segment> out;
    for (std::uint32_t i = 0; i < phnum; ++i) {
        const std::size_t ph = phoff + std::size_t{i} * phentsize;
        if (get(elf, ph, 4) != PT_LOAD)
            continue;
        segment s{get(elf, ph + w.p_offset, w.word), get(elf, ph + w.p_vaddr, w.word),
                  get(elf, ph + w.p_filesz, w.word), get(elf, ph + w.p_memsz, w.word),
                  get(elf, ph + w.p_flags, 4)};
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
    const width &w = width_of(elf);
    const std::vector<segment> segments = load_segments(elf, w);
    bytes pe(headers_size, 0);
    pe[0] = 'M';
    pe[1] = 'Z';
    put(pe, 0x3C, pe_offset, 4);
    std::memcpy(&pe[pe_offset], "PE\0\0", 4);

    const std::size_t coff = pe_offset + 4;
    put(pe, coff + 0, w.pe_machine, 2);
    put(pe, coff + 2, static_cast<std::uint32_t>(segments.size()), 2);
    put(pe, coff + 16, w.optional_header_size, 2);
    put(pe, coff + 18, w.pe_characteristics, 2);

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

    // PE32+ has no BaseOfData, a 64-bit ImageBase (0 either way: anywhere)
    // and 64-bit stack and heap sizes, so its directory count lies 16 bytes
    // further on.
    const std::size_t opt = coff + 20;
    put(pe, opt + 0x00, w.magic, 2);
    put(pe, opt + 0x04, code_size, 4);
    put(pe, opt + 0x08, data_size, 4);
    put(pe, opt + 0x10, get(elf, w.entry_at, w.word), 4);  // AddressOfEntryPoint = e_entry
    put(pe, opt + 0x14, base_of_code, 4);
    if (!w.pe32_plus)
        put(pe, opt + 0x18, base_of_data, 4);
    put(pe, opt + 0x20, section_alignment, 4);
    put(pe, opt + 0x24, file_alignment, 4);
    put(pe, opt + 0x38, image_end, 4);
    put(pe, opt + 0x3C, headers_size, 4);
    put(pe, opt + 0x44, 10, 2);  // EFI application
    put(pe, opt + (w.pe32_plus ? 0x6C : 0x5C), directory_count, 4);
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
    } catch (const std::exception &e) {
        std::fprintf(stderr, "pe32_wrap: %s\n", e.what());
        return 1;
    }
    return 0;
}
