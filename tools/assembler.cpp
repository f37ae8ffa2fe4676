/*
 * Builds the bootable image file from two linked ELF files. assemble_image reads and checks the
 * symbols, sizes a zeroed file, copies both parts' sections in, and checks what the copied bytes
 * hold before it measures the payload and derives the buffer size. The headers go in last, because
 * they need those results; they fill bytes that place_setup kept free. Offsets in the
 * protected-mode image count from its own start, and the file holds them
 * protected_image_file_offset further on. A broken layout rule throws layout_error, and no file is
 * returned.
 */
#include "tools/assembler.hpp"

#include <zstd.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <string>

#include "image/boot_protocol_header.hpp"
#include "image/compat_entry_record.hpp"
#include "image/image_info_block.hpp"
#include "image/image_layout.hpp"
#include "image/payload.hpp"
#include "image/pe_coff.hpp"
#include "tools/text_format.hpp"

namespace assembler {
namespace {

std::string hex(u64 v) { return format("0x%" PRIx64, v); }

// Throws instead of cutting the value down, since the low half alone would be a believable but
// wrong address or size in a header.
u32 checked_u32(u64 v, const char* what) {
    if (v > 0xFFFF'FFFFu) throw layout_error(std::string(what) + " does not fit 32 bits: " + hex(v));
    return static_cast<u32>(v);
}

template <typename T>
void put(std::vector<u8>& file, u64 offset, const T& record) {
    // There is no bounds check here: the caller must know that the whole record lies inside the
    // file. The copy also allows offsets that are not aligned for T.
    std::memcpy(file.data() + offset, &record, sizeof record);
}

u32 read_u32(std::span<const u8> bytes, u64 offset) {
    u32 v;
    std::memcpy(&v, bytes.data() + offset, sizeof v);
    return v;
}

// a - b, or 0 when b is larger: a bound that the others already exceed.
u64 minus_or_zero(u64 a, u64 b) { return a > b ? a - b : 0; }

// The ranges are half-open, so ranges that only touch do not overlap: 0 to 0x200 and 0x200 to
// 0x300 give false.
bool overlaps(u64 a_start, u64 a_end, u64 b_start, u64 b_end) { return a_start < b_end && b_start < a_end; }

// The real-mode part's sections go to the same offsets in the file. The
// assembler owns the bytes below setup_entry and the record list at the start
// of .compat; the setup must leave both alone.
void place_setup(std::vector<u8>& file, const elf_file& setup) {
    for (const elf_section& s : setup.sections()) {
        // Zero-initialised sections have no bytes to copy, so they take no part in the checks
        // below.
        if (!(s.flags & SHF_ALLOC) || s.type == SHT_NOBITS || s.size == 0) continue;
        const u64 end = s.address + s.size;
        // The second test catches a sum that wrapped: address 0xFFFF'FFFF'FFFF'F000 with size
        // 0x2000 ends at 0x1000, which the first test alone would accept.
        if (end > protected_image_file_offset || end < s.address)
            throw layout_error("real-mode section " + s.name + " runs past " + hex(protected_image_file_offset));
        if (overlaps(s.address, end, 0, setup_entry_file_offset) ||
            overlaps(s.address, end, compat_section_rva, setup_data_file_offset))
            throw layout_error("real-mode section " + s.name + " covers bytes the headers need");
        const auto bytes = setup.contents(s);
        std::copy(bytes.begin(), bytes.end(), file.begin() + static_cast<std::ptrdiff_t>(s.address));
    }
}

// Link addresses, used as offsets from the start of the protected-mode image. The checks on the
// two boot entries in read_symbols tie the link to that start.
struct image_symbols {
    u64 efi_firmware_entry, efi_compat_entry_32, efi_handover_32, efi_handover_64;
    u64 payload_start, payload_end, image_info;
    u64 text_end, data_end, bss_start, memory_end;
    u64 built_buffer_size;  // where the entries find the buffer size as built
};

image_symbols read_symbols(const elf_file& image) {
    image_symbols s{};
    if (image.symbol("boot_entry_32") != boot_entry_32_offset)
        throw layout_error("boot_entry_32 is not at image offset 0");
    if (image.symbol("boot_entry_64") != boot_entry_64_offset)
        throw layout_error("boot_entry_64 is not at image offset 0x200");
    s.efi_firmware_entry = image.symbol("efi_firmware_entry");
    s.efi_compat_entry_32 = image.symbol("efi_compat_entry_32");
    s.efi_handover_32 = image.symbol("efi_handover_32");
    s.efi_handover_64 = image.symbol("efi_handover_64");
    s.payload_start = image.symbol("compressed_payload");
    s.payload_end = image.symbol("compressed_payload_end");
    s.image_info = image.symbol("image_info");
    s.text_end = image.symbol("image_text_end");
    s.data_end = image.symbol("image_data_end");
    s.bss_start = image.symbol("image_bss");
    s.memory_end = image.symbol("image_memory_end");
    // text_end becomes the start of the PE .data section and memory_end its end in memory.
    // data_end may fall inside a page, as assemble_image pads the file after it.
    if (s.text_end % page_size || s.bss_start % page_size || s.memory_end % page_size)
        throw layout_error("the image's areas are not page-aligned");
    // Later code subtracts these values from each other, as in memory_end - text_end. Out of
    // order, the unsigned results would wrap to huge sizes.
    if (!(s.text_end <= s.data_end && s.data_end <= s.bss_start && s.bss_start <= s.memory_end))
        throw layout_error("the image's areas are out of order");
    // assemble_image takes the trailer's four bytes off the payload's size, which would wrap for a
    // shorter payload.
    if (s.payload_end < s.payload_start + sizeof(u32))
        throw layout_error("the payload has no size trailer");
    if (s.payload_end > s.text_end || s.image_info + sizeof(image_info_block) > s.text_end)
        throw layout_error("the payload or image_info lies outside the code and read-only data");
    s.built_buffer_size = image.symbol("built_required_buffer_size");
    // These four bytes are overwritten with the buffer size once it is known.
    if (s.built_buffer_size + sizeof(u32) > s.text_end)
        throw layout_error("built_required_buffer_size lies outside the code and read-only data");
    return s;
}

// Every file-backed section must lie inside the file's bytes, which end with
// the initialised data: a boot-protocol loader copies the file and nothing
// more, so anything past it would start as whatever memory held.
void place_image(std::vector<u8>& file, const elf_file& image, const image_symbols& sym) {
    for (const elf_section& s : image.sections()) {
        if (!(s.flags & SHF_ALLOC) || s.size == 0) continue;
        const u64 end = s.address + s.size;
        if (s.type == SHT_NOBITS) {
            // Such a section may start at or above bss_start, or end by data_end, where the file's
            // zeroed bytes stand in for it. With data_end 0x5100 and bss_start 0x6000, a section
            // of 0x10 bytes at 0x5100 throws.
            if (s.address < sym.bss_start && end > sym.data_end)
                throw layout_error("zero-initialised section " + s.name + " lies in the initialised data's page");
            continue;
        }
        if (end > sym.data_end || end < s.address)
            throw layout_error("section " + s.name + " holds initialised data past the end of the file's bytes");
        const auto bytes = image.contents(s);
        std::copy(bytes.begin(), bytes.end(),
                  file.begin() + static_cast<std::ptrdiff_t>(protected_image_file_offset + s.address));
    }
}

// Loaders enter the 64-bit handover at a fixed distance from the 32-bit one;
// the code there must be a jump that lands on efi_handover_64.
void check_handover_jump(std::span<const u8> prot, const image_symbols& sym) {
    const u64 at = sym.efi_handover_32 + efi_handover_64_distance;
    // Five bytes is the longer of the two jump forms, so this one test covers the reads for both.
    if (at + 5 > prot.size()) throw layout_error("no jump to efi_handover_64 behind efi_handover_32");
    u64 target;
    if (prot[at] == 0xE9) {
        // A displacement is signed and counts from the end of the instruction, which is five bytes
        // long for E9 and two for EB. Sign extension before the unsigned sum makes backward jumps
        // work: EB FE at 0x400 gives 0x402 - 2, or 0x400 again.
        target = at + 5 + static_cast<u64>(static_cast<i64>(static_cast<i32>(read_u32(prot, at + 1))));
    } else if (prot[at] == 0xEB) {
        target = at + 2 + static_cast<u64>(static_cast<i64>(static_cast<i8>(prot[at + 1])));
    } else {
        throw layout_error("the code at efi_handover_32 + 0x200 is not a jump");
    }
    if (target != sym.efi_handover_64)
        throw layout_error("the jump at efi_handover_32 + 0x200 does not reach efi_handover_64");
}

u64 measure_margin(std::span<const u8> frame) {
    // The frame must fill the whole span. A second frame or stray bytes before the trailer would
    // make the end of the span a false end of the frame, and required_buffer_size counts from that
    // end.
    const size_t frame_size = ZSTD_findFrameCompressedSize(frame.data(), frame.size());
    if (ZSTD_isError(frame_size) || frame_size != frame.size())
        throw layout_error("the payload is not exactly one zstd frame and its trailer");
    const size_t margin = ZSTD_decompressionMargin(frame.data(), frame.size());
    if (ZSTD_isError(margin)) throw layout_error("cannot measure the payload's decompression margin");
    return margin;
}

pe_image_headers make_pe_headers(const image_symbols& sym, u32 protected_file_bytes) {
    const u32 text_size = static_cast<u32>(sym.text_end);
    const u32 data_memory = static_cast<u32>(sym.memory_end - sym.text_end);
    // The sizes are cast without a check here, but SizeOfImage below throws when text_section_rva
    // + memory_end needs more than 32 bits.
    const u32 data_file = protected_file_bytes - text_size;

    pe_image_headers h{};
    std::memcpy(h.Signature, "PE\0\0", 4);
    h.FileHeader.Machine = coff_machine_x86_64;
    h.FileHeader.NumberOfSections = pe_section_count;
    h.FileHeader.NumberOfSymbols = 1;
    h.FileHeader.SizeOfOptionalHeader = sizeof(pe32plus_optional_header);
    h.FileHeader.Characteristics = coff_image_characteristics;

    pe32plus_optional_header& o = h.OptionalHeader;
    o.Magic = pe32plus_magic;
    o.MajorLinkerVersion = 2;
    o.MinorLinkerVersion = 20;
    o.SizeOfCode = text_size;
    o.SizeOfInitializedData = data_memory;
    o.AddressOfEntryPoint = checked_u32(text_section_rva + sym.efi_firmware_entry, "AddressOfEntryPoint");
    o.BaseOfCode = text_section_rva;
    o.ImageBase = 0;
    o.SectionAlignment = pe_section_alignment;
    o.FileAlignment = pe_file_alignment;
    o.MajorImageVersion = 3;
    o.MinorImageVersion = 0;
    o.SizeOfImage = checked_u32(text_section_rva + sym.memory_end, "SizeOfImage");
    o.SizeOfHeaders = pe_size_of_headers;
    o.Subsystem = pe_subsystem_efi_application;
    o.DllCharacteristics = pe_dll_nx_compatible;
    o.NumberOfRvaAndSizes = pe_directory_count;

    const auto section = [](const char* name, u32 rva, u32 vsize, u32 file_size, u32 flags) {
        pe_section_header s{};
        // strncpy pads a short name with zeros and adds no terminator to one that fills the field,
        // which is the form a PE section name takes.
        std::strncpy(s.Name, name, sizeof s.Name);
        s.VirtualSize = vsize;
        s.VirtualAddress = rva;
        s.SizeOfRawData = file_size;
        // Each section lies at the same offset in the file as in memory, so one number serves for
        // both.
        s.PointerToRawData = rva;
        s.Characteristics = flags;
        return s;
    };
    h.Sections[0] = section(".setup", setup_section_rva, setup_section_size, setup_section_size,
                            pe_setup_section_flags);
    h.Sections[1] = section(".compat", compat_section_rva, compat_section_size, compat_section_size,
                            pe_setup_section_flags);
    h.Sections[2] = section(".text", text_section_rva, text_size, text_size, pe_text_section_flags);
    // The size in memory reaches memory_end while the size in the file stops with the file's
    // bytes. Where memory is the larger, the PE loader supplies zeros for the rest.
    h.Sections[3] = section(".data", text_section_rva + text_size, data_memory, data_file,
                            pe_data_section_flags);
    return h;
}

}  // namespace

// The copy starts at size - image_memory_size within the buffer, and each bound is solved for
// size. Take image_memory_size 0x90'0000, payload_offset 0x1000, payload_bytes 0x80'0000 and a
// needed output of 0x200'0000: payload_end is 0x80'1000 and for_output is 0x20F'F000. The copy
// then starts at 0x17F'F000 and its payload ends at exactly 0x200'0000.
u32 required_buffer_size(const buffer_facts& f) {
    const u64 needed_output = output_buffer_size(f.unpacked_image_length, f.kernel_span_size);
    // Widened before the addition, as two 32-bit facts can add up to more than 32 bits.
    const u64 payload_end = static_cast<u64>(f.payload_offset) + f.payload_bytes;
    const u64 frame_end = payload_end - sizeof(u32);
    // D - A = size - image_memory_size, so each bound on where the copy's
    // payload lies relative to A becomes a bound on the size.
    const u64 for_output = minus_or_zero(needed_output + f.image_memory_size, payload_end);
    // Counts from the frame's end, because the trailer is no part of what zstd reads. In the
    // example above, an unpacked length of 0x1FF'0000 and a margin of 0x2'0000 give 0x210'F004,
    // which exceeds for_output and is rounded up to 0x211'0000.
    const u64 for_margin =
        minus_or_zero(f.unpacked_image_length + f.decompression_margin + f.image_memory_size, frame_end);
    // The copy moves upward from the run address, never below it.
    const u64 size = align_up(std::max({for_output, for_margin, static_cast<u64>(f.image_memory_size)}), page_size);
    return checked_u32(size, "required_buffer_size");
}

assembled_image assemble_image(const elf_file& setup, const elf_file& image, u64 kernel_span_size) {
    const image_symbols sym = read_symbols(image);

    // The file ends with one closing zero block after the initialised data,
    // so .data always has bytes in the file and the file ends on a sector.
    const u64 protected_file = align_up(sym.data_end - sym.text_end, pe_file_alignment) + pe_file_alignment + sym.text_end;
    // With a file alignment of 0x200, 0x1234 bytes of initialised data round up to 0x1400, and the
    // closing block makes 0x1600.
    const u32 protected_file_bytes = checked_u32(protected_file, "the protected-mode image");
    // The zero fill matters: gaps between sections and the closing block are not written again.
    std::vector<u8> file(protected_image_file_offset + static_cast<u64>(protected_file_bytes), 0);

    place_setup(file, setup);
    place_image(file, image, sym);
    // A view into file, not a copy. It stays valid because file is not resized after this point.
    const std::span<const u8> prot(file.data() + protected_image_file_offset, protected_file_bytes);
    check_handover_jump(prot, sym);

    // The header will point at this block, so its bytes must equal the record this tool was built
    // with; an image linked from a different one fails here.
    if (std::memcmp(prot.data() + sym.image_info, &image_info_contents, sizeof image_info_contents) != 0)
        throw layout_error("image_info does not hold the image-information block");

    const u64 version = setup.symbol("setup_version_text");
    if (version < setup_data_file_offset || version >= protected_image_file_offset)
        throw layout_error("setup_version_text is not in the real-mode part's data");
    const u64 signature = setup.symbol("image_end_signature");
    // Setup addresses are file offsets too, so this reads the assembled file and shows that
    // place_setup really put the signature there.
    if (signature + 4 > protected_image_file_offset || read_u32(file, signature) != image_end_signature_value)
        throw layout_error("image_end_signature is missing from the real-mode part");

    const std::span<const u8> payload = prot.subspan(sym.payload_start, sym.payload_end - sym.payload_start);
    const u32 payload_bytes = static_cast<u32>(payload.size());
    // The last four bytes hold the unpacked length. They follow the frame, so measure_margin gets
    // the payload without them.
    const u32 unpacked = read_u32(payload, payload_bytes - sizeof(u32));
    const u64 margin = measure_margin(payload.first(payload_bytes - sizeof(u32)));
    // The values are matched to buffer_facts by position. The first four share one type, so a swap
    // would still compile.
    const u32 buffer = required_buffer_size({static_cast<u32>(sym.memory_end), static_cast<u32>(sym.payload_start),
                                             payload_bytes, unpacked, kernel_span_size, margin});

    stub_header stub{};
    stub.mz_magic[0] = 'M';
    stub.mz_magic[1] = 'Z';
    stub.stub_marker = stub_marker_value;
    stub.pe_header_offset = pe_header_file_offset;
    put(file, 0, stub);
    put(file, pe_header_file_offset, make_pe_headers(sym, protected_file_bytes));
    std::fill(file.begin() + pe_headers_end, file.begin() + boot_protocol_header_offset, boot_sector_fill);

    image_header_layout layout{};
    // The division leaves no remainder: text_end is page-aligned, and the rest is whole
    // file-alignment blocks.
    layout.protected_part_paragraphs = protected_file_bytes / 16;
    layout.version_string_offset = static_cast<u16>(version - version_string_base);
    layout.compressed_payload_start = static_cast<u32>(sym.payload_start);
    layout.compressed_payload_size = payload_bytes;
    layout.required_buffer_size = buffer;
    // The entries use it where a loader's header holds less.
    put(file, protected_image_file_offset + sym.built_buffer_size, buffer);
    layout.efi_handover_entry_offset = static_cast<u32>(sym.efi_handover_32);
    layout.image_info_offset = static_cast<u32>(sym.image_info);
    put(file, boot_protocol_header_offset, image_boot_protocol_header(layout));

    const compat_entry_record compat{compat_record_kind_entry_point, sizeof(compat_entry_record), coff_machine_ia32,
                                     checked_u32(text_section_rva + sym.efi_compat_entry_32, "efi_compat_entry_32")};
    put(file, compat_section_rva, compat);
    // The end marker directly follows the single record, inside the range that place_setup refuses
    // to the setup's sections.
    file[compat_section_rva + sizeof compat] = compat_record_list_end;

    return {std::move(file), payload_bytes};
}

}  // namespace assembler
