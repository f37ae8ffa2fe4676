/*
 * Checks the helpers that work on a boot_parameter_block: clearing stale bytes, joining values
 * split into two halves, bounding the e820 count, and classifying e820 kinds and EFI tags. The
 * clearing tests start from a block without zero bytes and compare raw bytes by offset, so they do
 * not depend on the field accessors alone. The other tests walk small tables of cases and build a
 * fresh object for each row, so one row cannot influence the next.
 */
#include "image/boot_block.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Filled with a pattern in which no byte is 0, so that a cleared byte shows.
boot_parameter_block patterned_block() {
    boot_parameter_block block;
    auto* bytes = reinterpret_cast<u8*>(&block);
    for (usize i = 0; i < boot_block_bytes; ++i) {
        // Values run from 1 to 251 and then repeat, so byte 250 holds 251 and byte 251 holds 1
        // again. Since 251 is an odd prime, bytes a power of two apart differ, and a range copied
        // from such a wrong offset shows too.
        bytes[i] = static_cast<u8>(i % 251 + 1);
    }
    return block;
}

const u8* bytes_of(const boot_parameter_block& block) {
    return reinterpret_cast<const u8*>(&block);
}

// The kept bytes as the block's field table gives them, adjacent ranges
// joined: [begin, end).
struct span {
    u32 begin;
    u32 end;
};
// The gaps matter as much as the spans. The high halves at 0x0C0, 0x0C4 and 0x0C8 start right
// where the third span ends and are cleared, while their low halves at 0x218, 0x21C and 0x228 lie
// in a kept span.
constexpr span kept_spans[] = {
    {0x000, 0x054}, {0x058, 0x070}, {0x080, 0x0C0}, {0x13C, 0x140}, {0x1C0, 0x1EB},
    {0x1EC, 0x1ED}, {0x1F1, 0x26C}, {0x290, 0xCD0}, {0xD00, 0xEEC},
};

bool is_kept(u32 offset) {
    for (const span& s : kept_spans) {
        // The end is exclusive: 0x1EC is kept, 0x1ED is already stale.
        if (offset >= s.begin && offset < s.end) {
            return true;
        }
    }
    return false;
}

TEST(SanitizeBootBlock, StaleBlockKeepsOnlyTheListedBytes) {
    const boot_parameter_block original = patterned_block();
    // A zero marker would make the sanitizer leave the block alone, so the pattern has to give a
    // nonzero one for this test to mean anything.
    ASSERT_NE(original.stale_fields_marker, 0);
    boot_parameter_block block = original;
    boot_parameter_block scratch;
    std::memset(&scratch, 0xFF, sizeof scratch);  // must not leak into the block

    sanitize_boot_block(block, scratch);

    usize kept = 0;
    for (u32 i = 0; i < boot_block_bytes; ++i) {
        if (is_kept(i)) {
            ++kept;
            EXPECT_EQ(bytes_of(block)[i], bytes_of(original)[i]) << "kept byte 0x" << std::hex << i;
        } else {
            EXPECT_EQ(bytes_of(block)[i], 0) << "stale byte 0x" << std::hex << i;
        }
    }
    // The span lengths add up as 84 + 24 + 64 + 4 + 43 + 1 + 123 + 2624 + 492 = 3459. The fixed
    // total makes a change to kept_spans a deliberate one.
    EXPECT_EQ(kept, 3459u);
    EXPECT_EQ(block.stale_fields_marker, 0);
    EXPECT_EQ(block.rsdp_physical_address, 0u);
    EXPECT_EQ(command_line_address(block) >> 32, 0u);
    EXPECT_EQ(initrd_address(block) >> 32, 0u);
    EXPECT_EQ(initrd_size(block) >> 32, 0u);
}

TEST(SanitizeBootBlock, SecondPassChangesNothing) {
    boot_parameter_block block = patterned_block();
    boot_parameter_block scratch;
    sanitize_boot_block(block, scratch);
    const boot_parameter_block once = block;

    // The first pass left the marker at 0, so the second must copy nothing back; the 0xFF filling
    // would show if it did.
    std::memset(&scratch, 0xFF, sizeof scratch);
    sanitize_boot_block(block, scratch);

    EXPECT_EQ(std::memcmp(&block, &once, sizeof block), 0);
}

