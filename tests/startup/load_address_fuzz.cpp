// Arbitrary memory maps, initial RAM disks and memory options against the
// load-address choice: every run of slots it stores must lie in usable
// memory, below the limit and clear of every avoided area, and a chosen
// address must be one of those slots.
#include <cstdlib>
#include <cstring>

#include "extract/heap.hpp"
#include "image/boot_block.hpp"
#include "startup/kaslr.hpp"
#include "startup/paging_levels.hpp"
#include "tests/fakes/fake_cpu.hpp"
#include "tests/fakes/fake_ports.hpp"
#include "tests/startup/choice_state.hpp"

namespace {

constexpr u64 needed = 0x400'0000;
constexpr u64 start_output = 0x100'0000;
constexpr u64 slot = 0x20'0000;

boot_parameter_block block;
char cmdline[0x800];

// Reads up to `n` bytes, at most 8, lowest first: 0x34, 0x12 gives 0x1234. Input that runs out
// leaves the remaining high bytes zero, so short inputs stay valid.
u64 take(const u8*& p, const u8* end, usize n) {
    u64 v = 0;
    for (usize i = 0; i < n && p < end; ++i) v |= u64{*p++} << (8 * i);
    return v;
}

// Ends are exclusive, so ranges that merely touch do not overlap; an empty range strictly inside
// the other one does.
bool overlaps(u64 a, u64 a_end, u64 b, u64 b_end) { return a < b_end && b < a_end; }

// An end that wraps is held at the top of the address space, so that a huge area still covers all
// above its start.
u64 area_end(const avoid_area& area) {
    const u64 end = area.start + area.size;
    return end < area.start ? ~u64{0} : end;
}

void check_run(const slot_run& run) {
    if (run.slot_count == 0 || run.start % slot != 0) std::abort();
    // The end of an image placed in the last slot. Three slots from 0x100'0000 put the last at
    // 0x140'0000, and the span ends at 0x540'0000.
    const u64 span_end = run.start + (run.slot_count - 1) * slot + needed;
    if (span_end < run.start || span_end > usable_memory_end) std::abort();
    for (const avoid_area& area : avoid_area_list)
        if (overlaps(run.start, span_end, area.start, area_end(area))) std::abort();
    bool inside = false;
    for (u32 i = 0; i < e820_valid_count(block) && !inside; ++i) {
        const e820_range_descriptor r = block.e820_ranges[i];
        // The span must fit in one usable entry; two adjoining ones do not count. Comparing
        // lengths avoids a sum that could wrap, and the start test before it keeps the subtraction
        // from going negative.
        inside = r.range_kind == 1 && run.start >= r.range_base && span_end - r.range_base <= r.range_length;
    }
    if (!inside) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    const u8* p = data;
    const u8* end = data + size;
    // The block and the fakes persist between inputs, so all are cleared to make a result depend
    // on this input alone.
    std::memset(&block, 0, sizeof block);
    reset_choice_state();
    paging_5level_enabled = 0;
    fake::fake_cpu.reset();
    fake::fake_ports.reset();
    fake::fake_ports.install();
    active_boot_block = reinterpret_cast<uptr>(&block);

    // Input: command-line length and text, the initrd, then E820 entries.
    const usize text = take(p, end, 1) * 8;
    // The length byte allows at most 255 * 8 = 2040 characters, which leaves room for the
    // terminator in 2048.
    usize n = 0;
    for (; n < text && n + 1 < sizeof cmdline && p < end; ++n) cmdline[n] = static_cast<char>(*p++);
    cmdline[n] = 0;
    set_command_line_address(block, reinterpret_cast<uptr>(cmdline));
    set_initrd_address(block, take(p, end, 8));
    set_initrd_size(block, take(p, end, 8));
    block.boot_protocol_header.required_buffer_size = static_cast<u32>(take(p, end, 4));
    u32 count = 0;
    while (end - p >= 20 && count < 128) {
        e820_range_descriptor r{};
        std::memcpy(&r, p, sizeof r);
        // Folds the kind into 0 to 3, so that usable memory, kind 1, turns up often.
        r.range_kind &= 3;
        block.e820_ranges[count++] = r;
        p += 20;
    }
    block.e820_count = static_cast<u8>(count);

    u64 output = start_output;
    u64 virtual_base = 0x100'0000;
    kaslr_pick_load_addresses(0x200'0000, 0, &output, needed, &virtual_base);

    // Whatever the choice allocated must have been released by the time it returns.
    if (heap_live_count != 0) std::abort();
    u64 total = 0;
    for (u32 i = 0; i < slot_run_count; ++i) {
        check_run(slot_runs[i]);
        total += slot_runs[i].slot_count;
    }
    if (total != slot_total) std::abort();
    // An unchanged address can mean that no slot was found, so only a changed one must match a
    // stored slot.
    if (output != start_output) {
        bool found = false;
        for (u32 i = 0; i < slot_run_count && !found; ++i)
            found = output >= slot_runs[i].start && (output - slot_runs[i].start) / slot < slot_runs[i].slot_count &&
                    (output - slot_runs[i].start) % slot == 0;
        if (!found) std::abort();
    }
    // Checked whatever became of the physical address: the virtual one must be slot-aligned, at
    // least 16 MiB, and leave the image ending within 1 GiB.
    if (virtual_base % slot != 0 || virtual_base < 0x100'0000 || virtual_base + needed > 0x4000'0000) std::abort();
    return 0;
}
