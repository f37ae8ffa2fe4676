// Printing an inspected image, and checking it.
#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "image/image_layout.hpp"
#include "tools/inspector.hpp"
#include "tools/text_format.hpp"

namespace inspector {
namespace {

// Collects the report as one growing string. Titles start at the left margin and entries are
// indented by two spaces, with names padded to 30 columns so that values line up; a longer name
// pushes its value to the right.
class text_out {
public:
    void title(const char* t) { text += std::string(t) + "\n"; }
    void field(const char* name, u64 value) { text += format("  %-30s 0x%" PRIx64 "\n", name, value); }
    void note(const char* name, const std::string& value) { text += format("  %-30s %s\n", name, value.c_str()); }
    std::string text;
};

// Quotes a fixed-width character field that may have no terminator: it stops at the first NUL or
// after n bytes, whichever comes first. The PE signature, two letters and two NULs, comes out as
// "PE". Bytes outside printable ASCII become '?', so a damaged file cannot send control characters
// to the terminal.
std::string quoted(const char* bytes, usize n) {
    std::string s = "\"";
    for (usize i = 0; i < n && bytes[i]; ++i) s += (bytes[i] >= 0x20 && bytes[i] < 0x7F) ? bytes[i] : '?';
    return s + "\"";
}

// Prints the values as stored and leaves judging them to check_header. The list is kept by hand,
// so a field added to the record appears in the report once it is added here. The offset in the
// title is literal text and does not follow boot_protocol_header_offset.
void describe_header(text_out& o, const boot_protocol_header& h) {
    o.title("boot-protocol header (file offset 0x1f1)");
    o.field("real_mode_sectors", h.real_mode_sectors);
    o.field("mount_root_readonly", h.mount_root_readonly);
    o.field("protected_part_paragraphs", h.protected_part_paragraphs);
    o.field("legacy_ramdisk_word", h.legacy_ramdisk_word);
    o.field("video_mode_request", h.video_mode_request);
    o.field("root_fs_device", h.root_fs_device);
    o.field("boot_sector_signature", h.boot_sector_signature);
    o.note("entry_jump", format("%02x %02x", h.entry_jump[0], h.entry_jump[1]));
    // The local copy gives the value an address of its own, from which its four bytes can be read
    // as characters in file order.
    const u32 sig = h.header_signature;
    o.note("header_signature", quoted(reinterpret_cast<const char*>(&sig), 4));
    o.field("protocol_revision", h.protocol_revision);
    o.field("real_mode_hook", h.real_mode_hook);
    o.field("low_load_segment", h.low_load_segment);
    o.field("version_string_offset", h.version_string_offset);
    o.field("loader_id", h.loader_id);
    o.field("load_control_flags", h.load_control_flags);
    o.field("real_mode_move_size", h.real_mode_move_size);
    o.field("protected_mode_entry", h.protected_mode_entry);
    o.field("initrd_address_low", h.initrd_address_low);
    o.field("initrd_size_low", h.initrd_size_low);
    o.field("reserved_220", h.reserved_220);
    o.field("heap_boundary_offset", h.heap_boundary_offset);
    o.field("loader_version_extension", h.loader_version_extension);
    o.field("loader_kind_extension", h.loader_kind_extension);
    o.field("command_line_low", h.command_line_low);
    o.field("initrd_ceiling", h.initrd_ceiling);
    o.field("load_alignment", h.load_alignment);
    o.field("can_relocate", h.can_relocate);
    o.field("alignment_floor_log2", h.alignment_floor_log2);
    o.field("capability_flags", h.capability_flags);
    o.field("command_line_limit", h.command_line_limit);
    o.field("platform_kind", h.platform_kind);
    o.field("platform_data", h.platform_data);
    o.field("compressed_payload_start", h.compressed_payload_start);
    o.field("compressed_payload_size", h.compressed_payload_size);
    o.field("extension_chain", h.extension_chain);
    o.field("preferred_load_address", h.preferred_load_address);
    o.field("required_buffer_size", h.required_buffer_size);
    o.field("efi_handover_entry_offset", h.efi_handover_entry_offset);
    o.field("image_info_offset", h.image_info_offset);
}

void describe_pe(text_out& o, const pe_image_headers& pe) {
    const coff_file_header& f = pe.FileHeader;
    o.title("COFF file header");
    o.field("Machine", f.Machine);
    o.field("NumberOfSections", f.NumberOfSections);
    o.field("TimeDateStamp", f.TimeDateStamp);
    o.field("PointerToSymbolTable", f.PointerToSymbolTable);
    o.field("NumberOfSymbols", f.NumberOfSymbols);
    o.field("SizeOfOptionalHeader", f.SizeOfOptionalHeader);
    o.field("Characteristics", f.Characteristics);
    const pe32plus_optional_header& p = pe.OptionalHeader;
    o.title("PE32+ optional header");
    o.field("Magic", p.Magic);
    o.field("MajorLinkerVersion", p.MajorLinkerVersion);
    o.field("MinorLinkerVersion", p.MinorLinkerVersion);
    o.field("SizeOfCode", p.SizeOfCode);
    o.field("SizeOfInitializedData", p.SizeOfInitializedData);
    o.field("SizeOfUninitializedData", p.SizeOfUninitializedData);
    o.field("AddressOfEntryPoint", p.AddressOfEntryPoint);
    o.field("BaseOfCode", p.BaseOfCode);
    o.field("ImageBase", p.ImageBase);
    o.field("SectionAlignment", p.SectionAlignment);
    o.field("FileAlignment", p.FileAlignment);
    o.field("MajorOperatingSystemVersion", p.MajorOperatingSystemVersion);
    o.field("MinorOperatingSystemVersion", p.MinorOperatingSystemVersion);
    o.field("MajorImageVersion", p.MajorImageVersion);
    o.field("MinorImageVersion", p.MinorImageVersion);
    o.field("MajorSubsystemVersion", p.MajorSubsystemVersion);
    o.field("MinorSubsystemVersion", p.MinorSubsystemVersion);
    o.field("Win32VersionValue", p.Win32VersionValue);
    o.field("SizeOfImage", p.SizeOfImage);
    o.field("SizeOfHeaders", p.SizeOfHeaders);
    o.field("CheckSum", p.CheckSum);
    o.field("Subsystem", p.Subsystem);
    o.field("DllCharacteristics", p.DllCharacteristics);
    o.field("SizeOfStackReserve", p.SizeOfStackReserve);
    o.field("SizeOfStackCommit", p.SizeOfStackCommit);
    o.field("SizeOfHeapReserve", p.SizeOfHeapReserve);
    o.field("SizeOfHeapCommit", p.SizeOfHeapCommit);
    o.field("LoaderFlags", p.LoaderFlags);
    o.field("NumberOfRvaAndSizes", p.NumberOfRvaAndSizes);
    // The loop runs over the fixed array, not up to NumberOfRvaAndSizes, so a wrong count in the
    // file cannot steer the index.
    for (u32 i = 0; i < pe_directory_count; ++i)
        o.note(format("DataDirectory[%u]", i).c_str(),
               format("0x%x 0x%x", p.DataDirectory[i].VirtualAddress, p.DataDirectory[i].Size));
    // Here too the array in the struct sets the number of sections printed, whatever
    // NumberOfSections says.
    for (const pe_section_header& s : pe.Sections) {
        o.title(format("section %s", quoted(s.Name, sizeof s.Name).c_str()).c_str());
        o.field("VirtualSize", s.VirtualSize);
        o.field("VirtualAddress", s.VirtualAddress);
        o.field("SizeOfRawData", s.SizeOfRawData);
        o.field("PointerToRawData", s.PointerToRawData);
        o.field("PointerToRelocations", s.PointerToRelocations);
        o.field("PointerToLinenumbers", s.PointerToLinenumbers);
        o.field("NumberOfRelocations", s.NumberOfRelocations);
        o.field("NumberOfLinenumbers", s.NumberOfLinenumbers);
        o.field("Characteristics", s.Characteristics);
    }
}

// An empty list has no lowest or highest field. The zeros left in the range would read as a real
// offset, so it gets its own text.
void describe_list(text_out& o, const char* name, const relocation_range& r) {
    if (r.count == 0) {
        o.note(name, "0 entries");
        return;
    }
    o.note(name, format("%zu entries, fields at output + 0x%" PRIx64 " to 0x%" PRIx64 "%s", r.count, r.lowest,
                        r.highest, r.ascending ? "" : " (not ascending)"));
}

// Prints whatever the reader reached before a problem stopped it. Facts behind that point show
// their initial zeros, and the problem line tells the two cases apart.
void describe_payload(text_out& o, const payload_facts& p) {
    o.title("compressed payload");
    o.field("image offset", p.offset);
    o.field("bytes (frame and trailer)", p.bytes);
    o.field("unpacked_size_trailer", p.trailer);
    const frame_facts& f = p.frame;
    o.title("zstd frame header");
    o.field("magic", f.magic);
    o.field("frame header descriptor", f.descriptor);
    o.field("window descriptor", f.window_descriptor);
    o.field("window size", f.window_size);
    o.field("header bytes", f.header_bytes);
    o.note("blocks", format("%u compressed, %u RLE, %u raw", f.compressed_blocks, f.rle_blocks, f.raw_blocks));
    o.field("largest block", f.largest_block);
    o.field("frame bytes", f.frame_bytes);
    if (p.margin) o.field("in-place margin", *p.margin);
    if (!f.problem.empty()) o.note("problem", f.problem);
    o.title("unpacked image");
    // This return guards the dereferences below: read_payload sets unpacked_bytes and unpacked
    // exactly when it leaves unpack_problem empty.
    if (!p.unpack_problem.empty()) {
        o.note("not read", p.unpack_problem);
        return;
    }
    o.field("bytes", *p.unpacked_bytes);
    const unpacked_facts& u = *p.unpacked;
    o.field("ELF class", u.elf_class);
    o.field("ELF data", u.elf_data);
    o.field("e_type", u.e_type);
    o.field("e_machine", u.e_machine);
    o.field("e_entry", u.e_entry);
    o.field("e_phoff", u.e_phoff);
    o.field("e_phnum", u.e_phnum);
    o.field("e_shoff", u.e_shoff);
    o.field("e_shnum", u.e_shnum);
    for (const elf64_program_header& ph : u.program_headers)
        o.note("program header",
               format("type 0x%x offset 0x%" PRIx64 " paddr 0x%" PRIx64 " filesz 0x%" PRIx64 " memsz 0x%" PRIx64
                      " align 0x%" PRIx64,
                      ph.p_type, u64{ph.p_offset}, u64{ph.p_paddr}, u64{ph.p_filesz}, u64{ph.p_memsz},
                      u64{ph.p_align}));
    o.field("relocation table offset", u.table_offset);
    describe_list(o, "64-bit list", u.list64);
    describe_list(o, "32-bit list", u.list32);
    // The unpacked image can have a problem of its own after a successful decompression, for
    // instance a section table outside the file. The lines above then hold the facts read up to
    // that point.
    if (!u.problem.empty()) o.note("problem", u.problem);
}

// ---- Checks ----------------------------------------------------------------

class violations {
public:
    // Both values arrive widened to 64 bits, so fields of different widths compare by value, and
    // an expected value summed in u64 keeps its carry.
    void expect(const char* name, u64 actual, u64 expected) {
        if (actual != expected) add(format("%s is 0x%" PRIx64 ", expected 0x%" PRIx64, name, actual, expected));
    }
    // The text is an ordinary argument and is built even when the condition holds. Whatever it
    // formats must therefore be valid to read in both cases.
    void require(bool ok, const std::string& text) {
        if (!ok) add(text);
    }
    void add(const std::string& text) { list.push_back(text); }
    std::vector<std::string> list;
};

// Where the placed segments end, as an offset from the output.
u64 placed_end(const unpacked_facts& u) {
    u64 end = 0;
    for (const elf64_program_header& ph : u.program_headers) {
        // Segments below the link base have no place in the output. Skipping them also keeps the
        // subtraction below from wrapping.
        if (ph.p_type != PT_LOAD || ph.p_paddr < link_physical_base) continue;
        // This end counts file bytes and leaves out zero-initialised memory. A segment at the link
        // base + 0x200000 with 0x1000 file bytes and 0x8000 in memory ends here at 0x201000, while
        // kernel_span gives 0x208000.
        const u64 e = ph.p_paddr - link_physical_base + ph.p_filesz;
        if (e > end) end = e;
    }
    return end;
}

// The kernel's run-time span, from the program headers: where the placed
// segments end with their zero-initialised data.
u64 kernel_span(const unpacked_facts& u) {
    // No buffer holds a span this large; the bound keeps the sum and the
    // 2 MiB rounding of the output from wrapping.
    constexpr u64 beyond_any_buffer = u64{1} << 48;
    u64 end = 0;
    for (const elf64_program_header& ph : u.program_headers) {
        if (ph.p_type != PT_LOAD || ph.p_paddr < link_physical_base) continue;
        // Both terms are capped before they are added, and the sum is capped again. A segment at
        // offset 0x1000 with a memory size of 2^64 - 1 becomes 0x1000 + 2^48, which cannot wrap,
        // and then 2^48. Without the first cap the sum would wrap to 0xFFF and pass for a tiny
        // kernel.
        const u64 first = std::min<u64>(ph.p_paddr - link_physical_base, beyond_any_buffer);
        end = std::max(end, std::min(beyond_any_buffer, first + std::min<u64>(ph.p_memsz, beyond_any_buffer)));
    }
    return end;
}

// Compares the stub, COFF and optional headers with the layout constants, then the four sections
// with each other. It keeps going after a mismatch, so one wrong size can show up in several
// lines, such as SizeOfCode, the start of .data and the file size.
void check_pe(violations& v, const image_facts& img) {
    const stub_header& stub = img.stub;
    bool stub_zero = true;
    for (u8 b : stub.zero) stub_zero = stub_zero && b == 0;
    v.require(stub_zero, "the stub header's bytes between \"MZ\" and the marker are not zero");
    v.expect("stub_marker", stub.stub_marker, stub_marker_value);
    v.expect("pe_header_offset", stub.pe_header_offset, pe_header_file_offset);

    const coff_file_header& f = img.pe.FileHeader;
    v.expect("Machine", f.Machine, coff_machine_x86_64);
    v.expect("NumberOfSections", f.NumberOfSections, pe_section_count);
    v.expect("TimeDateStamp", f.TimeDateStamp, 0);
    v.expect("PointerToSymbolTable", f.PointerToSymbolTable, 0);
    v.expect("NumberOfSymbols", f.NumberOfSymbols, 1);
    v.expect("SizeOfOptionalHeader", f.SizeOfOptionalHeader, sizeof(pe32plus_optional_header));
    v.expect("Characteristics", f.Characteristics, coff_image_characteristics);

    const pe32plus_optional_header& p = img.pe.OptionalHeader;
    // .text and .data are taken by position. The section loop below checks that the names at these
    // positions are the expected ones, so a reordered table is reported there.
    const pe_section_header& text = img.pe.Sections[2];
    const pe_section_header& data = img.pe.Sections[3];
    v.expect("Magic", p.Magic, pe32plus_magic);
    v.expect("MajorLinkerVersion", p.MajorLinkerVersion, 2);
    v.expect("MinorLinkerVersion", p.MinorLinkerVersion, 20);
    // These two sizes are tied to the section headers instead of constants, because they change
    // with the contents of the image.
    v.expect("SizeOfCode", p.SizeOfCode, text.VirtualSize);
    v.expect("SizeOfInitializedData", p.SizeOfInitializedData, data.VirtualSize);
    v.expect("SizeOfUninitializedData", p.SizeOfUninitializedData, 0);
    // The entry point is an address in the image, not an offset into .text, so its lower bound is
    // the start of the section.
    v.require(p.AddressOfEntryPoint >= text_section_rva && p.AddressOfEntryPoint < text_section_rva + text.VirtualSize,
              format("AddressOfEntryPoint 0x%x is not in .text", p.AddressOfEntryPoint));
    v.expect("BaseOfCode", p.BaseOfCode, text_section_rva);
    v.expect("ImageBase", p.ImageBase, 0);
    v.expect("SectionAlignment", p.SectionAlignment, pe_section_alignment);
    v.expect("FileAlignment", p.FileAlignment, pe_file_alignment);
    v.expect("MajorOperatingSystemVersion", p.MajorOperatingSystemVersion, 0);
    v.expect("MinorOperatingSystemVersion", p.MinorOperatingSystemVersion, 0);
    v.expect("MajorImageVersion", p.MajorImageVersion, 3);
    v.expect("MinorImageVersion", p.MinorImageVersion, 0);
    v.expect("MajorSubsystemVersion", p.MajorSubsystemVersion, 0);
    v.expect("MinorSubsystemVersion", p.MinorSubsystemVersion, 0);
    v.expect("Win32VersionValue", p.Win32VersionValue, 0);
    // The image ends where .data ends in memory. With .data at 0x5000 and a VirtualSize of 0x3000
    // the expected value is 0x8000. The sum is made in u64: 0xFFFFF000 + 0x2000 gives 0x100001000,
    // which a 32-bit field cannot match, where a 32-bit sum would have wrapped to 0x1000.
    v.expect("SizeOfImage", p.SizeOfImage, u64{data.VirtualAddress} + data.VirtualSize);
    v.require(p.SizeOfImage % pe_section_alignment == 0, "SizeOfImage is not a multiple of SectionAlignment");
    v.expect("SizeOfHeaders", p.SizeOfHeaders, pe_size_of_headers);
    v.expect("CheckSum", p.CheckSum, 0);
    v.expect("Subsystem", p.Subsystem, pe_subsystem_efi_application);
    v.expect("DllCharacteristics", p.DllCharacteristics, pe_dll_nx_compatible);
    v.expect("SizeOfStackReserve", p.SizeOfStackReserve, 0);
    v.expect("SizeOfStackCommit", p.SizeOfStackCommit, 0);
    v.expect("SizeOfHeapReserve", p.SizeOfHeapReserve, 0);
    v.expect("SizeOfHeapCommit", p.SizeOfHeapCommit, 0);
    v.expect("LoaderFlags", p.LoaderFlags, 0);
    v.expect("NumberOfRvaAndSizes", p.NumberOfRvaAndSizes, pe_directory_count);
    for (u32 i = 0; i < pe_directory_count; ++i)
        v.require(p.DataDirectory[i].VirtualAddress == 0 && p.DataDirectory[i].Size == 0,
                  format("DataDirectory[%u] is in use", i));

    struct expected_section {
        const char* name;
        u32 rva, vsize, flags;
    };
    // The first two sections have a fixed place and size. .text and .data vary with the contents,
    // so they are checked after the loop by how they follow one another.
    const expected_section fixed[2] = {
        {".setup", setup_section_rva, setup_section_size, pe_setup_section_flags},
        {".compat", compat_section_rva, compat_section_size, pe_setup_section_flags},
    };
    const char* names[4] = {".setup", ".compat", ".text", ".data"};
    const u32 flags[4] = {pe_setup_section_flags, pe_setup_section_flags, pe_text_section_flags,
                          pe_data_section_flags};
    for (u32 i = 0; i < pe_section_count; ++i) {
        const pe_section_header& s = img.pe.Sections[i];
        // A section name may fill all eight bytes without a terminator. The ninth byte stays zero,
        // so strcmp and %s stop there.
        char name[9] = {};
        std::memcpy(name, s.Name, 8);
        const std::string at = format("section %u (%s)", i, names[i]);
        v.require(std::strcmp(name, names[i]) == 0, at + format(" is named \"%s\"", name));
        // File offsets and virtual addresses must agree in every section. check_header relies on
        // this when it holds offsets used to index the file against section sizes.
        v.require(s.PointerToRawData == s.VirtualAddress, at + ": file offset differs from its virtual address");
        v.require(s.PointerToRelocations == 0 && s.NumberOfRelocations == 0 && s.PointerToLinenumbers == 0 &&
                      s.NumberOfLinenumbers == 0,
                  at + " has relocations or line numbers");
        v.expect((at + " Characteristics").c_str(), s.Characteristics, flags[i]);
        // Index 2 and above would run off the end of `fixed`.
        if (i < 2) {
            v.expect((at + " VirtualAddress").c_str(), s.VirtualAddress, fixed[i].rva);
            v.expect((at + " VirtualSize").c_str(), s.VirtualSize, fixed[i].vsize);
            v.expect((at + " SizeOfRawData").c_str(), s.SizeOfRawData, fixed[i].vsize);
        }
    }
    v.expect("section 2 (.text) VirtualAddress", text.VirtualAddress, text_section_rva);
    v.expect("section 2 (.text) SizeOfRawData", text.SizeOfRawData, text.VirtualSize);
    v.require(text.VirtualSize % page_size == 0, ".text's size is not a whole number of pages");
    // .data starts exactly where .text ends, with no gap and no overlap. Since file offsets equal
    // addresses, the same holds in the file.
    v.expect("section 3 (.data) VirtualAddress", data.VirtualAddress, u64{text.VirtualAddress} + text.VirtualSize);
    v.require(data.SizeOfRawData % pe_file_alignment == 0, ".data's size in the file is not a multiple of FileAlignment");
    // The file may hold less of .data than memory does, as it does for zero-initialised data at
    // the end, but not more.
    v.require(data.SizeOfRawData <= data.VirtualSize, ".data has more bytes in the file than in memory");
    // Nothing may follow .data in the file, so bytes appended to the image are caught here as well
    // as a truncated tail.
    v.expect("the file size", img.file_size, u64{data.PointerToRawData} + data.SizeOfRawData);
}

// Needs the same file bytes the facts were read from. The direct indexing below depends on the
// sizes that read_image checked, in particular that the file reaches protected_image_file_offset.
void check_header(violations& v, const image_facts& img, std::span<const u8> file) {
    const boot_protocol_header& h = img.header;
    v.expect("real_mode_sectors", h.real_mode_sectors, header_real_mode_sectors);
    v.expect("mount_root_readonly", h.mount_root_readonly, header_mount_root_readonly);
    // The field counts 16-byte units, so 0x1000 stands for 0x10000 bytes. Multiplying it, instead
    // of dividing the size, also reports a protected part whose length is not a multiple of 16.
    // The u64 keeps the product of a large field from wrapping.
    v.expect("protected_part_paragraphs", u64{h.protected_part_paragraphs} * 16,
             img.file_size - protected_image_file_offset);
    v.expect("video_mode_request", h.video_mode_request, mode_standard);
    v.expect("boot_sector_signature", h.boot_sector_signature, header_boot_sector_signature);
    v.require(h.entry_jump[0] == header_entry_jump[0] && h.entry_jump[1] == header_entry_jump[1],
              "entry_jump is not EB 6A");
    v.expect("protocol_revision", h.protocol_revision, header_protocol_revision);
    v.expect("low_load_segment", h.low_load_segment, header_low_load_segment);
    v.expect("load_control_flags", h.load_control_flags, header_load_control_flags);
    v.expect("real_mode_move_size", h.real_mode_move_size, header_real_mode_move_size);
    v.expect("protected_mode_entry", h.protected_mode_entry, header_protected_mode_entry);
    v.expect("heap_boundary_offset", h.heap_boundary_offset, header_heap_boundary_offset);
    v.expect("initrd_ceiling", h.initrd_ceiling, header_initrd_ceiling);
    v.expect("load_alignment", h.load_alignment, header_load_alignment);
    v.expect("can_relocate", h.can_relocate, header_can_relocate);
    v.expect("alignment_floor_log2", h.alignment_floor_log2, header_alignment_floor_log2);
    v.expect("capability_flags", h.capability_flags, header_capability_flags);
    v.expect("command_line_limit", h.command_line_limit, command_line_max_bytes);
    v.expect("preferred_load_address", h.preferred_load_address, header_preferred_load_address);
    // Fields a loader fills in: the file carries zeros.
    v.expect("legacy_ramdisk_word", h.legacy_ramdisk_word, 0);
    v.expect("root_fs_device", h.root_fs_device, 0);
    v.expect("real_mode_hook", h.real_mode_hook, 0);
    v.expect("loader_id", h.loader_id, 0);
    v.expect("initrd_address_low", h.initrd_address_low, 0);
    v.expect("initrd_size_low", h.initrd_size_low, 0);
    v.expect("reserved_220", h.reserved_220, 0);
    v.expect("loader_version_extension", h.loader_version_extension, 0);
    v.expect("loader_kind_extension", h.loader_kind_extension, 0);
    v.expect("command_line_low", h.command_line_low, 0);
    v.expect("platform_kind", h.platform_kind, 0);
    v.expect("platform_data", h.platform_data, 0);
    v.expect("extension_chain", h.extension_chain, 0);

    bool filled = true;
    // The range ends where the boot-protocol header starts. read_image has already read that
    // header, so these indices lie inside the file.
    for (u32 i = pe_headers_end; i < boot_protocol_header_offset; ++i) filled = filled && file[i] == boot_sector_fill;
    v.require(filled, "the bytes between the section headers and the boot-protocol header are not all 0xFF");

    // The version text lies in the real-mode part and ends there.
    const u64 version = version_string_base + u64{h.version_string_offset};
    bool terminated = false;
    // The search stops at the end of the real-mode part. An offset that already points past it
    // never enters the loop, leaves terminated false and is reported, without the file being
    // touched there.
    for (u64 i = version; i < protected_image_file_offset && !terminated; ++i) terminated = file[i] == 0;
    v.require(version >= setup_entry_file_offset && terminated,
              format("version_string_offset 0x%x does not name a text inside the real-mode part", h.version_string_offset));

    // Payload and information-block offsets count from protected_image_file_offset, as the
    // reader's own additions show. Comparing them with .text's size alone treats .text as starting
    // at that point.
    const u64 text_end = img.pe.Sections[2].VirtualSize;
    // One operand is widened first, so a start and size that together exceed 32 bits give a large
    // end instead of a small one that would pass.
    const u64 payload_end = u64{h.compressed_payload_start} + h.compressed_payload_size;
    v.require(h.compressed_payload_start >= boot_entry_64_offset && payload_end <= text_end,
              "the compressed payload does not lie in .text behind the entries");
    v.require(u64{h.image_info_offset} + sizeof(image_info_block) <= text_end,
              format("image_info_offset 0x%x is not in .text", h.image_info_offset));

    // Loaders enter the 64-bit handover 0x200 bytes after the 32-bit one.
    const u64 handover = u64{h.efi_handover_entry_offset};
    const u64 jump = protected_image_file_offset + handover + efi_handover_64_distance;
    // Five bytes are the length of a near jump with a 32-bit displacement. Asking for that much
    // room before looking at the opcode keeps the read in the else branch inside the file.
    if (handover >= text_end || jump + 5 > file.size()) {
        v.add(format("efi_handover_entry_offset 0x%x is not in .text", h.efi_handover_entry_offset));
    } else {
        // E9 is the near jump and EB the short one; either may stand at the entry. Where the jump
        // leads is not examined.
        v.require(file[jump] == 0xE9 || file[jump] == 0xEB,
                  "no jump at efi_handover_entry_offset + 0x200 (the 64-bit handover entry)");
    }
}

// How the two parts of the file end: the setup's data with the signature
// that tells the setup its whole part was loaded, and the file with one
// zero sector behind the initialised data.
void check_file_ends(violations& v, std::span<const u8> file) {
    // The scan goes backwards from the end of the real-mode part over its zero padding and stops
    // at the start of the setup's data. For data ending at 0x3210, zeros up to the end bring
    // `last` back to 0x3210, and the signature is read from 0x320C.
    u64 last = protected_image_file_offset;
    while (last > setup_data_file_offset && file[last - 1] == 0) --last;
    u32 signature = 0;
    // The signature must be the last thing that is not zero. This works as long as its final
    // stored byte is nonzero; with a zero there, the scan would step into the signature and the
    // four bytes read would be shifted. When too little data is left, signature stays 0.
    if (last >= setup_data_file_offset + sizeof signature)
        std::memcpy(&signature, file.data() + last - sizeof signature, sizeof signature);
    v.require(signature == image_end_signature_value,
              format("the real-mode part does not end with image_end_signature 0x%x followed by zeros",
                     image_end_signature_value));
    // A file shorter than one sector starts out as failed. The std::min in the loop keeps its
    // start index from wrapping below zero in that case. For a file of 0x10000 bytes the loop
    // covers 0xFE00 to 0xFFFF.
    bool closing_zero = file.size() >= pe_file_alignment;
    for (u64 i = file.size() - std::min<u64>(file.size(), pe_file_alignment); i < file.size(); ++i)
        closing_zero = closing_zero && file[i] == 0;
    v.require(closing_zero, "the closing sector (the file's last 0x200 bytes) is not zero");
}

// The list has to hold one record and then a zero kind byte. The two are tested apart, because
// read_compat can return a good record from a list that is never closed.
void check_compat_and_info(violations& v, const image_facts& img) {
    const compat_list& c = img.compat;
    v.require(c.records.size() == 1, format(".compat holds %zu records, expected one entry-point record", c.records.size()));
    v.require(c.terminated, "the .compat record list does not end with a zero byte");
    // front() needs a record to exist. An empty list has already been reported by the count above.
    if (!c.records.empty()) {
        const compat_entry_record& r = c.records.front();
        // A record too short for its struct reaches this point with a zero machine type and entry
        // point, so one bad size may bring several violations with it.
        v.expect("record_kind", r.record_kind, compat_record_kind_entry_point);
        v.expect("record_size", r.record_size, sizeof(compat_entry_record));
        v.expect("machine_type", r.machine_type, coff_machine_ia32);
        const pe_section_header& text = img.pe.Sections[2];
        // The end of .text is summed in u64, so a large address and size cannot wrap to a bound
        // below the start.
        v.require(r.entry_point_rva >= text.VirtualAddress && r.entry_point_rva < u64{text.VirtualAddress} + text.VirtualSize,
                  format("entry_point_rva 0x%x is not in .text", r.entry_point_rva));
    }
    const image_info_block& i = img.info;
    // Four bytes are compared without regard to a terminator, since the signature fills its field.
    v.require(std::memcmp(i.info_signature, image_info_signature, 4) == 0, "info_signature is not \"OrHd\"");
    v.expect("fixed_size", i.fixed_size, sizeof(image_info_block));
    // The total equals the fixed part, so the block carries nothing behind its fixed fields.
    // Adding variable data to it would mean changing this expectation.
    v.expect("total_size", i.total_size, sizeof(image_info_block));
    v.expect("highest_extension_kind", i.highest_extension_kind, highest_extension_kind);
}

// Follows the order in which the reader works: the frame, the decompression, the ELF, then its
// segments and lists. Each stage returns when it failed, because the facts of the next stage were
// not filled in and would bring misleading violations.
void check_payload(violations& v, const image_facts& img) {
    const payload_facts& p = img.payload;
    const frame_facts& f = p.frame;
    if (!f.problem.empty()) {
        v.add("payload frame: " + f.problem);
        return;
    }
    // 0x04 sets just the checksum bit. The frame therefore has a window byte, no dictionary id and
    // no stored content size, and another combination is reported even if it is valid zstd.
    v.expect("payload frame header descriptor", f.descriptor, 0x04);
    v.require(f.window_size <= zstd_window_limit, format("payload frame window 0x%" PRIx64 " is above 128 MiB", f.window_size));
    // The walk ends after the last block and checksum, so a difference here means bytes between
    // the frame and the trailer. The subtraction cannot wrap, as read_payload refuses a payload
    // smaller than the trailer.
    v.expect("payload frame size", f.frame_bytes, p.bytes - sizeof(unpacked_size_trailer));
    if (!p.unpack_problem.empty()) {
        v.add("payload: " + p.unpack_problem);
        return;
    }
    // Decompression succeeds when the frame yields less than the trailer promises, because the
    // buffer is merely larger than needed. This comparison is what catches a trailer that is too
    // big.
    v.expect("unpacked_size_trailer", p.trailer, *p.unpacked_bytes);
    const unpacked_facts& u = *p.unpacked;
    if (!u.problem.empty()) {
        v.add("unpacked image: " + u.problem);
        return;
    }
    // The reader accepts other classes, byte orders and machines without complaint; refusing them
    // happens here.
    v.expect("unpacked ELF class", u.elf_class, ELFCLASS64);
    v.expect("unpacked ELF data", u.elf_data, ELFDATA2LSB);
    v.expect("unpacked e_type", u.e_type, ET_EXEC);
    v.expect("unpacked e_machine", u.e_machine, EM_X86_64);
    v.require(u.e_entry >= link_physical_base, format("unpacked e_entry 0x%" PRIx64 " lies below the link base", u.e_entry));
    for (const elf64_program_header& ph : u.program_headers) {
        if (ph.p_type != PT_LOAD) continue;
        const u64 paddr = ph.p_paddr;
        // What is tested is the alignment the segment declares in p_align. The address appears in
        // the message to identify the segment.
        v.require((ph.p_align & segment_alignment_mask) == 0,
                  format("PT_LOAD at 0x%" PRIx64 " is not 2 MiB-aligned", paddr));
        // A segment lands at its physical address minus the link base, counted from the output. It
        // must end at or before table_offset, or placing it would overwrite relocation entries.
        // With the table at 0x900000, a segment at base + 0x800000 may hold up to 0x100000 file
        // bytes. An address below the base fails the first test, which spares the subtraction from
        // wrapping.
        v.require(paddr >= link_physical_base &&
                      paddr - link_physical_base + ph.p_filesz <= u.table_offset,
                  format("PT_LOAD at 0x%" PRIx64 " would be placed over the relocation table", paddr));
    }
    const u64 end = placed_end(u);
    for (const auto& [name, list] : {std::pair{"64-bit", u.list64}, std::pair{"32-bit", u.list32}}) {
        // Ascending means strictly so: describe_list in the reader clears the flag for a repeated
        // entry too.
        v.require(list.ascending, format("the %s relocation list is not ascending", name));
        // An empty list passes, since its highest value is a leftover zero and names no field.
        v.require(list.count == 0 || list.highest <= end,
                  format("the %s relocation list names a field outside the placed kernel", name));
    }
}

// The decompressor path: the output at A, the relocated copy at D at the end
// of the buffer. Offsets below are from A.
void check_buffer(violations& v, const image_facts& img) {
    const boot_protocol_header& h = img.header;
    // The part before protected_image_file_offset is not included in the copy. Should SizeOfImage
    // be smaller than that offset, the u64 subtraction wraps to a huge number, the 32-bit buffer
    // size falls below it, and the first return reports the image.
    const u64 image_memory = u64{img.pe.OptionalHeader.SizeOfImage} - protected_image_file_offset;
    const u64 buffer = h.required_buffer_size;
    v.require(buffer % page_size == 0, "required_buffer_size is not a whole number of pages");
    if (buffer < image_memory) {
        v.add("required_buffer_size is smaller than the image in memory: the copy would move below the output");
        return;
    }
    // The copy sits flush with the end of the buffer. A buffer of 0x1000000 and an image of
    // 0x400000 put it at 0xC00000. A payload at 0x400 with 0x300000 bytes then ends at 0xF00400,
    // which is the limit for the output.
    const u64 copy = buffer - image_memory;
    const u64 payload_end = copy + h.compressed_payload_start + h.compressed_payload_size;
    const payload_facts& p = img.payload;
    // Without an unpacked size there is nothing to compare. The reason has been reported by
    // check_payload, so no second violation is added.
    if (!p.unpacked_bytes) return;
    // The size needed depends on the unpacked bytes and on the span the kernel takes at run time,
    // including zero-initialised data. When the ELF could not be read there may be no program
    // headers, and the span is then 0.
    const u64 output = output_buffer_size(*p.unpacked_bytes, p.unpacked ? kernel_span(*p.unpacked) : 0);
    v.require(output <= payload_end,
              format("required_buffer_size 0x%x: the output (0x%" PRIx64 " bytes) reaches past the payload into the running code",
                     h.required_buffer_size, output));
    if (p.margin) {
        // Output is written from A upwards while the compressed frame is still being read from
        // higher up in the same buffer. The margin is the extra room zstd needs so that writing
        // does not overtake reading. The frame ends before the trailer, so the trailer is taken
        // off: in the example above, with a four-byte trailer, unpacked size plus margin may reach
        // 0xF003FC.
        v.require(*p.unpacked_bytes + *p.margin <= payload_end - sizeof(unpacked_size_trailer),
                  format("required_buffer_size 0x%x leaves less than the in-place decompression margin 0x%" PRIx64,
                         h.required_buffer_size, *p.margin));
    }
}

}  // namespace

// Builds the whole report from the facts alone and does not need the file again. Values that fail
// the checks are printed like others, so the report stays useful for a damaged image.
std::string describe(const image_facts& img) {
    text_out o;
    o.title("stub header");
    o.note("mz_magic", quoted(reinterpret_cast<const char*>(img.stub.mz_magic), 2));
    o.field("stub_marker", img.stub.stub_marker);
    o.field("pe_header_offset", img.stub.pe_header_offset);
    o.note("PE signature", quoted(reinterpret_cast<const char*>(img.pe.Signature), 4));
    describe_pe(o, img.pe);
    describe_header(o, img.header);
    o.title("compatibility records (.compat)");
    for (const compat_entry_record& r : img.compat.records) {
        o.field("record_kind", r.record_kind);
        o.field("record_size", r.record_size);
        o.field("machine_type", r.machine_type);
        o.field("entry_point_rva", r.entry_point_rva);
    }
    // A missing end mark is shown as a line of its own, since the records printed above look the
    // same with or without it.
    o.note("end of list", img.compat.terminated ? "zero byte" : "missing");
    o.title("image-information block");
    o.note("info_signature", quoted(img.info.info_signature, 4));
    o.field("fixed_size", img.info.fixed_size);
    o.field("total_size", img.info.total_size);
    o.field("highest_extension_kind", img.info.highest_extension_kind);
    describe_payload(o, img.payload);
    o.title("size");
    o.field("file", img.file_size);
    // read_payload has confirmed that the payload lies inside the file, so this cannot wrap. A
    // file of 0x100000 bytes with a payload of 0xF0000 leaves 0x10000.
    o.field("outside the payload", img.file_size - img.payload.bytes);
    o.field("  real-mode part", protected_image_file_offset);
    // The payload starts at or behind protected_image_file_offset and ends inside the file, so
    // both parts can be taken off without going below zero. The two indented lines add up to the
    // line above them.
    o.field("  protected-mode code and data", img.file_size - protected_image_file_offset - img.payload.bytes);
    o.field("in memory (SizeOfImage)", img.pe.OptionalHeader.SizeOfImage);
    const u64 buffer = img.header.required_buffer_size;
    const u64 image_memory = u64{img.pe.OptionalHeader.SizeOfImage} - protected_image_file_offset;
    // The same distance that check_buffer calls `copy`. It is left out when the buffer is smaller
    // than the image, where the difference would wrap and print as a huge offset.
    if (buffer >= image_memory) o.field("copy destination D - A", buffer - image_memory);
    return o.text;
}

// Runs all six checks whatever the earlier ones found, so the caller gets the complete list in
// this order. `file` must be the bytes that `img` was read from: the header and file-end checks
// index it within bounds that read_image established, and a shorter span would be read past its
// end.
std::vector<std::string> check_image(const image_facts& img, std::span<const u8> file) {
    violations v;
    check_pe(v, img);
    check_header(v, img, file);
    check_file_ends(v, file);
    check_compat_and_info(v, img);
    check_payload(v, img);
    check_buffer(v, img);
    return v.list;
}

}  // namespace inspector
