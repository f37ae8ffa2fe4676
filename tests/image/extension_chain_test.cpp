/*
 * Exercises the linked list of extension records that hangs off the boot block: appending,
 * walking, searching, and reporting the address ranges the records occupy. Records are written
 * into fake physical memory at known addresses, linked by their next fields, and a next of 0 ends
 * the chain. The chain comes from outside, so many cases feed it loops, wrapping sizes or records
 * that are too short, and expect the walk to end with exact counts and ranges.
 */
#include "image/extension_chain.hpp"

#include "tests/fakes/fake_physical_memory.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

constexpr u64 memory_base = 0x7F00'0000;
// A record header takes 16 bytes, so a slot leaves 0x30 bytes for payload and neighbouring records
// do not overlap.
constexpr u64 slot_bytes = 0x40;

u64 slot(u64 i) { return memory_base + i * slot_bytes; }

// Records in slots 0..n-1; record i points at `next[i]` (a slot number, or
// -1 for the end of the chain).
void build_chain(fake_physical_memory& memory, const std::vector<int>& next, u32 kind = 0x10) {
    for (usize i = 0; i < next.size(); ++i) {
        // Slot number 0 is a real target, which is why the end is marked by -1 and not by 0. For
        // example {1, -1} links slot 0 to slot 1 and gives slot 1 a next of 0.
        memory.put(slot(i), extension_record{next[i] < 0 ? 0 : slot(next[i]), kind, 8});
    }
}

// Returns the addresses in the order visited and hands the walk's own summary back through result,
// so that callers can check one against the other.
std::vector<u64> walk_addresses(u64 head, const fake_physical_memory& memory, chain_walk_result& result) {
    std::vector<u64> seen;
    result = walk_extension_chain(head, memory, [&](const extension_visit& v) {
        seen.push_back(v.address);
        return walk_step::proceed;
    });
    return seen;
}

