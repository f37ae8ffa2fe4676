/*
 * Describes those headers as packed records whose sizes and field offsets are checked at compile
 * time, so a layout slip stops the build. A reader starts at stub_header, follows its
 * pe_header_offset to pe_image_headers, and finds there the signature, the file header, the
 * optional header and the section table back to back. The constants at the end supply values for
 * the fields of these records. Nothing here runs or holds state; the sizes depend on each other,
 * so growing one record moves everything behind it.
 */
#pragma once
// The stub header and the PE/COFF headers at the start of the file, which
// UEFI firmware reads to load the image as an EFI application. Field names
// follow the PE/COFF format's own spelling.
#include <cstddef>

#include "image/types.hpp"

// First 64 bytes of the file: "MZ", zeros, a marker, and where the PE
// header starts.
struct [[gnu::packed]] stub_header {
    u8 mz_magic[2];
    // Fills 0x02 up to 0x38 (2 + 0x36), which keeps the two fields below at the end of the 64
    // bytes.
    u8 zero[0x36];
    u32 stub_marker;
    // The format fixes this field at 0x3C. It is a file offset, and pe_header_file_offset makes it
    // 0x40, directly behind this record.
    u32 pe_header_offset;
};
static_assert(sizeof(stub_header) == 0x40);
static_assert(offsetof(stub_header, mz_magic) == 0x00);
static_assert(offsetof(stub_header, zero) == 0x02);
static_assert(offsetof(stub_header, stub_marker) == 0x38);
static_assert(offsetof(stub_header, pe_header_offset) == 0x3C);

struct [[gnu::packed]] coff_file_header {
    u16 Machine;
    u16 NumberOfSections;
    u32 TimeDateStamp;
    u32 PointerToSymbolTable;
    u32 NumberOfSymbols;
    // Readers add this to the end of the file header to find the section table, so it has to agree
    // with the optional header's real size: 0x18 + 0xA0 gives 0xB8, the offset of Sections.
    u16 SizeOfOptionalHeader;
    u16 Characteristics;
};
static_assert(sizeof(coff_file_header) == 20);
static_assert(offsetof(coff_file_header, Machine) == 0);
static_assert(offsetof(coff_file_header, NumberOfSections) == 2);
static_assert(offsetof(coff_file_header, TimeDateStamp) == 4);
static_assert(offsetof(coff_file_header, PointerToSymbolTable) == 8);
static_assert(offsetof(coff_file_header, NumberOfSymbols) == 12);
static_assert(offsetof(coff_file_header, SizeOfOptionalHeader) == 16);
static_assert(offsetof(coff_file_header, Characteristics) == 18);

// VirtualAddress is relative to the image's load address; an entry with both fields zero means the
// directory is absent.
struct [[gnu::packed]] pe_data_directory {
    u32 VirtualAddress;
    u32 Size;
};
static_assert(sizeof(pe_data_directory) == 8);
static_assert(offsetof(pe_data_directory, Size) == 4);

// Export, import, resource, exception, certificate and base-relocation
// directories: the image uses none of them, but firmware expects the slots.
constexpr u32 pe_directory_count = 6;