TEST(SanitizeBootBlock, ClearMarkerLeavesEveryByte) {
    boot_parameter_block block = patterned_block();
    block.stale_fields_marker = 0;
    // Taken after the marker is cleared, so the comparison covers the marker byte as well.
    const boot_parameter_block original = block;
    boot_parameter_block scratch;

    sanitize_boot_block(block, scratch);

    EXPECT_EQ(std::memcmp(&block, &original, sizeof block), 0);
}

// Each joined value must land in its two published places, and a loader
// that writes only the low half gives a 32-bit value.
TEST(JoinedValues, HalvesLandInTheirPublishedPlaces) {
    struct Case {
        const char* name;
        void (*set)(boot_parameter_block&, u64);
        u64 (*get)(const boot_parameter_block&);
        u32 low_offset;
        u32 high_offset;
    };
    const Case cases[] = {
        {"command line", set_command_line_address, command_line_address, 0x228, 0x0C8},
        {"initrd address", set_initrd_address, initrd_address, 0x218, 0x0C0},
        {"initrd size", set_initrd_size, initrd_size, 0x21C, 0x0C4},
        {"system table", set_system_table_address, system_table_address, 0x1C4, 0x1D8},
        {"memory map", set_memory_map_address, memory_map_address, 0x1D0, 0x1DC},
        {"framebuffer",
         [](boot_parameter_block& b, u64 a) { set_fb_base(b.display_info, a); },
         [](const boot_parameter_block& b) { return fb_base(b.display_info); }, 0x018, 0x03A},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        boot_parameter_block block{};
        c.set(block, 0x1234'5678'9ABC'DEF0);
        u32 low = 0;
        u32 high = 0;
        // Reading at raw offsets catches a setter and getter that agree with each other on a wrong
        // place. memcpy is needed because 0x03A is not aligned for a u32.
        std::memcpy(&low, bytes_of(block) + c.low_offset, 4);
        std::memcpy(&high, bytes_of(block) + c.high_offset, 4);
        EXPECT_EQ(low, 0x9ABC'DEF0u);
        EXPECT_EQ(high, 0x1234'5678u);
        EXPECT_EQ(c.get(block), 0x1234'5678'9ABC'DEF0u);

        boot_parameter_block low_only{};
        // The top bit is set, so a getter that sign-extended the low half would return
        // 0xFFFF'FFFF'FEDC'BA98 instead.
        const u32 loader_low = 0xFEDC'BA98;
        std::memcpy(reinterpret_cast<u8*>(&low_only) + c.low_offset, &loader_low, 4);
        EXPECT_EQ(c.get(low_only), 0xFEDC'BA98u);
    }
}

TEST(E820ValidCount, NeverExceedsTheTable) {
    struct Case {
        u8 stored;
        u32 valid;
    };
    // The stored count is one byte and can claim up to 255 entries, but the table holds 128; 128
    // and 129 test both sides of that limit.
    const Case cases[] = {{0, 0}, {1, 1}, {127, 127}, {128, 128}, {129, 128}, {255, 128}};
    for (const Case& c : cases) {
        boot_parameter_block block{};
        block.e820_count = c.stored;
        EXPECT_EQ(e820_valid_count(block), c.valid) << "stored " << int{c.stored};
    }
}

// Readers take kind 1 as free memory and nothing else, whatever a BIOS or the
// EFI stub wrote.
TEST(E820Usable, OnlyKindOneIsFreeMemory) {
    struct Case {
        u32 kind;
        bool usable;
    };
    const Case cases[] = {
        {1, true},  {0, false}, {2, false}, {3, false}, {4, false},
        {5, false}, {6, false}, {7, false}, {0xEFFF'FFFF, false}, {0xFFFF'FFFF, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(e820_is_usable(e820_range_descriptor{0x10'0000, 0x1000, c.kind}), c.usable) << c.kind;
    }
}

TEST(EfiStartKind, OnlyTheTwoTagsMeanEfi) {
    struct Case {
        // Four tag characters plus the terminator of the literal; only the first four are copied
        // into the loader info.
        const char tag[5];
        efi_start_kind kind;
    };
    const Case cases[] = {
        {"EL64", efi_start_kind::efi64},
        {"EL32", efi_start_kind::efi32},
        {"EL63", efi_start_kind::none},
        {"el64", efi_start_kind::none},
        {"\0\0\0\0", efi_start_kind::none},
    };
    for (const Case& c : cases) {
        efi_loader_info info{};
        std::memcpy(&info, c.tag, 4);
        EXPECT_EQ(efi_start_kind_of(info), c.kind) << c.tag;
    }
}

}  // namespace
