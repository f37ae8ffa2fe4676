/*
 * Pins down a bump allocator through its global state: heap_start and heap_limit set the range,
 * heap_cursor moves up with each granted block, and heap_live_count decides when the space comes
 * back. Blocks are not reclaimed singly; the release that brings the count to zero lets the next
 * request start at heap_start again. The bounds helper leaves cursor and count alone, so a test
 * that moves a used heap has to clear the cursor itself.
 */
#include "extract/heap.hpp"
#include "tests/extract/runtime_fixture.hpp"

namespace {

class heap : public runtime_fixture {
protected:
    // A heap over [base, base + size) at an address of our choosing; the
    // allocator never touches the bytes, so no memory need back them.
    void bounds(u64 base, u64 size) {
        heap_start = base;
        heap_limit = size ? base + size : 0;
    }
    static u64 at(void* p) { return reinterpret_cast<uptr>(p); }
};

TEST_F(heap, aligns_blocks_not_sizes) {
    bounds(0x1003, 0x100);
    // The start 0x1003 rounds up to 0x1008; five bytes leave the cursor at 0x100D, which the next
    // request rounds up to 0x1010.
    EXPECT_EQ(at(heap_alloc(5)), 0x1008u);
    EXPECT_EQ(at(heap_alloc(5)), 0x1010u);
    EXPECT_EQ(at(heap_alloc(0)), 0x1018u);
    EXPECT_EQ(at(heap_alloc(1)), 0x1018u);  // a 0-byte block takes no room
    EXPECT_EQ(heap_live_count, 4u);
}

TEST_F(heap, limit_is_exclusive_and_sticks_until_reset) {
    bounds(0x1000, 0x40);
    EXPECT_EQ(at(heap_alloc(0x3F)), 0x1000u);  // ends one byte below the limit
    heap_release(nullptr);
    EXPECT_EQ(heap_alloc(0x40), nullptr);     // would end exactly at the limit
    EXPECT_EQ(heap_alloc(1), nullptr);        // the cursor stays past the limit
    EXPECT_EQ(heap_live_count, 0u);

    bounds(0x1000, 0x40);
    // The refused requests left the cursor past the limit, and no live block remains whose release
    // would rewind it.
    heap_cursor = 0;
    void* a = heap_alloc(8);
    void* b = heap_alloc(8);
    EXPECT_EQ(heap_alloc(0x30), nullptr);
    heap_release(a);
    EXPECT_EQ(heap_alloc(1), nullptr) << "one block still live: no reset yet";
    heap_release(b);
    EXPECT_EQ(at(heap_alloc(0x20)), 0x1000u) << "last release frees the whole heap";
}

TEST_F(heap, negative_size_changes_nothing) {
    bounds(0x2000, 0x100);
    ASSERT_NE(heap_alloc(3), nullptr);
    const u64 cursor = heap_cursor;
    EXPECT_EQ(heap_alloc(-1), nullptr);
    EXPECT_EQ(heap_cursor, cursor);
    EXPECT_EQ(heap_live_count, 1u);
}

TEST_F(heap, refuses_until_the_bounds_are_set) {
    bounds(0, 0);
    heap_cursor = 0;
    EXPECT_EQ(heap_alloc(16), nullptr);
    EXPECT_EQ(heap_live_count, 0u) << "a refused request is not live";
    EXPECT_EQ(heap_cursor, 0u);
    bounds(0x1000, 0x100);
    void* first = heap_alloc(16);
    EXPECT_EQ(at(first), 0x1000u);
    heap_release(first);
    EXPECT_EQ(at(heap_alloc(16)), 0x1000u) << "the last release frees the heap again";
}

TEST_F(heap, no_limit_means_no_upper_bound) {
    bounds(0x1000, 0);
    EXPECT_EQ(at(heap_alloc(0x7FFF'FFFF)), 0x1000u);
    // The first block ends at 0x8000'0FFF, which rounds up to 0x8000'1000.
    EXPECT_EQ(at(heap_alloc(8)), 0x8000'1000u);
}

TEST_F(heap, real_heap_fits_the_decompression_workspace) {
    heap_start = reinterpret_cast<uptr>(decompressor_heap);
    heap_limit = heap_start + decompressor_heap_bytes;
    u8* workspace = static_cast<u8*>(heap_alloc(96'984));
    ASSERT_NE(workspace, nullptr);
    EXPECT_EQ(reinterpret_cast<uptr>(workspace) % 8, 0u);
    workspace[96'983] = 1;
    // Two workspaces take 193,968 of the heap's 196,608 bytes, so the third request must fail.
    EXPECT_NE(heap_alloc(96'984), nullptr);
    EXPECT_EQ(heap_alloc(96'984), nullptr);
}

}  // namespace