// The 64-bit form of the optional header: compared with PE32 it has no BaseOfData, and ImageBase
// and the four stack and heap sizes are eight bytes wide. The fixed part ends at 0x70, and six
// directories of 8 bytes bring it to 0xA0.
struct [[gnu::packed]] pe32plus_optional_header {
    u16 Magic;
    u8 MajorLinkerVersion;
    u8 MinorLinkerVersion;
    u32 SizeOfCode;
    u32 SizeOfInitializedData;
    u32 SizeOfUninitializedData;
    // An offset from the load address, not from the start of the file.
    u32 AddressOfEntryPoint;
    u32 BaseOfCode;
    u64 ImageBase;
    u32 SectionAlignment;
    u32 FileAlignment;
    u16 MajorOperatingSystemVersion;
    u16 MinorOperatingSystemVersion;
    u16 MajorImageVersion;
    u16 MinorImageVersion;
    u16 MajorSubsystemVersion;
    u16 MinorSubsystemVersion;
    u32 Win32VersionValue;
    // Counts the image as laid out in memory, headers included, and the format wants it rounded up
    // to SectionAlignment.
    u32 SizeOfImage;
    u32 SizeOfHeaders;
    u32 CheckSum;
    u16 Subsystem;
    u16 DllCharacteristics;
    u64 SizeOfStackReserve;
    u64 SizeOfStackCommit;
    u64 SizeOfHeapReserve;
    u64 SizeOfHeapCommit;
    u32 LoaderFlags;
    // Tells readers how many directory entries follow, so it must match the length of
    // DataDirectory; a larger count would make them take section headers for directories.
    u32 NumberOfRvaAndSizes;
    pe_data_directory DataDirectory[pe_directory_count];
};
static_assert(sizeof(pe32plus_optional_header) == 0xA0);
static_assert(offsetof(pe32plus_optional_header, Magic) == 0x00);
static_assert(offsetof(pe32plus_optional_header, MajorLinkerVersion) == 0x02);
static_assert(offsetof(pe32plus_optional_header, MinorLinkerVersion) == 0x03);
static_assert(offsetof(pe32plus_optional_header, SizeOfCode) == 0x04);
static_assert(offsetof(pe32plus_optional_header, SizeOfInitializedData) == 0x08);
static_assert(offsetof(pe32plus_optional_header, SizeOfUninitializedData) == 0x0C);
static_assert(offsetof(pe32plus_optional_header, AddressOfEntryPoint) == 0x10);
static_assert(offsetof(pe32plus_optional_header, BaseOfCode) == 0x14);
static_assert(offsetof(pe32plus_optional_header, ImageBase) == 0x18);
static_assert(offsetof(pe32plus_optional_header, SectionAlignment) == 0x20);
static_assert(offsetof(pe32plus_optional_header, FileAlignment) == 0x24);
static_assert(offsetof(pe32plus_optional_header, MajorOperatingSystemVersion) == 0x28);
static_assert(offsetof(pe32plus_optional_header, MinorOperatingSystemVersion) == 0x2A);
static_assert(offsetof(pe32plus_optional_header, MajorImageVersion) == 0x2C);
static_assert(offsetof(pe32plus_optional_header, MinorImageVersion) == 0x2E);
static_assert(offsetof(pe32plus_optional_header, MajorSubsystemVersion) == 0x30);
static_assert(offsetof(pe32plus_optional_header, MinorSubsystemVersion) == 0x32);
static_assert(offsetof(pe32plus_optional_header, Win32VersionValue) == 0x34);
static_assert(offsetof(pe32plus_optional_header, SizeOfImage) == 0x38);
static_assert(offsetof(pe32plus_optional_header, SizeOfHeaders) == 0x3C);
static_assert(offsetof(pe32plus_optional_header, CheckSum) == 0x40);
static_assert(offsetof(pe32plus_optional_header, Subsystem) == 0x44);
static_assert(offsetof(pe32plus_optional_header, DllCharacteristics) == 0x46);
static_assert(offsetof(pe32plus_optional_header, SizeOfStackReserve) == 0x48);
static_assert(offsetof(pe32plus_optional_header, SizeOfStackCommit) == 0x50);
static_assert(offsetof(pe32plus_optional_header, SizeOfHeapReserve) == 0x58);
static_assert(offsetof(pe32plus_optional_header, SizeOfHeapCommit) == 0x60);
static_assert(offsetof(pe32plus_optional_header, LoaderFlags) == 0x68);
static_assert(offsetof(pe32plus_optional_header, NumberOfRvaAndSizes) == 0x6C);
static_assert(offsetof(pe32plus_optional_header, DataDirectory) == 0x70);

