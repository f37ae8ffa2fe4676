/*
 * Turns the bytes of an image file into an image_facts record, working from the outer headers
 * inward to the compressed ELF image. read_image checks the size and the magics first, and later
 * steps index the file directly on the strength of those checks. The payload then passes through
 * three stages: walk_frame steps over the zstd frame without decoding it, the zstd library unpacks
 * it, and read_unpacked reads the ELF and its relocation lists. Damage to the outer structure
 * throws inspect_error and ends the read, while damage inside the payload is kept as a problem
 * text beside the facts gathered so far.
 */
#include "tools/inspector.hpp"

#include <zstd.h>

#include <cinttypes>
#include <cstring>

#include "image/image_layout.hpp"
#include "tools/elf_reader.hpp"
#include "tools/payload_builder.hpp"
#include "tools/text_format.hpp"

namespace inspector {
namespace {

// Reads a record at `offset`, or fails with `what` when it does not fit.
template <typename T>
T read_at(std::span<const u8> bytes, u64 offset, const char* what) {
    // The offset is compared first so that the subtraction cannot wrap. Testing offset + sizeof(T)
    // instead could overflow for an offset near the top of u64 and let it through.
    if (offset > bytes.size() || bytes.size() - offset < sizeof(T))
        throw inspect_error(format("%s at offset 0x%" PRIx64 " lies outside the file (0x%zx bytes)", what, offset,
                                   bytes.size()));
    T value;
    // Copying the bytes avoids forming a T pointer into the file, where the record may sit at an
    // address unsuitable for T.
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

// Does no bounds check of its own, so callers make sure that width bytes exist at the offset. A
// width of 0 gives 0, and 8 is the widest that fits the result.
u64 little_endian(std::span<const u8> bytes, u64 offset, unsigned width) {
    u64 v = 0;
    for (unsigned i = 0; i < width; ++i) v |= static_cast<u64>(bytes[offset + i]) << (8 * i);
    return v;
}

compat_list read_compat(std::span<const u8> file) {
    compat_list list;
    u64 at = compat_section_rva;
    const u64 end = compat_section_rva + compat_section_size;
    while (at < end) {
        if (file[at] == compat_record_list_end) {
            list.terminated = true;
            break;
        }
        if (end - at < 2) break;
        compat_entry_record r{};
        r.record_kind = file[at];
        r.record_size = file[at + 1];
        // The full record is copied when its declared size covers the struct and the section still
        // has room for it. Otherwise just the kind and size are kept and the other fields stay
        // zero, so the report can still show the broken record.
        if (r.record_size >= sizeof r && end - at >= sizeof r) std::memcpy(&r, file.data() + at, sizeof r);
        list.records.push_back(r);
        // A record shorter than its own kind and size bytes cannot be
        // stepped over; the list is broken there.
        if (r.record_size < 2) break;
        // A size that leads past the section ends the loop with terminated still false.
        at += r.record_size;
    }
    return list;
}

frame_facts walk_frame(std::span<const u8> f) {
    frame_facts facts;
    if (f.size() < 5) {
        facts.problem = "the frame is shorter than a frame header";
        return facts;
    }
    facts.magic = static_cast<u32>(little_endian(f, 0, 4));
    if (facts.magic != zstd_frame_magic) {
        facts.problem = "no zstd frame magic";
        return facts;
    }
    facts.descriptor = f[4];
    const unsigned content_size_flag = facts.descriptor >> 6;
    const bool single_segment = facts.descriptor & 0x20;
    const bool checksum = facts.descriptor & 0x04;
    static constexpr unsigned dictionary_bytes[4] = {0, 1, 2, 4};
    static constexpr unsigned content_size_bytes[4] = {0, 2, 4, 8};
    // Size flag 0 means no content size field, except in a single-segment frame, where it means
    // one byte. Descriptor 0x04 has flag 0, no single segment and no dictionary, so its header is
    // 4 magic bytes, the descriptor and the window byte: 6 in all.
    const unsigned fcs_bytes = content_size_flag == 0 ? (single_segment ? 1 : 0) : content_size_bytes[content_size_flag];
    u64 at = 5;
    if (!single_segment) {
        facts.window_descriptor = f.size() > at ? f[at] : 0;
        ++at;
        // The upper five bits are an exponent and the lower three add eighths. 0x88 gives 1 << 27,
        // or 128 MiB, and 0x89 adds one eighth for 144 MiB.
        const u64 base = u64{1} << (10 + (facts.window_descriptor >> 3));
        facts.window_size = base + base / 8 * (facts.window_descriptor & 7);
    }
    at += dictionary_bytes[facts.descriptor & 3];
    if (at + fcs_bytes > f.size()) {
        facts.problem = "the frame header runs past the payload";
        return facts;
    }
    // A single-segment frame has no window byte, and its window is the content size. The two-byte
    // form stores that size minus 256.
    if (single_segment) facts.window_size = little_endian(f, at, fcs_bytes) + (fcs_bytes == 2 ? 256 : 0);
    at += fcs_bytes;
    facts.header_bytes = static_cast<u32>(at);

    for (;;) {
        // From here on `at` never passes f.size(), because each step is checked before it is
        // taken; that keeps these subtractions from wrapping.
        if (f.size() - at < 3) {
            facts.problem = "a block header runs past the payload";
            return facts;
        }
        const u32 h = static_cast<u32>(little_endian(f, at, 3));
        at += 3;
        // Bit 0 marks the last block, bits 1 and 2 hold the type and the rest is the size. The
        // bytes 25 00 00 give a last, compressed block of 4 bytes.
        const unsigned type = (h >> 1) & 3;
        const u64 size = h >> 3;
        if (type == 3) {
            facts.problem = "a block has the reserved type";
            return facts;
        }
        // An RLE block stores one byte, and its size field counts the repeated output instead.
        const u64 stored = type == 1 ? 1 : size;
        if (f.size() - at < stored) {
            facts.problem = "a block runs past the payload";
            return facts;
        }
        at += stored;
        (type == 0 ? facts.raw_blocks : type == 1 ? facts.rle_blocks : facts.compressed_blocks)++;
        if (size > facts.largest_block) facts.largest_block = size;
        if (h & 1) break;
    }
    if (checksum) {
        if (f.size() - at < 4) {
            facts.problem = "the content checksum runs past the payload";
            return facts;
        }
        at += 4;
    }
    facts.frame_bytes = at;
    return facts;
}

relocation_range describe_list(const std::vector<u32>& entries) {
    relocation_range r;
    r.count = entries.size();
    for (usize i = 0; i < entries.size(); ++i) {
        const u64 offset = relocation_offset(entries[i]);
        if (i == 0 || offset < r.lowest) r.lowest = offset;
        if (i == 0 || offset > r.highest) r.highest = offset;
        // Raw entries are compared, not offsets, and an equal neighbour also clears the flag, so
        // duplicates count as out of order.
        if (i > 0 && entries[i] <= entries[i - 1]) r.ascending = false;
    }
    return r;
}

unpacked_facts read_unpacked(std::span<const u8> u) {
    unpacked_facts facts;
    try {
        const elf::file f(u);
        if (!f.has_magic()) {
            facts.problem = "the unpacked image is not an ELF file";
            return facts;
        }
        const elf64_header& eh = f.header();
        // Header fields are copied before the tables are read, so they survive in the facts when a
        // table throws.
        facts.elf_class = eh.e_ident[4];
        facts.elf_data = eh.e_ident[5];
        facts.e_type = eh.e_type;
        facts.e_machine = eh.e_machine;
        facts.e_entry = eh.e_entry;
        facts.e_phoff = eh.e_phoff;
        facts.e_phnum = eh.e_phnum;
        facts.e_shoff = eh.e_shoff;
        facts.e_shnum = eh.e_shnum;
        facts.program_headers = f.program_headers();
        // Read for their bounds: the relocation table starts where they end.
        (void)f.section_headers();
        facts.table_offset = relocation_table_offset(eh);
        const payload::relocation_lists lists = payload::parse_relocation_table(u.subspan(facts.table_offset));
        facts.list64 = describe_list(lists.list64);
        facts.list32 = describe_list(lists.list32);
    } catch (const elf::error& e) {
        facts.problem = e.what();
    } catch (const payload::refusal& e) {
        facts.problem = e.what();
    }
    return facts;
}

payload_facts read_payload(std::span<const u8> file, const boot_protocol_header& h, u64 unpack_limit) {
    payload_facts p;
    p.offset = h.compressed_payload_start;
    p.bytes = h.compressed_payload_size;
    const u64 start = protected_image_file_offset + u64{p.offset};
    if (start > file.size() || file.size() - start < p.bytes)
        throw inspect_error(format("compressed_payload_start 0x%x and compressed_payload_size 0x%x point outside "
                                   "the file (0x%zx bytes)",
                                   p.offset, p.bytes, file.size()));
    if (p.bytes < sizeof(unpacked_size_trailer))
        throw inspect_error(format("compressed_payload_size 0x%x leaves no room for the size trailer", p.bytes));
    const std::span<const u8> frame = file.subspan(start, p.bytes - sizeof(unpacked_size_trailer));
    p.trailer = static_cast<u32>(little_endian(file, start + frame.size(), 4));
    p.frame = walk_frame(frame);
    if (!p.frame.problem.empty()) {
        // Either unpack_problem is set, or both unpacked_bytes and unpacked are. The report
        // dereferences the two optionals on that basis.
        p.unpack_problem = p.frame.problem;
        return p;
    }
    const size_t margin = ZSTD_decompressionMargin(frame.data(), frame.size());
    if (!ZSTD_isError(margin)) p.margin = margin;

    if (p.trailer > unpack_limit) {
        p.unpack_problem = format("the trailer's unpacked size 0x%x is above the inspector's limit 0x%" PRIx64,
                                  p.trailer, unpack_limit);
        return p;
    }
    // The trailer sizes the buffer, which is why the limit is tested first. A frame that unpacks
    // to more fails here; one that unpacks to less succeeds, and resize then trims the unused
    // tail.
    std::vector<u8> unpacked(p.trailer);
    const size_t n = ZSTD_decompress(unpacked.data(), unpacked.size(), frame.data(), frame.size());
    if (ZSTD_isError(n)) {
        p.unpack_problem = format("the frame does not decompress into the trailer's size: %s", ZSTD_getErrorName(n));
        return p;
    }
    unpacked.resize(n);
    p.unpacked_bytes = n;
    p.unpacked = read_unpacked(unpacked);
    return p;
}

}  // namespace

image_facts read_image(std::span<const u8> file, u64 unpack_limit) {
    image_facts image;
    image.file_size = file.size();
    if (file.size() < boot_protocol_header_file_end)
        throw inspect_error(format("truncated file: 0x%zx bytes, the headers alone take 0x%x", file.size(),
                                   boot_protocol_header_file_end));
    image.stub = read_at<stub_header>(file, 0, "the stub header");
    if (image.stub.mz_magic[0] != 'M' || image.stub.mz_magic[1] != 'Z')
        throw inspect_error("wrong magic: the file does not start with \"MZ\"");
    image.pe = read_at<pe_image_headers>(file, image.stub.pe_header_offset, "the PE header");
    if (std::memcmp(image.pe.Signature, "PE\0\0", 4) != 0)
        throw inspect_error(format("wrong magic: no PE signature at offset 0x%x", image.stub.pe_header_offset));
    image.header = read_at<boot_protocol_header>(file, boot_protocol_header_offset, "the boot-protocol header");
    if (image.header.header_signature != header_magic)
        throw inspect_error("wrong magic: no \"HdrS\" in the boot-protocol header");
    // This has to come before read_compat, which indexes the file without a check.
    if (file.size() < protected_image_file_offset)
        throw inspect_error(format("truncated file: 0x%zx bytes, the real-mode part alone takes 0x%x", file.size(),
                                   protected_image_file_offset));
    image.compat = read_compat(file);
    image.info = read_at<image_info_block>(file, protected_image_file_offset + u64{image.header.image_info_offset},
                                           "image_info_offset: the image-information block");
    image.payload = read_payload(file, image.header, unpack_limit);
    return image;
}

}  // namespace inspector
