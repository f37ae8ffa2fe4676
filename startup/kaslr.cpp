/*
 * Draws a random physical address and a random virtual base for the kernel. It first records the
 * areas to avoid and the limits set on the command line, then has the choice tables built, walks
 * the EFI map or the e820 table, and turns free stretches into runs of slots. One random value
 * then picks a slot across all stored runs. The steps share the globals below, so their order
 * matters: the avoided areas and the memory end must be final before the tables are built, and the
 * tables must stay until the walk is over.
 */
#include "startup/kaslr.hpp"

#include "efi/efi_types.hpp"
#include "efi/options.hpp"
#include "extract/cmdline.hpp"
#include "extract/heap.hpp"
#include "extract/memory.hpp"
#include "extract/messages.hpp"
#include "extract/options.hpp"
#include "extract/random.hpp"
#include "extract/string.hpp"
#include "image/boot_block.hpp"
#include "image/image_layout.hpp"
#include "startup/boot_memory.hpp"
#include "startup/efi_tables.hpp"
#include "startup/kaslr_pieces.hpp"
#include "startup/paging_levels.hpp"

avoid_area avoid_area_list[avoid_area_slots];
slot_run slot_runs[slot_run_slots];
u32 slot_run_count;
// Sum of the slot counts of the stored runs alone, so a draw modulo this total always lands in a
// stored run.
u64 slot_total;
// Exclusive upper bound for placement. It starts at the limit of the paging mode and then only
// falls, through mem= and memmap= words.
u64 usable_memory_end;
u32 memmap_area_count;
u8 memmap_overflow;
u8 hugepage_size_is_1g;
// Number of 1 GiB pages still to be kept out of the runs; slot_run_store spends it stretch by
// stretch, in walk order.
u64 hugepage_budget;
u32 immovable_range_count;

