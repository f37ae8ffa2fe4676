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

// The passes after the moves wait on memory: each field sits on a line of
// its own, tens of MiB away from where the moves left the caches. So the
// field this many entries further on is fetched while this one is patched.
constexpr uptr relocation_lookahead_bytes = 64 * 4;

uptr relocation_position(uptr base, u32 entry) {
    return base + static_cast<u64>(static_cast<i64>(static_cast<i32>(entry)));
}

// Adds the shift to one field of a list, 4 or 8 bytes wide.
void relocate_field(u8 *field, u64 width, u64 delta) {
    if (width == 4) {
        store_u32(field, load_u32(field) + static_cast<u32>(delta));
    } else {
        store_u64(field, load_u64(field) + delta);
    }
}

// Each list is read from its end backwards up to its 0 word; returns the
// word in front of that 0, where the next list ends.
const u8 *apply_relocation_list(u8 *output, const u8 *word, u64 width, u64 delta, u64 span,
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
        relocate_field(reinterpret_cast<u8 *>(position), width, delta);
        word -= 4;
    }
    return word - 4;
}

// Applying the relocations right behind the segment moves, a chunk at a
// time while the moved bytes are still in the caches, spares the pass of its
// own over the whole kernel. It is taken only where it gives exactly the
// bytes of moving everything first and relocating after, as a linked
// kernel's payload allows: every field in bounds, no two fields overlapping (so that
// the order of the additions does not matter), every field inside the
// destination of a segment that moves downwards and that no later segment
// reads or writes, and the table out of every segment's way. Anything else
// takes the two passes after the moves.
constexpr u64 relocation_chunk_bytes = 0x1'0000;
constexpr u16 relocation_fusable_segments_max = 16;

struct relocation_list {
    const u8 *first;  // the list's words in table order: ascending positions
    u64 count;
    u64 width;
    uptr base;

    uptr position(u64 k) const { return relocation_position(base, load_u32(first + 4 * k)); }
    // The first entry at or above address. Asked a few times a boot: one
    // copy of it is enough.
    [[gnu::noinline]] u64 lower_bound(uptr address) const {
        u64 low = 0, high = count;
        while (low < high) {
            const u64 middle = low + (high - low) / 2;
            if (position(middle) < address) {
                low = middle + 1;
            } else {
                high = middle;
            }
        }
        return low;
    }
    // The entries whose fields lie wholly inside [start, start + size).
    u64 count_inside(uptr start, u64 size) const {
        return size < width ? 0 : lower_bound(start + size - width + 1) - lower_bound(start);
    }
};

struct address_range {
    uptr start;
    u64 size;
    bool wraps() const { return start + size < start; }
    bool meets(const address_range &other) const {
        return size != 0 && other.size != 0 && start < other.start + other.size && other.start < start + size;
    }
};

struct fused_relocation_plan {
    relocation_list list32, list64;
    u64 delta;
    bool fusable[relocation_fusable_segments_max];
};

address_range destination_of(u8 *output, const elf64_program_header &ph) {
    return {reinterpret_cast<uptr>(output) + (ph.p_paddr - link_physical_base), ph.p_filesz};
}
address_range source_of(u8 *output, const elf64_program_header &ph) {
    return {reinterpret_cast<uptr>(output) + ph.p_offset, ph.p_filesz};
}

// Reads the list ending at word backwards as the relocation pass would and
// checks its positions: in bounds, ascending, no field reaching the next.
// Returns the 0 word in front of it, or null when the list does not qualify.
const u8 *check_relocation_list(relocation_list *list, const u8 *word, const u8 *output, uptr highest) {
    const uptr lowest = reinterpret_cast<uptr>(output);
    uptr above = highest + list->width;  // where the field above begins
    u64 count = 0;
    for (;; ++count) {
        const u32 entry = load_u32(word);
        if (entry == 0) break;
        const uptr position = relocation_position(list->base, entry);
        if (position < lowest || position > highest || position > above || above - position < list->width) {
            return nullptr;
        }
        above = position;
        // The relocation pass would walk on below the output.
        if (word - output < 4) return nullptr;
        word -= 4;
    }
    list->first = word + 4;
    list->count = count;
    return word;
}

// No field of one list may overlap one of the other: one walk over both.
bool lists_apart(const relocation_list &a, const relocation_list &b) {
    u64 i = 0, j = 0;
    while (i < a.count && j < b.count) {
        const uptr p = a.position(i), q = b.position(j);
        if (p < q) {
            if (q - p < a.width) return false;
            ++i;
        } else {
            if (p - q < b.width) return false;
            ++j;
        }
    }
    return true;
}

