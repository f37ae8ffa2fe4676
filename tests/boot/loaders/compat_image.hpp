#pragma once
// Reading an image file the way a 32-bit firmware does when it starts a
// foreign-machine PE application through its compat record: check the PE
// headers, find the IA-32 entry in the .compat section, then lay the image
// out at its virtual addresses in zero-filled memory.
//
// The fields are read at their published offsets, byte by byte, on purpose:
// this reader must not share record declarations with the code that writes
// the image, or a mistake made in both would pass unseen. Every offset and
// length comes from the file, so every one is checked before use.
#include "image/types.hpp"

namespace compat_image {

enum class fault : u8 {
    none,
    not_pe,
    headers_outside_file,
    section_outside_file,
    section_outside_image,
    needs_relocations,
    no_compat_section,
    records_malformed,
    no_ia32_entry,
    entry_outside_image,
};

inline const char *fault_text(fault f)
{
    switch (f) {
    case fault::none: return "none";
    case fault::not_pe: return "not a PE image";
    case fault::headers_outside_file: return "PE headers run past the end of the file";
    case fault::section_outside_file: return "a section's data lies outside the file";
    case fault::section_outside_image: return "a section lies outside SizeOfImage";
    case fault::needs_relocations: return "the image carries base relocations";
    case fault::no_compat_section: return "no .compat section";
    case fault::records_malformed: return "a .compat record runs past its section";
    case fault::no_ia32_entry: return "no IA-32 entry-point record";
    case fault::entry_outside_image: return "the entry point lies outside the image";
    }
    return "unknown";
}

constexpr u16 machine_ia32 = 0x014C;
constexpr u8 record_kind_entry_point = 1;
constexpr u32 entry_record_size = 8;
constexpr u32 section_header_size = 40;
constexpr u32 base_relocation_directory = 5;

struct plan {
    u32 size_of_image = 0;
    u32 size_of_headers = 0;
    u32 section_table = 0;  // file offset of the first section header
    u16 section_count = 0;
    u32 entry_rva = 0;
};

inline u16 read_u16(const u8 *p) { return static_cast<u16>(p[0] | p[1] << 8); }
inline u32 read_u32(const u8 *p)
{
    return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
           static_cast<u32>(p[3]) << 24;
}

struct section {
    u32 virtual_address;
    u32 memory_size;  // what the section takes in memory
    u32 file_offset;
    u32 copy_size;  // what comes from the file; the rest stays zero
};

inline section read_section(const u8 *header)
{
    const u32 virtual_size = read_u32(header + 8);
    const u32 raw_size = read_u32(header + 16);
    // A zero VirtualSize means "as much as the file holds"; otherwise the
    // file data may be padded beyond it, and only VirtualSize bytes count.
    const u32 copy = virtual_size == 0 || raw_size < virtual_size ? raw_size : virtual_size;
    return {read_u32(header + 12), virtual_size > raw_size ? virtual_size : raw_size,
            read_u32(header + 20), copy};
}

// The record list ends with a zero kind byte; a record that names a size too
// small to step over would otherwise walk in place forever.
inline fault find_ia32_entry(const u8 *records, u32 length, u32 &entry_rva)
{
    u32 at = 0;
    while (at < length && records[at] != 0) {
        if (length - at < 2)
            return fault::records_malformed;
        const u32 size = records[at + 1];
        if (size < 2 || size > length - at)
            return fault::records_malformed;
        if (records[at] == record_kind_entry_point && size >= entry_record_size &&
            read_u16(records + at + 2) == machine_ia32) {
            entry_rva = read_u32(records + at + 4);
            return fault::none;
        }
        at += size;
    }
    return fault::no_ia32_entry;
}

inline fault read(const u8 *file, usize file_size, plan &out)
{
    if (file_size < 0x40 || file[0] != 'M' || file[1] != 'Z')
        return fault::not_pe;
    const u64 pe = read_u32(file + 0x3C);
    if (pe + 24 > file_size)
        return fault::headers_outside_file;
    if (read_u32(file + pe) != 0x0000'4550)  // "PE\0\0"
        return fault::not_pe;
    const u64 optional = pe + 24;
    const u32 optional_size = read_u16(file + pe + 20);
    const u16 section_count = read_u16(file + pe + 6);
    const u64 section_table = optional + optional_size;
    if (optional_size < 0x40 || section_table + u64{section_count} * section_header_size > file_size)
        return fault::headers_outside_file;

    // PE32 and PE32+ differ in where the data directories start; the sizes
    // the loader needs sit at the same place in both.
    const u16 magic = read_u16(file + optional);
    u32 count_at = 0;
    if (magic == 0x010B)
        count_at = 0x5C;
    else if (magic == 0x020B)
        count_at = 0x6C;
    else
        return fault::not_pe;
    if (optional_size >= count_at + 4) {
        const u32 directories = read_u32(file + optional + count_at);
        const u32 relocation_size_at = count_at + 4 + base_relocation_directory * 8 + 4;
        // This loader places the image at whatever address the firmware hands
        // out and applies nothing: an image that needs fixing up must say so.
        if (directories > base_relocation_directory && optional_size >= relocation_size_at + 4 &&
            read_u32(file + optional + relocation_size_at) != 0)
            return fault::needs_relocations;
    }

    plan p;
    p.size_of_image = read_u32(file + optional + 0x38);
    p.size_of_headers = read_u32(file + optional + 0x3C);
    p.section_table = static_cast<u32>(section_table);
    p.section_count = section_count;
    if (p.size_of_headers > file_size || p.size_of_headers > p.size_of_image)
        return fault::headers_outside_file;

    const u8 *compat = nullptr;
    u32 compat_length = 0;
    for (u32 i = 0; i < section_count; ++i) {
        const u8 *header = file + section_table + i * section_header_size;
        const section s = read_section(header);
        if (u64{s.virtual_address} + s.memory_size > p.size_of_image)
            return fault::section_outside_image;
        if (u64{s.file_offset} + s.copy_size > file_size)
            return fault::section_outside_file;
        static constexpr char compat_name[8] = {'.', 'c', 'o', 'm', 'p', 'a', 't', 0};
        bool named_compat = true;
        for (u32 c = 0; c < 8; ++c)
            named_compat = named_compat && header[c] == static_cast<u8>(compat_name[c]);
        if (named_compat && compat == nullptr) {
            compat = file + s.file_offset;
            compat_length = s.copy_size;
        }
    }
    if (compat == nullptr)
        return fault::no_compat_section;
    const fault entry = find_ia32_entry(compat, compat_length, p.entry_rva);
    if (entry != fault::none)
        return entry;
    if (p.entry_rva >= p.size_of_image)
        return fault::entry_outside_image;
    out = p;
    return fault::none;
}

// `base` holds size_of_image bytes. Everything the file does not supply is
// zero, as the image's zero-initialised data expects.
inline void place(const u8 *file, const plan &p, u8 *base)
{
    for (u32 i = 0; i < p.size_of_image; ++i)
        base[i] = 0;
    for (u32 i = 0; i < p.size_of_headers; ++i)
        base[i] = file[i];
    for (u32 n = 0; n < p.section_count; ++n) {
        const section s = read_section(file + p.section_table + n * section_header_size);
        for (u32 i = 0; i < s.copy_size; ++i)
            base[s.virtual_address + i] = file[s.file_offset + i];
    }
}

}  // namespace compat_image