namespace {

// Physical placement never starts above this, whatever A is.
constexpr u64 minimum_ceiling = 0x2000'0000;
constexpr u64 virtual_window_base = 0x100'0000;
// The kernel image must end within 1 GiB of the mapping's start.
constexpr u64 virtual_window_end = 0x3F00'0000;
constexpr u64 memory_end_4level = u64{1} << 46;
constexpr u64 memory_end_5level = u64{1} << 52;
constexpr u32 efi_conventional_types = 7;
// Clearing this bit folds type 15, unaccepted memory, onto type 7, conventional memory: 15 & ~8 =
// 7. No other type ends up as 7.
constexpr u32 efi_unaccepted_type_bit = 8;

enum avoid_slot : u32 { avoid_input = 0, avoid_initrd = 1, avoid_cmdline = 2, avoid_boot_block = 3 };

constexpr u64 align_down_to(u64 value, u64 granule) { return value / granule * granule; }
// The addition would wrap within one granule of 2^64, so callers pass only values already bounded
// by the end of usable memory or by the minimum ceiling.
constexpr u64 align_up_to(u64 value, u64 granule) { return align_down_to(value + granule - 1, granule); }

boot_parameter_block *current_block() { return boot_block_at(active_boot_block); }

void store_run(u64 start, u64 slots) {
    if (slot_run_count == slot_run_slots) {
        return;
    }
    slot_runs[slot_run_count++] = {start, slots};
    slot_total += slots;
}

// Requires size >= image_size, or the subtraction wraps; callers check this first. For example, 16
// MiB of room and a 10 MiB image leave 6 MiB of play, which gives 6 / 2 + 1 = 4 slots, at offsets
// 0, 2, 4 and 6 MiB.
u64 slots_in(u64 size, u64 image_size) { return (size - image_size) / kaslr_slot_alignment + 1; }

void lower_memory_end(u64 size) {
    if (size != 0 && size < usable_memory_end) {
        usable_memory_end = size;
    }
}

// The items of one "memmap=" value, separated by ','.
void parse_memmap_items(char *items) {
    // An item with '#', '$' or '!' reserves a range, one with '@' changes nothing, and a bare size
    // caps usable memory. So 64M$256M stores start 0x10000000 and size 0x4000000. An exactmap or
    // an item without a number ends the value, but what earlier items did stays in force.
    for (char *item = items;;) {
        if (string_compare_n(item, "exactmap", 8) == 0) {
            return;
        }
        char *end = item;
        const u64 size = parse_size_suffixed(item, &end);
        if (end == item) {
            return;
        }
        switch (*end) {
        case '#':
        case '$':
        case '!': {
            const u64 start = parse_size_suffixed(end + 1, &end);
            if (start != 0) {
                // The index stays inside the list: scan_word calls in only while a slot is free,
                // and the loop checks again before each further item, so the last one written is 4
                // + 3 = 7.
                avoid_area_list[avoid_memmap_first + memmap_area_count++] = {start, size};
            } else {
                lower_memory_end(size);
            }
            break;
        }
        case '@':
            break;
        default:
            lower_memory_end(size);
            break;
        }
        char *comma = string_find_char(item, ',');
        if (comma == nullptr) {
            return;
        }
        // More areas than slots: no slot choice could honour all of them.
        if (memmap_area_count == memmap_area_slots) {
            memmap_overflow = 1;
            return;
        }
        item = comma + 1;
    }
}

// Order on the command line matters: a hugepages= count is taken only while the latest hugepagesz=
// was 1 GiB. A later different size stops further counts from being taken but keeps the budget
// already set.
void parse_hugepages_word(const char *name, const char *value) {
    if (string_compare(name, "hugepagesz") == 0) {
        char *end = nullptr;
        if (parse_size_suffixed(value, &end) == page_size_1g) {
            if (hugepage_size_is_1g) {
                report_warning("Repeatedly set hugeTLB page size of 1G!\n");
            }
            hugepage_size_is_1g = 1;
        } else {
            hugepage_size_is_1g = 0;
        }
    } else if (string_compare(name, "hugepages") == 0 && hugepage_size_is_1g) {
        hugepage_budget = parse_unsigned(value, nullptr, 0);
    }
}

// True when the scan must end here.
bool scan_word(const char *name, char *value) {
    if (value == nullptr) {
        // A bare "--" ends the scan; other words without a value are passed over.
        return string_compare(name, "--") == 0;
    }
    if (string_compare(name, "memmap") == 0) {
        // Once the slots are full, whatever this word reserves or limits
        // would go unhonoured: no physical choice rather than a wrong one.
        if (memmap_area_count < memmap_area_slots) {
            parse_memmap_items(value);
        } else {
            memmap_overflow = 1;
        }
    } else if (string_find(name, "hugepages") != nullptr) {
        parse_hugepages_word(name, value);
    } else if (string_compare(name, "mem") == 0 && string_compare(value, "nopentium") != 0) {
        char *end = nullptr;
        const u64 size = parse_size_suffixed(value, &end);
        // A size of 0 ends the whole scan, so words after it have no effect, while limits already
        // taken remain.
        if (size == 0) {
            return true;
        }
        if (size < usable_memory_end) {
            usable_memory_end = size;
        }
    }
    return false;
}

void scan_memory_options(u64 cmdline) {
    const u64 length = string_length_bounded(reinterpret_cast<const char *>(static_cast<uptr>(cmdline)),
                                             command_line_max_bytes);
    // The scan works on a heap copy with a terminator of its own, because the length is capped and
    // the source need not end there.
    auto *tmp_cmdline = static_cast<char *>(heap_alloc(static_cast<i32>(length + 1)));
    if (tmp_cmdline == nullptr) {
        fatal_error("Failed to allocate space for tmp_cmdline");
    }
    runtime::memcpy(tmp_cmdline, reinterpret_cast<const void *>(static_cast<uptr>(cmdline)), length);
    tmp_cmdline[length] = 0;

    for (char *args = skip_whitespace(tmp_cmdline); *args != 0;) {
        char *name = nullptr;
        char *value = nullptr;
        args = next_param_split(args, &name, &value);
        if (scan_word(name, value)) {
            break;
        }
    }
    heap_release(tmp_cmdline);
}

void fill_avoid_areas(u64 input, u64 output) {
    const boot_parameter_block &block = *current_block();
    const u32 buffer = buffer_size_in_use(block.boot_protocol_header.required_buffer_size);
    // One area covers everything from the input to the end of the buffer at the output address.
    // With input 0x3000000, output 0x1000000 and a buffer of 0x4000000, the size is 0x2000000 and
    // the area ends at 0x5000000. The output must still be the address passed in, not a chosen
    // one.
    avoid_area_list[avoid_input] = {input, output + buffer - input};
    avoid_area_list[avoid_initrd] = {initrd_address(block), initrd_size(block)};
    // The extra byte covers the terminator. Without a command line the slot stays zeroed, and an
    // area that ends at 0 blocks nothing.
    if (const u64 cmdline = boot_cmdline_address()) {
        avoid_area_list[avoid_cmdline] = {
            cmdline, string_length_bounded(reinterpret_cast<const char *>(static_cast<uptr>(cmdline)),
                                           command_line_max_bytes) + 1};
    }
    avoid_area_list[avoid_boot_block] = {active_boot_block, boot_block_bytes};
}

// Offers every region of the firmware memory map, in map order, until the
// run table is full.
void walk_efi_memory_map(const boot_parameter_block &block, u64 minimum, u64 image_size) {
    const efi_loader_info &info = block.efi_loader_info;
    const u32 stride = info.descriptor_size;
    // A stride of 0 describes no map that could be walked, and one shorter
    // than a descriptor no map whose last descriptor lies inside it.
    if (stride < sizeof(EFI_MEMORY_DESCRIPTOR)) {
        return;
    }
    const u64 map = memory_map_address(block);
    const u32 count = info.memory_map_bytes / stride;
    // Steps by the stride the map states, which may exceed the size of the structure; plain array
    // indexing would then misread the descriptors after the first.
    auto descriptor = [&](u32 i) { return boot_read<EFI_MEMORY_DESCRIPTOR>(map + u64{i} * stride); };

    // With mirrored memory the kernel goes only where the mirror is.
    bool mirror = false;
    // One mirrored descriptor of any type is enough to turn the restriction on, even if it is not
    // itself usable for placement.
    for (u32 i = 0; i < count && !mirror; ++i) {
        mirror = (descriptor(i).Attribute & EFI_MEMORY_MORE_RELIABLE) != 0;
    }
    for (u32 i = 0; i < count; ++i) {
        const EFI_MEMORY_DESCRIPTOR d = descriptor(i);
        if ((d.Type & ~efi_unaccepted_type_bit) != efi_conventional_types) {
            continue;
        }
        if (efi_soft_reserve_active() && (d.Attribute & EFI_MEMORY_SP)) {
            continue;
        }
        if (mirror && !(d.Attribute & EFI_MEMORY_MORE_RELIABLE)) {
            continue;
        }
        // True means the run table is full, so further regions could add nothing.
        if (memory_region_walk_immovable({d.PhysicalStart, d.NumberOfPages * EFI_PAGE_SIZE}, minimum, image_size)) {
            return;
        }
    }
}

void walk_e820_table(const boot_parameter_block &block, u64 minimum, u64 image_size) {
    const u32 count = e820_valid_count(block);
    for (u32 i = 0; i < count; ++i) {
        const e820_range_descriptor range = block.e820_ranges[i];
        if (!e820_is_usable(range)) {
            continue;
        }
        if (memory_region_walk_immovable({range.range_base, range.range_length}, minimum, image_size)) {
            return;
        }
    }
}

u64 choose_physical_address(u64 minimum, u64 needed_size) {
    const boot_parameter_block &block = *current_block();
    if (efi_loader_kind(&block) != efi_loader_none) {
        walk_efi_memory_map(block, minimum, needed_size);
    } else {
        walk_e820_table(block, minimum, needed_size);
    }
    // Zero tells the caller that there is no choice, and leaving here also keeps slot_address_for
    // from dividing by zero.
    if (slot_total == 0) {
        return 0;
    }
    return slot_address_for(kaslr_random_value("Physical"));
}

}  // namespace