bool plan_fused_relocation(fused_relocation_plan *plan, u8 *output, u32 image_length, u64 span, u64 delta,
                           const elf64_program_header *phdrs, u16 phnum) {
    if (phnum > relocation_fusable_segments_max) return false;
    const uptr base = reinterpret_cast<uptr>(output) + relocation_position_bias;
    const uptr highest = reinterpret_cast<uptr>(output) + span;
    plan->delta = delta;
    plan->list32 = {nullptr, 0, 4, base};
    plan->list64 = {nullptr, 0, 8, base};
    const u8 *separator = check_relocation_list(&plan->list32, output + image_length - 4, output, highest);
    if (separator == nullptr || separator - output < 4) return false;
    const u8 *table_start = check_relocation_list(&plan->list64, separator - 4, output, highest);
    if (table_start == nullptr || !lists_apart(plan->list32, plan->list64)) return false;
    const address_range table{reinterpret_cast<uptr>(table_start),
                              static_cast<u64>(output + image_length - table_start)};

    u64 covered = 0;
    for (u16 i = 0; i < phnum; ++i) {
        plan->fusable[i] = false;
        if (phdrs[i].p_type != PT_LOAD) continue;
        if ((phdrs[i].p_align & segment_alignment_mask) != 0) return false;
        const address_range to = destination_of(output, phdrs[i]);
        const address_range from = source_of(output, phdrs[i]);
        if (to.wraps() || from.wraps() || to.meets(table)) return false;
        bool fusable = to.start <= from.start;
        for (u16 j = i + 1; j < phnum && fusable; ++j) {
            if (phdrs[j].p_type != PT_LOAD) continue;
            fusable = !to.meets(destination_of(output, phdrs[j])) && !to.meets(source_of(output, phdrs[j]));
        }
        if (fusable) {
            plan->fusable[i] = true;
            covered += plan->list32.count_inside(to.start, to.size) + plan->list64.count_inside(to.start, to.size);
        }
    }
    // Fusable destinations are apart, so this counts every field at most once.
    return covered == plan->list32.count + plan->list64.count;
}

void relocate_below(const relocation_list &list, u64 *next, uptr frontier, u64 delta) {
    for (; *next < list.count; ++*next) {
        const uptr position = list.position(*next);
        if (position > frontier || frontier - position < list.width) return;
        relocate_field(reinterpret_cast<u8 *>(position), list.width, delta);
    }
}

// A downward move in chunks, each followed by the relocations of the fields
// it completed.
void move_and_relocate(const fused_relocation_plan &plan, u8 *dst, const u8 *src, u64 size) {
    const uptr start = reinterpret_cast<uptr>(dst);
    u64 next32 = plan.list32.lower_bound(start), next64 = plan.list64.lower_bound(start);
    for (u64 done = 0; done < size;) {
        const u64 step = size - done < relocation_chunk_bytes ? size - done : relocation_chunk_bytes;
        runtime::memmove(dst + done, src + done, step);
        done += step;
        relocate_below(plan.list32, &next32, start + done, plan.delta);
        relocate_below(plan.list64, &next64, start + done, plan.delta);
    }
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

    // Without a shift no relocation word is read at all.
    const u64 delta = virtual_base - link_physical_base;
    const u64 span = carried_relocatable_span();
    fused_relocation_plan plan;
    const bool fused = delta != 0 && plan_fused_relocation(&plan, output, image_length, span, delta, phdrs, phnum);

    for (u16 i = 0; i < phnum; ++i) {
        const elf64_program_header ph = phdrs[i];
        if (ph.p_type != PT_LOAD) {
            continue;
        }
        if ((ph.p_align & segment_alignment_mask) != 0) {
            fatal_error("Alignment of LOAD segment isn't multiple of 2MB");
        }
        // Destinations normally lie below their sources and may overlap them.
        u8 *dst = output + (ph.p_paddr - link_physical_base);
        if (fused && plan.fusable[i]) {
            move_and_relocate(plan, dst, output + ph.p_offset, ph.p_filesz);
        } else {
            runtime::memmove(dst, output + ph.p_offset, ph.p_filesz);
        }
    }
    release_heap_block();

    const u64 entry_offset = elf.e_entry - link_physical_base;
    if (delta == 0 || fused) {
        return entry_offset;
    }

    // The table's last word lies beyond every segment's destination, so the
    // moves above left the whole table intact.
    const u8 *word = output + image_length - 4;
    word = apply_relocation_list(output, word, 4, delta, span, "32-bit relocation outside of kernel!\n");
    apply_relocation_list(output, word, 8, delta, span, "64-bit relocation outside of kernel!\n");
    return entry_offset;
}