TEST(AppendExtensionRecord, EmptyChainGetsTheRecordAsHead) {
    fake_physical_memory memory(memory_base, 0x1000);
    memory.put(slot(3), extension_record{0xDEAD'BEEF, 5, 0});  // stale next must be cleared
    boot_parameter_block block{};

    ASSERT_EQ(append_extension_record(block, memory, slot(3)), 0);

    EXPECT_EQ(block.boot_protocol_header.extension_chain, slot(3));
    EXPECT_EQ(read_physical<extension_record>(memory, slot(3)).next_extension, 0u);
}

TEST(AppendExtensionRecord, StubRecordsFollowTheLoadersInOrder) {
    fake_physical_memory memory(memory_base, 0x1000);
    build_chain(memory, {1, -1});  // the loader's two records
    boot_parameter_block block{};
    block.boot_protocol_header.extension_chain = slot(0);
    // Both new records carry leftover next values, which the appends must replace. Slot 5 goes in
    // before slot 4, so the expected order follows the calls and not the addresses.
    memory.put(slot(5), extension_record{0x1111, 1, 20});
    memory.put(slot(4), extension_record{0x2222, 3, 0x30});

    ASSERT_EQ(append_extension_record(block, memory, slot(5)), 0);
    ASSERT_EQ(append_extension_record(block, memory, slot(4)), 0);

    chain_walk_result result{};
    EXPECT_EQ(walk_addresses(extension_chain_head(block), memory, result),
              (std::vector<u64>{slot(0), slot(1), slot(5), slot(4)}));
    EXPECT_EQ(result.end, chain_end::last_record);
    EXPECT_EQ(result.last_address, slot(4));
}

TEST(AppendExtensionRecord, LoopingChainIsLeftAlone) {
    fake_physical_memory memory(memory_base, 0x1000);
    // The links run 0, 1, 2 and back to 1, so there is no last record to append to.
    build_chain(memory, {1, 2, 1});
    boot_parameter_block block{};
    block.boot_protocol_header.extension_chain = slot(0);
    // Sampled after the chain is built, so the later comparison covers only what the append
    // writes. It must find the loop before it touches either the head or the new record.
    const u64 writes = memory.writes();

    EXPECT_EQ(append_extension_record(block, memory, slot(7)), -22);

    EXPECT_EQ(memory.writes(), writes);
    EXPECT_EQ(block.boot_protocol_header.extension_chain, slot(0));
}

// Each shape of loop: every record is visited exactly once, in chain order,
// and the walk ends reporting the loop instead of running on.
TEST(WalkExtensionChain, EndsOnEveryShapeOfLoop) {
    struct Case {
        const char* name;
        std::vector<int> next;
        chain_end end;
        u64 records;
        u64 last_slot;
    };
    std::vector<int> long_tail(1000);
    for (int i = 0; i < 1000; ++i) {
        long_tail[i] = i + 1;
    }
    // Replaces the link to slot 1000, which does not exist. Slots 0 to 612 form the lead and slots
    // 613 to 999 the loop: 613 + 387 = 1000 records, each to be visited once.
    long_tail[999] = 613;
    std::vector<int> long_straight(1000);
    for (int i = 0; i < 1000; ++i) {
        long_straight[i] = i + 1;
    }
    long_straight[999] = -1;
    // In a loop, last_slot is the record whose next leads back to one already visited. For {1, 2,
    // 3, 1} that is slot 3, after 4 records.
    const Case cases[] = {
        {"single record", {-1}, chain_end::last_record, 1, 0},
        {"straight", {1, 2, -1}, chain_end::last_record, 3, 2},
        {"long straight", long_straight, chain_end::last_record, 1000, 999},
        {"points at itself", {0}, chain_end::loop, 1, 0},
        {"back to the head", {1, 2, 0}, chain_end::loop, 3, 2},
        {"into the middle", {1, 2, 3, 1}, chain_end::loop, 4, 3},
        {"last points at itself", {1, 2, 2}, chain_end::loop, 3, 2},
        {"long lead into a loop", long_tail, chain_end::loop, 1000, 999},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Just large enough for the longest case, slots 0 to 999.
        fake_physical_memory memory(memory_base, 1000 * slot_bytes);
        build_chain(memory, c.next);
        chain_walk_result result{};
        const std::vector<u64> seen = walk_addresses(slot(0), memory, result);

        EXPECT_EQ(result.end, c.end);
        EXPECT_EQ(result.records, c.records);
        EXPECT_EQ(result.last_address, slot(c.last_slot));
        ASSERT_EQ(seen.size(), c.records);
        for (usize i = 0; i < seen.size(); ++i) {
            // Each case links its slots in ascending order from slot 0, so visit i must be slot i;
            // a repeated or skipped record breaks the match.
            ASSERT_EQ(seen[i], slot(i)) << "record " << i;
        }
    }
}

TEST(WalkExtensionChain, EmptyChainVisitsNothing) {
    fake_physical_memory memory(memory_base, 0x100);
    chain_walk_result result{};
    EXPECT_TRUE(walk_addresses(0, memory, result).empty());
    EXPECT_EQ(result.end, chain_end::last_record);
    EXPECT_EQ(result.records, 0u);
}

TEST(FindExtensionRecord, OnlyTheFirstOfAKindCounts) {
    fake_physical_memory memory(memory_base, 0x1000);
    // kind 7 with a zero blob address, then a kind 7 that would give one
    memory.put(slot(0), extension_record{slot(1), 3, 4});
    memory.put(slot(1), extension_record{slot(2), 7, 4});
    memory.put(slot(2), extension_record{0, 7, 4});
    // Only the second kind 7 record gets this address. The payload of slot 1 is never written and
    // must read as 0, so a search that went on to a more useful match would be noticed.
    memory.put(slot(2) + extension_payload_offset, u32{0x8000'0000});

    extension_visit found{};
    ASSERT_TRUE(find_extension_record(slot(0), memory, extension_kind::ext_cc_blob, found));
    EXPECT_EQ(found.address, slot(1));
    EXPECT_EQ(read_physical<u32>(memory, found.payload_address + cc_blob_address_offset), 0u);

    // Slot 2 ends the chain without the wanted kind, so the search must report failure.
    EXPECT_FALSE(find_extension_record(slot(0), memory, extension_kind::ext_efi_tables, found));
}

TEST(FindExtensionRecord, LoopWithoutTheKindEnds) {
    fake_physical_memory memory(memory_base, 0x1000);
    build_chain(memory, {1, 2, 0});
    extension_visit found{};
    // No record matches, so the search can end only by noticing that slot 2 leads back to slot 0.
    EXPECT_FALSE(find_extension_record(slot(0), memory, extension_kind::ext_efi_tables, found));
}

// Ranges from outside the image that pass 2^64 end at the top of the
// address space; wrapped, they would cover almost nothing.
TEST(ExtensionRanges, ProtectedRangesSaturateAndSkipIndirectTargets) {
    constexpr u64 top = 0xFFFF'FFFF'FFFF'F000;
    // This memory covers the last 4 KiB of the address space, so its exclusive end would be 2^64,
    // which a u64 cannot hold.
    fake_physical_memory memory(top, 0x1000);
    const u64 a = top + 0x000;  // indirect record pointing at data that wraps
    const u64 b = top + 0x100;  // indirect record pointing at another indirect
    const u64 c = top + 0xF00;  // record whose size wraps
    memory.put(a, extension_record{b, 0x8000'0000, 0x18});
    // The target starts at 0x...E800 and is 0x2000 long, which passes 2^64 and would wrap to
    // 0x800. The expected range ends at the top instead.
    memory.put(a + 16, indirect_extension{4, 0, 0x2000, 0xFFFF'FFFF'FFFF'E800});
    memory.put(b, extension_record{c, 0x8000'0000, 0x18});
    // The target is itself marked indirect, so only this record's own bytes are expected, and no
    // range at 0x10'0000.
    memory.put(b + 16, indirect_extension{0x8000'0000, 0, 0x1000, 0x10'0000});
    memory.put(c, extension_record{0, 9, 0xFFFF'FFFF});

    std::vector<std::pair<u64, u64>> ranges;
    const chain_walk_result result =
        for_each_extension_range(a, memory, [&](u64 begin, u64 end) { ranges.emplace_back(begin, end); });

    EXPECT_EQ(result.end, chain_end::last_record);
    // A record's own range comes first, then its target if it has one. The record at a spans 16
    // header bytes plus 0x18 of payload, 0x28 in all, which gives the end 0x...F028.
    EXPECT_EQ(ranges, (std::vector<std::pair<u64, u64>>{
                          {0xFFFF'FFFF'FFFF'F000, 0xFFFF'FFFF'FFFF'F028},
                          {0xFFFF'FFFF'FFFF'E800, 0xFFFF'FFFF'FFFF'FFFF},
                          {0xFFFF'FFFF'FFFF'F100, 0xFFFF'FFFF'FFFF'F128},
                          {0xFFFF'FFFF'FFFF'FF00, 0xFFFF'FFFF'FFFF'FFFF},
                      }));
}

// An indirect record too short to hold its target is read no further than
// its own end: the memory here ends with it.
TEST(ExtensionRanges, ShortIndirectRecordProtectsOnlyItsOwnBytes) {
    struct Case {
        u32 payload_bytes;
        std::vector<std::pair<u64, u64>> expected;
    };
    constexpr u64 at = 0x10'0000;
    // The target description takes 24 bytes. At 23 the record is one byte short, so only its own
    // 16 + 23 = 39 bytes count; at 24 the target range is added.
    const Case cases[] = {
        {0, {{at, at + 16}}},
        {8, {{at, at + 24}}},
        {23, {{at, at + 39}}},
        {24, {{at, at + 40}, {0x20'0000, 0x20'1000}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload_bytes);
        fake_physical_memory memory(at, 16 + c.payload_bytes);
        memory.put(at, extension_record{0, 0x8000'0000, c.payload_bytes});
        // A shorter record has no room for the description, and writing it would run past the end
        // of this memory.
        if (c.payload_bytes >= sizeof(indirect_extension)) {
            memory.put(at + 16, indirect_extension{4, 0, 0x1000, 0x20'0000});
        }
        std::vector<std::pair<u64, u64>> ranges;
        for_each_extension_range(at, memory, [&](u64 begin, u64 end) { ranges.emplace_back(begin, end); });
        EXPECT_EQ(ranges, c.expected);
    }
}

TEST(SaturatingAdd, StopsAtTheTop) {
    struct Case {
        u64 a;
        u64 b;
        u64 sum;
    };
    // Adding 0x0F to 0x...FFF0 reaches the top exactly without overflow. Adding 0x10 would wrap to
    // 0, and adding 0xFFFF'FFFF would wrap to 0xFFFF'FFEF; both must stay at the top.
    const Case cases[] = {
        {0, 0, 0},
        {0x1000, 0x10, 0x1010},
        {0xFFFF'FFFF'FFFF'FFF0, 0x0F, 0xFFFF'FFFF'FFFF'FFFF},
        {0xFFFF'FFFF'FFFF'FFF0, 0x10, 0xFFFF'FFFF'FFFF'FFFF},
        {0xFFFF'FFFF'FFFF'FFF0, 0xFFFF'FFFF, 0xFFFF'FFFF'FFFF'FFFF},
        {0xFFFF'FFFF'FFFF'FFFF, 0xFFFF'FFFF'FFFF'FFFF, 0xFFFF'FFFF'FFFF'FFFF},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(saturating_add(c.a, c.b), c.sum) << std::hex << c.a << " + " << c.b;
    }
}

}  // namespace