u32 buffer_size_in_use(u32 loader_size) {
    return loader_size > built_required_buffer_size ? loader_size : built_required_buffer_size;
}

u64 slot_address_for(u64 random) {
    // Treats the runs as one long row of slots. With runs of 4 and 3 slots and a random value of
    // 12, 12 % 7 = 5 passes the first run and leaves 1, the second slot of the second run.
    u64 slot = random % slot_total;
    for (u32 i = 0; i < slot_run_count; ++i) {
        if (slot < slot_runs[i].slot_count) {
            return slot_runs[i].start + slot * kaslr_slot_alignment;
        }
        slot -= slot_runs[i].slot_count;
    }
    return 0;
}

u64 virtual_base_for(u64 random, u64 needed_size) {
    // The image size must not exceed the window end, or the subtraction wraps. For a 32 MiB image,
    // 0x3D000000 >> 21 = 488 gives 489 positions; the highest base is 0x3E000000 and the image
    // then ends exactly at 1 GiB.
    const u64 positions = ((virtual_window_end - needed_size) >> 21) + 1;
    return virtual_window_base + random % positions * kaslr_slot_alignment;
}

void slot_run_store(memory_region region, u64 image_size) {
    if (hugepage_budget == 0) {
        store_run(region.start, slots_in(region.size, image_size));
        return;
    }
    // Keep whole 1 GiB pages free for the huge pages the command line asks for.
    const u64 region_end = region.start + region.size;
    const u64 g1 = align_up_to(region.start, page_size_1g);
    u64 g2 = align_down_to(region_end, page_size_1g);
    // The stretch contains no whole 1 GiB page, so all of it is offered and the budget stays as it
    // is.
    if (g1 >= g2) {
        store_run(region.start, slots_in(region.size, image_size));
        return;
    }
    if (g1 >= region.start + image_size) {
        store_run(region.start, slots_in(g1 - region.start, image_size));
    }
    // Pages are reserved from g1 upwards, and only the room before g1 and from g2 on is offered.
    // For 0.5 to 4.5 GiB and a budget of 2, g1 is 1 GiB and g2 drops from 4 to 3 GiB, leaving 0.5
    // to 1 and 3 to 4.5 GiB.
    const u64 whole = (g2 - g1) / page_size_1g;
    if (hugepage_budget >= whole) {
        hugepage_budget -= whole;
    } else {
        g2 = g1 + hugepage_budget * page_size_1g;
        hugepage_budget = 0;
    }
    if (region_end >= g2 + image_size) {
        store_run(g2, slots_in(region_end - g2, image_size));
    }
}

