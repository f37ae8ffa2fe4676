#include "extract/unpack.hpp"

#ifndef ZSTD_STATIC_LINKING_ONLY
#define ZSTD_STATIC_LINKING_ONLY
#endif
#include <zstd.h>

#include "arch/cpu.hpp"
#include "extract/cpu_flags.hpp"
#include "extract/heap.hpp"
#include "extract/memory.hpp"
#include "extract/messages.hpp"
#include "image/payload.hpp"

#if ORVAN_HOST
host_kernel_payload host_payload;

namespace {
const u8 *carried_payload_address() { return host_payload.compressed_payload; }
u32 carried_compressed_payload_bytes() { return host_payload.compressed_payload_bytes; }
u32 carried_unpacked_image_length() { return host_payload.unpacked_image_length; }
u64 carried_relocatable_span() { return host_payload.relocatable_span; }
}  // namespace
#else
#include "payload_constants.hpp"
// Placed by the image layout right behind the boot entries.
extern "C" const u8 compressed_payload[];
namespace {
const u8 *carried_payload_address() { return compressed_payload; }
constexpr u32 carried_compressed_payload_bytes() { return compressed_payload_bytes; }
constexpr u32 carried_unpacked_image_length() { return unpacked_image_length; }
constexpr u64 carried_relocatable_span() { return relocatable_span; }
}  // namespace
#endif

namespace {

constexpr usize dctx_workspace_size = 96'984;
constexpr u64 unpack_failed = ~u64{0};

// Relocation words and the fields they name have no alignment of their own.
u32 load_u32(const u8 *p) {
    u32 v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}
u64 load_u64(const u8 *p) {
    u64 v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}
void store_u32(u8 *p, u32 v) { __builtin_memcpy(p, &v, sizeof v); }
void store_u64(u8 *p, u64 v) { __builtin_memcpy(p, &v, sizeof v); }

// The unpacker owns its allocations for the length of one call and gives
// them back the way heap_release would, without a call.
void release_heap_block() {
    heap_live_count -= 1;
    if (heap_live_count == 0) {
        heap_cursor = heap_start;
    }
}

void decompression_failed(const char *message, error_reporter report) {
    report(message);
    release_heap_block();
}

// The pass waits on memory: each field sits on a line of its own, tens of
// MiB away from where the segment moves left the caches. So the field this
// many entries further on is fetched while this one is patched.
constexpr uptr relocation_lookahead_bytes = 32 * 4;

uptr relocation_position(uptr base, u32 entry) {
    return base + static_cast<u64>(static_cast<i64>(static_cast<i32>(entry)));
}

// Each list is read from its end backwards up to its 0 word; returns the
// word in front of that 0, where the next list ends.
template <typename Field>
const u8 *apply_relocation_list(u8 *output, const u8 *word, u64 delta, u64 span,
                                const char *outside_message) {
    const uptr lowest = reinterpret_cast<uptr>(output);
    const uptr highest = lowest + span;
    const uptr base = lowest + relocation_position_bias;
    for (u32 entry = load_u32(word); entry != 0; entry = load_u32(word)) {
        // The look-ahead word may lie beyond the list's end, never below
        // the output.
        if (reinterpret_cast<uptr>(word) - lowest >= relocation_lookahead_bytes) {
            const u32 later = load_u32(word - relocation_lookahead_bytes);
            arch::prefetcht0(reinterpret_cast<const void *>(relocation_position(base, later)));
        }
        const uptr position = relocation_position(base, entry);
        if (position < lowest || position > highest) {
            fatal_error(outside_message);
        }
        u8 *field = reinterpret_cast<u8 *>(position);
        if constexpr (sizeof(Field) == 4) {
            store_u32(field, load_u32(field) + static_cast<u32>(delta));
        } else {
            store_u64(field, load_u64(field) + delta);
        }
        word -= 4;
    }
    return word - 4;
}

}  // namespace