// One entry of the section table. VirtualSize and VirtualAddress describe memory, SizeOfRawData
// and PointerToRawData the file; where the memory size is larger, the loader fills the rest with
// zeros.
struct [[gnu::packed]] pe_section_header {
    // Padded with zeros; a name that uses all eight bytes has no terminator, so it must not be
    // read as a C string.
    char Name[8];
    u32 VirtualSize;
    u32 VirtualAddress;
    u32 SizeOfRawData;
    u32 PointerToRawData;
    u32 PointerToRelocations;
    u32 PointerToLinenumbers;
    u16 NumberOfRelocations;
    u16 NumberOfLinenumbers;
    u32 Characteristics;
};
static_assert(sizeof(pe_section_header) == 40);
static_assert(offsetof(pe_section_header, Name) == 0);
static_assert(offsetof(pe_section_header, VirtualSize) == 8);
static_assert(offsetof(pe_section_header, VirtualAddress) == 12);
static_assert(offsetof(pe_section_header, SizeOfRawData) == 16);
static_assert(offsetof(pe_section_header, PointerToRawData) == 20);
static_assert(offsetof(pe_section_header, PointerToRelocations) == 24);
static_assert(offsetof(pe_section_header, PointerToLinenumbers) == 28);
static_assert(offsetof(pe_section_header, NumberOfRelocations) == 32);
static_assert(offsetof(pe_section_header, NumberOfLinenumbers) == 34);
static_assert(offsetof(pe_section_header, Characteristics) == 36);

// "PE\0\0", then the file header, the optional header and the four section
// headers, in one run from offset 0x40.
constexpr u32 pe_section_count = 4;

struct [[gnu::packed]] pe_image_headers {
    u8 Signature[4];
    coff_file_header FileHeader;
    pe32plus_optional_header OptionalHeader;
    pe_section_header Sections[pe_section_count];
};
// 4 + 20 + 0xA0 + 4 * 40 is 0x158, and from file offset 0x40 that ends at 0x198, the value of
// pe_headers_end. A fifth section would move the end to 0x1C0, so both have to change together.
static_assert(sizeof(pe_image_headers) == 0x158);
static_assert(offsetof(pe_image_headers, FileHeader) == 0x04);
static_assert(offsetof(pe_image_headers, OptionalHeader) == 0x18);
static_assert(offsetof(pe_image_headers, Sections) == 0xB8);

// Values of the PE/COFF format that the image uses.
constexpr u32 stub_marker_value = 0x8182'23CD;
constexpr u16 coff_machine_x86_64 = 0x8664;
constexpr u16 coff_machine_ia32 = 0x014C;
// Executable image, line numbers and debug information stripped.
constexpr u16 coff_image_characteristics = 0x0206;
// Selects the PE32+ field layout that pe32plus_optional_header follows.
constexpr u16 pe32plus_magic = 0x020B;
constexpr u16 pe_subsystem_efi_application = 10;
// Declares that the image tolerates no-execute protection of its data. The section flags below fit
// this: none of the three combinations is both writable and executable.
constexpr u16 pe_dll_nx_compatible = 0x0100;
// One 4 KiB page, so that sections never share a page and each can get its own protection.
constexpr u32 pe_section_alignment = 0x1000;
constexpr u32 pe_file_alignment = 0x200;

// Section flags.
constexpr u32 pe_scn_cnt_code = 0x0000'0020;
constexpr u32 pe_scn_cnt_initialized_data = 0x0000'0040;
// Lets a loader drop the section's memory once it is no longer needed.
constexpr u32 pe_scn_mem_discardable = 0x0200'0000;
constexpr u32 pe_scn_mem_execute = 0x2000'0000;
constexpr u32 pe_scn_mem_read = 0x4000'0000;
constexpr u32 pe_scn_mem_write = 0x8000'0000;

constexpr u32 pe_setup_section_flags =
    pe_scn_cnt_initialized_data | pe_scn_mem_discardable | pe_scn_mem_read;
constexpr u32 pe_text_section_flags = pe_scn_cnt_code | pe_scn_mem_execute | pe_scn_mem_read;
constexpr u32 pe_data_section_flags =
    pe_scn_cnt_initialized_data | pe_scn_mem_read | pe_scn_mem_write;
// The sums pin the exact words, for example 0x40 | 0x0200'0000 | 0x4000'0000 for the setup
// sections, so an edit to a single flag cannot change them unnoticed.
static_assert(pe_setup_section_flags == 0x4200'0040);
static_assert(pe_text_section_flags == 0x6000'0020);
static_assert(pe_data_section_flags == 0xC000'0040);