void memory_region_process(u64 start, u64 size, u64 minimum, u64 image_size) {
    u64 s = start > minimum ? start : minimum;
    // An end that wraps lies below s: such a region gives nothing.
    const u64 region_end = start + size;
    const u64 end = region_end < usable_memory_end ? region_end : usable_memory_end;
    // Tested before rounding so that align_up_to cannot wrap, and again afterwards because
    // rounding can move s past the end.
    if (slot_run_count >= slot_run_slots || end < s) {
        return;
    }
    s = align_up_to(s, kaslr_slot_alignment);
    if (end < s || end - s < image_size) {
        return;
    }
    // The region's own walk past the avoided areas would stop at exactly
    // the free pieces that overlap it, cut to it.
    const piece_span span = pieces_overlapping(s, end);
    for (u32 i = 0; i < span.count; ++i) {
        // Pieces start on a slot and s was rounded to one, so the larger of the two is aligned as
        // well and every run start stays a valid kernel address.
        const u64 from = span.first[i].start > s ? span.first[i].start : s;
        const u64 to = span.first[i].end < end ? span.first[i].end : end;
        if (to >= from && to - from >= image_size) {
            slot_run_store({from, to - from}, image_size);
            if (slot_run_count >= slot_run_slots) {
                return;
            }
        }
    }
}

