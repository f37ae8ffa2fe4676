#pragma once
// The payload that the image carries: one zstd frame holding the kernel
// proper's ELF file with its relocation table behind it, and the facts about
// it that the build measures so that the image never has to look.
#include "image/types.hpp"

// Physical address the kernel proper is linked for, and the virtual address
// its first byte has at that placement.
constexpr u64 link_physical_base = 0x0100'0000;
constexpr u64 link_virtual_base = 0xFFFF'FFFF'8100'0000;
// Virtual minus physical for every loadable segment at link time.
constexpr u64 link_virtual_offset = link_virtual_base - link_physical_base;
// Added to a sign-extended table entry to make it an offset from the output:
// 2^64 - link_virtual_base, so the sum wraps back into the output.
constexpr u64 relocation_position_bias = 0x7F00'0000;
static_assert(link_virtual_base + relocation_position_bias == 0);

// Segments are placed on 2 MiB boundaries; the output buffer grows in the
// same steps.
constexpr u64 segment_alignment = 0x20'0000;
constexpr u64 segment_alignment_mask = segment_alignment - 1;

// The frame the image decompresses.
constexpr u32 zstd_frame_magic = 0xFD2F'B528;
// Largest window the decompressor is prepared for (window log 27).
constexpr u64 zstd_window_limit = 128ull << 20;

// compressed_payload: the zstd frame followed by this trailer.
struct [[gnu::packed]] unpacked_size_trailer {
    u32 unpacked_size;
};
static_assert(sizeof(unpacked_size_trailer) == 4);

// ELF records, as far as the payload's readers rely on them. The field
// names are the ELF standard's.
constexpr u32 elf_magic = 0x464C'457F;  // 7F 'E' 'L' 'F', read as a u32
constexpr u8 ELFCLASS64 = 2;
constexpr u8 ELFDATA2LSB = 1;
constexpr u16 ET_EXEC = 2;
constexpr u16 EM_X86_64 = 62;
constexpr u32 PT_LOAD = 1;
constexpr u32 PF_X = 1;

struct [[gnu::packed]] elf64_header {
    u8 e_ident[16];
    u16 e_type;
    u16 e_machine;
    u32 e_version;
    u64 e_entry;
    u64 e_phoff;
    u64 e_shoff;
    u32 e_flags;
    u16 e_ehsize;
    u16 e_phentsize;
    u16 e_phnum;
    u16 e_shentsize;
    u16 e_shnum;
    u16 e_shstrndx;
};
static_assert(sizeof(elf64_header) == 64);
static_assert(offsetof(elf64_header, e_type) == 0x10);
static_assert(offsetof(elf64_header, e_machine) == 0x12);
static_assert(offsetof(elf64_header, e_entry) == 0x18);
static_assert(offsetof(elf64_header, e_phoff) == 0x20);
static_assert(offsetof(elf64_header, e_shoff) == 0x28);
static_assert(offsetof(elf64_header, e_phnum) == 0x38);
static_assert(offsetof(elf64_header, e_shnum) == 0x3C);
static_assert(offsetof(elf64_header, e_shstrndx) == 0x3E);

struct [[gnu::packed]] elf64_program_header {
    u32 p_type;
    u32 p_flags;
    u64 p_offset;
    u64 p_vaddr;
    u64 p_paddr;
    u64 p_filesz;
    u64 p_memsz;
    u64 p_align;
};
static_assert(sizeof(elf64_program_header) == 56);
static_assert(offsetof(elf64_program_header, p_offset) == 0x08);
static_assert(offsetof(elf64_program_header, p_paddr) == 0x18);
static_assert(offsetof(elf64_program_header, p_filesz) == 0x20);
static_assert(offsetof(elf64_program_header, p_align) == 0x30);

// The section-header table ends the ELF file; the relocation table starts
// right behind it and runs to the end of the unpacked image.
constexpr u64 elf64_section_header_size = 64;
constexpr u64 relocation_table_offset(const elf64_header& h) {
    return h.e_shoff + static_cast<u64>(h.e_shnum) * elf64_section_header_size;
}

// relocation_table: u32 words, read from the last one backwards.
// [0] [64-bit list, ascending] [0] [32-bit list, ascending]
// An entry is the low half of the field's link-time virtual address.
constexpr u32 relocation_list_end = 0;

// Offset from the output of the field an entry names, modulo 2^64.
constexpr u64 relocation_offset(u32 entry) {
    return static_cast<u64>(static_cast<i64>(static_cast<i32>(entry))) + relocation_position_bias;
}

// What the build measures in the payload and compiles into the image.
struct payload_build_constants {
    u32 compressed_payload_bytes;  // frame plus trailer
    u32 unpacked_image_length;     // ELF file plus relocation table
    u64 kernel_span_size;          // first byte to the end of zero-initialised data
    u64 kernel_text_size;          // text range from the load address
    u64 kernel_init_text_offset;
    u64 kernel_init_text_size;
    u64 relocatable_span;          // highest offset a relocated field may have
};

// The output must hold the whole unpacked image, since the frame is
// decompressed there before the segments move, and the running kernel.
constexpr u64 output_buffer_size(u64 unpacked_image_length, u64 kernel_span_size) {
    const u64 larger = unpacked_image_length > kernel_span_size ? unpacked_image_length : kernel_span_size;
    return (larger + segment_alignment_mask) & ~segment_alignment_mask;
}
static_assert(output_buffer_size(0x043F'475C, 0x3A3'0000) == 0x440'0000);
