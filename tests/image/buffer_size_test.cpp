#include <gtest/gtest.h>

#include "image/image_layout.hpp"
#include "tools/assembler.hpp"

namespace {

struct BufferCase {
    const char* name;
    assembler::buffer_facts facts;
    u32 expected;
};

// Each row has a different bound deciding the size.
const BufferCase buffer_cases[] = {
    // A 17 MiB payload: the frame must lie the in-place margin ahead of the
    // bytes decompressed from it.
    {"margin decides", {0x118'4000, 0x2CC, 0x10D'F16E, 0x43F'475C, 0x3A3'0000, 0x2'1345}, 0x44B'B000},
    // Without a margin the needed output (rounded to 2 MiB) must end below
    // the copy's payload end.
    {"output decides", {0x118'4000, 0x2CC, 0x10D'F16E, 0x43F'475C, 0x3A3'0000, 0}, 0x44A'5000},
    // The kernel's run-time span is larger than the unpacked image.
    {"span decides", {0x2'7000, 0x204, 0x5324, 0x45'D4F4, 0x90'0000, 0x2'0076}, 0xA2'2000},
    // A payload larger than the output it yields: the copy still may not
    // move below the output address.
    {"image size decides", {0x80'0000, 0x204, 0x30'0000, 0x1000, 0, 0x100}, 0x80'0000},
};

TEST(RequiredBufferSize, TakesTheBindingBoundRoundedToAPage) {
    for (const BufferCase& c : buffer_cases) {
        EXPECT_EQ(assembler::required_buffer_size(c.facts), c.expected) << c.name;
    }
}

TEST(RequiredBufferSize, RefusesASizeBeyond32Bits) {
    const assembler::buffer_facts facts{0x118'4000, 0x2CC, 0x1000, 0xFFFF'0000, 0, 0x2'0000};
    EXPECT_THROW((void)assembler::required_buffer_size(facts), assembler::layout_error);
}

}  // namespace