int report_zstd_error(usize result, error_reporter report) {
    const u32 code = static_cast<u32>(0 - result);
    const char *message;
    switch (code) {
    case ZSTD_error_memory_allocation:
        message = "ZSTD decompressor ran out of memory";
        break;
    case ZSTD_error_prefix_unknown:
        message = "Input is not in the ZSTD format (wrong magic bytes)";
        break;
    case ZSTD_error_corruption_detected:
    case ZSTD_error_checksum_wrong:
    case ZSTD_error_dstSize_tooSmall:
        message = "ZSTD-compressed data is corrupt";
        break;
    default:
        message = "ZSTD-compressed data is probably corrupt";
        break;
    }
    report(message);
    return -1;
}

u64 unpack_kernel_image(u8 *output, u64 virtual_base, error_reporter report) {
    const u8 *payload = carried_payload_address();
    const u32 image_length = carried_unpacked_image_length();

    // The block routines use the processor's fast string instructions only
    // once its flags are known; nearly all of a boot's copying and filling
    // happens below, in zstd and in the segment moves.
    cpu_flags_read_once();

    // On the EFI path nobody has set the heap up before us.
    if (heap_start == 0) {
        heap_start = reinterpret_cast<u64>(decompressor_heap);
        heap_limit = heap_start + sizeof decompressor_heap;
    }

    void *workspace = heap_alloc(dctx_workspace_size);
    if (workspace == nullptr) {
        report("Out of memory while allocating zstd_dctx");
        return unpack_failed;
    }
    ZSTD_DCtx *dctx = ZSTD_initStaticDCtx(workspace, dctx_workspace_size);
    if (dctx == nullptr) {
        decompression_failed("Out of memory while allocating zstd_dctx", report);
        return unpack_failed;
    }
    const usize frame_length = ZSTD_findFrameCompressedSize(payload, carried_compressed_payload_bytes());
    if (ZSTD_isError(frame_length)) {
        report_zstd_error(frame_length, report);
        release_heap_block();
        return unpack_failed;
    }
    const usize written = ZSTD_decompressDCtx(dctx, output, image_length, payload, frame_length);
    if (ZSTD_isError(written)) {
        report_zstd_error(written, report);
        release_heap_block();
        return unpack_failed;
    }
    // A short frame would leave the relocation table to be read from bytes
    // that were never written.
    if (written != image_length) {
        decompression_failed("ZSTD-compressed data is corrupt", report);
        return unpack_failed;
    }
    release_heap_block();

    // The first segment's move overwrites the headers in the output.
    elf64_header elf;
    __builtin_memcpy(&elf, output, sizeof elf);
    if (load_u32(elf.e_ident) != elf_magic) {
        fatal_error("Kernel is not a valid ELF file");
    }
    const u16 phnum = elf.e_phnum;
    const i32 phdrs_size = phnum * static_cast<i32>(sizeof(elf64_program_header));
    auto *phdrs = static_cast<elf64_program_header *>(heap_alloc(phdrs_size));
    if (phdrs == nullptr) {
        fatal_error("Failed to allocate space for phdrs");
    }
    runtime::memcpy(phdrs, output + elf.e_phoff, static_cast<u64>(phdrs_size));

    for (u16 i = 0; i < phnum; ++i) {
        const elf64_program_header ph = phdrs[i];
        if (ph.p_type != PT_LOAD) {
            continue;
        }
        if ((ph.p_align & segment_alignment_mask) != 0) {
            fatal_error("Alignment of LOAD segment isn't multiple of 2MB");
        }
        // Destinations normally lie below their sources and may overlap them.
        runtime::memmove(output + (ph.p_paddr - link_physical_base), output + ph.p_offset, ph.p_filesz);
    }
    release_heap_block();

    const u64 entry_offset = elf.e_entry - link_physical_base;
    const u64 delta = virtual_base - link_physical_base;
    if (delta == 0) {
        return entry_offset;
    }

    // The table's last word lies beyond every segment's destination, so the
    // moves above left the whole table intact.
    const u64 span = carried_relocatable_span();
    const u8 *word = output + image_length - 4;
    word = apply_relocation_list<u32>(output, word, delta, span, "32-bit relocation outside of kernel!\n");
    apply_relocation_list<u64>(output, word, delta, span, "64-bit relocation outside of kernel!\n");
    return entry_offset;
}