bool memory_region_walk_immovable(memory_region region, u64 minimum, u64 image_size) {
    // No listed ranges means no restriction, and the region is offered whole. Otherwise only its
    // overlap with each immovable range is offered.
    if (immovable_range_count == 0) {
        memory_region_process(region.start, region.size, minimum, image_size);
        return slot_run_count == slot_run_slots;
    }
    // A region whose end would pass 2^64 describes no memory either.
    u64 region_end = 0;
    if (__builtin_add_overflow(region.start, region.size, &region_end)) {
        return false;
    }
    const u64 lowest = region.start > minimum ? region.start : minimum;
    const u64 highest = region_end < usable_memory_end ? region_end : usable_memory_end;
    if (highest < lowest) {
        return false;
    }
    const u64 first = align_up_to(lowest, kaslr_slot_alignment);
    if (highest < first || highest - first < image_size) {
        return false;
    }
    // Only entries that hold the image inside one of the region's pieces
    // give runs; the others are passed over unasked, in table order.
    const u32 *orders = nullptr;
    const u32 found = entries_holding_image(first, highest, &orders);
    for (u32 i = 0; i < found; ++i) {
        const memory_region entry = immovable_ranges[orders[i]];
        const u64 entry_end = entry.start + entry.size;
        // The entry may reach beyond the region on either side, so it is cut to the region before
        // being offered.
        const u64 start = entry.start > region.start ? entry.start : region.start;
        const u64 end = entry_end < region_end ? entry_end : region_end;
        memory_region_process(start, end - start, minimum, image_size);
        if (slot_run_count == slot_run_slots) {
            return true;
        }
    }
    return false;
}

void kaslr_pick_load_addresses(u64 input, u64, u64 *output, u64 needed_size, u64 *virtual_base) {
    // Returns with both addresses as the caller set them, so the virtual base is not randomised
    // either.
    if (boot_cmdline_has_flag("nokaslr") > 0) {
        report_warning("KASLR disabled: 'nokaslr' on cmdline.");
        return;
    }
    current_block()->boot_protocol_header.load_control_flags |= randomised_placement;

    usable_memory_end = paging_5level_enabled ? memory_end_5level : memory_end_4level;
    fill_avoid_areas(input, *output);
    if (const u64 cmdline = boot_cmdline_address()) {
        scan_memory_options(cmdline);
    }
    immovable_range_count = collect_immovable_ranges();

    // An output address of 1 GiB lowers the minimum to 512 MiB, while one of 16 MiB is kept as the
    // minimum.
    const u64 lowest = *output < minimum_ceiling ? *output : minimum_ceiling;
    const u64 minimum = align_up_to(lowest, kaslr_slot_alignment);

    // A failure in any branch here costs only the physical choice: *output keeps its value and the
    // virtual base is still drawn at the end.
    if (usable_memory_end < minimum + needed_size || memmap_overflow) {
        report_warning("Physical KASLR disabled: no suitable memory region!");
    } else if (!build_choice_tables(minimum, needed_size)) {
        // More extension records than the boot heap can hold the tables
        // of: no slot could be shown to keep clear of them all.
        report_warning("Physical KASLR disabled: no suitable memory region!");
    } else {
        u64 chosen = choose_physical_address(minimum, needed_size);
        release_choice_tables();
        // Checks the whole image, not just its start, against the limits; a rejected address
        // becomes 0, the same value that stands for no slot found.
        if (chosen < minimum || chosen + needed_size > usable_memory_end) {
            report_warning("Invalid physical address chosen!\n");
            chosen = 0;
        }
        if (chosen == 0) {
            report_warning("Physical KASLR disabled: no suitable memory region!");
        } else if (chosen != *output) {
            *output = chosen;
        }
    }

    *virtual_base = virtual_base_for(kaslr_random_value("Virtual"), needed_size);
}
