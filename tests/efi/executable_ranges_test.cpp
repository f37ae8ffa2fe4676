// Making placed code executable: through the memory-attribute protocol, or
// through the DXE services' memory-space calls, or not at all.
#include <gtest/gtest.h>

#include <memory>

#include "efi/executable_ranges.hpp"
#include "efi/firmware_protocols.hpp"
#include "efi/options.hpp"
#include "efi/stub_entry.hpp"
#include "tests/fakes/fake_firmware.hpp"

namespace {

// Runs each test on narrow and wide firmware. The code under test finds its services through two
// globals, where 0 means that the firmware has none, so a test chooses the path by setting one of
// them.
class ExecutableRanges : public ::testing::TestWithParam<bool> {
protected:
    fake::firmware fw{GetParam()};
    fake::devices dev{fw};
    void SetUp() override
    {
        efi_log_level = 5;
        efi_memory_attribute_proto = 0;
        efi_dxe_services = 0;
    }
    void TearDown() override
    {
        // The globals refer to services of this test's `dev`, which is destroyed with the fixture,
        // so they must not survive into another test.
        efi_memory_attribute_proto = 0;
        efi_dxe_services = 0;
    }
};

bool same(const fake::attribute_call &a, const fake::attribute_call &b)
{
    return a.name == b.name && a.base == b.base && a.length == b.length && a.attributes == b.attributes;
}

TEST_P(ExecutableRanges, AttributeProtocolCoversWholePages)
{
    efi_memory_attribute_proto = dev.add_memory_attribute();
    // The range 0x1000100 to 0x1000200 lies inside one page, so it is widened to 0x1000000 with
    // length 0x1000.
    ASSERT_EQ(efi_make_range_executable(0x1000100, 0x100), EFI_SUCCESS);
    ASSERT_EQ(dev.attribute_calls.size(), 2u);
    // Read-only is set before the no-execute bit is cleared, so the pages are not made writable
    // and executable on the way.
    EXPECT_TRUE(same(dev.attribute_calls[0], {"Set", 0x1000000, 0x1000, EFI_MEMORY_RO}));
    EXPECT_TRUE(same(dev.attribute_calls[1], {"Clear", 0x1000000, 0x1000, EFI_MEMORY_XP}));
    EXPECT_EQ(fw.console, "");

    // The fake counts calls over the whole test: the first Set was made above, so the second is
    // the one in the next call.
    dev.fail("Attribute.Set", 2, EFI_ACCESS_DENIED);
    EXPECT_EQ(efi_make_range_executable(0x2000000, 0x3000), EFI_ACCESS_DENIED);
    EXPECT_EQ(fw.console, "EFI stub: WARNING: Failed to set EFI_MEMORY_RO attribute\r\n");
    fw.console.clear();
    // Still the second Clear, because the refused Set above ended its call before any Clear was
    // made.
    dev.fail("Attribute.Clear", 2, EFI_UNSUPPORTED);
    EXPECT_EQ(efi_make_range_executable(0x2000000, 0x3000), EFI_UNSUPPORTED);
    EXPECT_EQ(fw.console, "EFI stub: WARNING: Failed to clear EFI_MEMORY_XP attribute\r\n");
}

TEST_P(ExecutableRanges, NothingToAskWithoutEitherService)
{
    // Having no service is no error: the caller gets success and the firmware is not called.
    EXPECT_EQ(efi_make_range_executable(0x1000100, 0x100), EFI_SUCCESS);
    EXPECT_TRUE(dev.trace.empty());
}

TEST_P(ExecutableRanges, DxeUnprotectsOnlyProtectedSystemMemory)
{
    // The request below, 0x1000800 to 0x1006800, is widened to 0x1000000 to 0x1007000, and the
    // walk goes through these four adjoining ranges in order.
    efi_dxe_services = dev.add_dxe_services({
        {0x0ff0000, 0x11000, 0, EfiGcdMemoryTypeSystemMemory},                     // plain: left alone
        {0x1001000, 0x2000, EFI_MEMORY_XP, 1},                                     // reserved: skipped
        {0x1003000, 0x2000, EFI_MEMORY_XP | EFI_MEMORY_WB, EfiGcdMemoryTypeSystemMemory},
        {0x1005000, 0x100000, EFI_MEMORY_RO, EfiGcdMemoryTypeMoreReliable},        // past the top
    });
    ASSERT_EQ(efi_make_range_executable(0x1000800, 0x6000), EFI_SUCCESS);
    ASSERT_EQ(dev.attribute_calls.size(), 2u);
    EXPECT_TRUE(same(dev.attribute_calls[0], {"Gcd", 0x1003000, 0x2000, EFI_MEMORY_WB}));
    // The last range runs far beyond the request, so the change is cut at 0x1007000: 0x1007000 -
    // 0x1005000 = 0x2000.
    EXPECT_TRUE(same(dev.attribute_calls[1], {"Gcd", 0x1005000, 0x2000, EFI_MEMORY_WB}));
    EXPECT_EQ(fw.console, "");

    // A refused change is reported once and the walk ends; a missing
    // descriptor ends it silently.
    dev.attribute_calls.clear();
    // Two changes were made above, so the third is the first one of the next walk, for 0x1003000.
    // The count of 3 below shows that the range at 0x1005000 is no longer tried.
    dev.fail("SetMemorySpaceAttributes", 3, EFI_ACCESS_DENIED);
    EXPECT_EQ(efi_make_range_executable(0x1000800, 0x6000), EFI_SUCCESS);
    EXPECT_EQ(fw.console,
              "EFI stub: WARNING: Unable to unprotect memory range [01003000,01005000]: 800000000000000f\r\n");
    EXPECT_EQ(dev.count("SetMemorySpaceAttributes"), 3u);
    fw.console.clear();
    // No descriptor covers this address, so the look-up fails at the first step.
    EXPECT_EQ(efi_make_range_executable(0x3000000, 0x1000), EFI_SUCCESS);
    EXPECT_EQ(fw.console, "");
}

// A descriptor that does not contain the address asked about, has no
// length or ends past the top of memory cannot move the walk forward: the
// walk stops there instead of asking again for ever or changing a range it
// does not know.
TEST_P(ExecutableRanges, DxeWalkStopsAtADescriptorThatDoesNotHoldTheAddress)
{
    struct Case {
        const char *name;
        fake::gcd_range answer;
    };
    // Each answer fails for the address 0x1000000. The second ends at 0xf01000, below it, and the
    // last has an end that wraps round to 0xfff000, which would move the walk backwards.
    const Case cases[] = {
        {"no length", {0x1000000, 0, EFI_MEMORY_XP, EfiGcdMemoryTypeSystemMemory}},
        {"ends before the address", {0x0f00000, 0x1000, EFI_MEMORY_XP, EfiGcdMemoryTypeSystemMemory}},
        {"starts past the address", {0x1400000, 0x100000, EFI_MEMORY_XP, EfiGcdMemoryTypeSystemMemory}},
        {"end wraps", {0x1000000, ~u64{0} - 0xFFF, EFI_MEMORY_XP, EfiGcdMemoryTypeSystemMemory}},
    };
    for (const Case &c : cases) {
        dev.attribute_calls.clear();
        efi_dxe_services = dev.add_dxe_services({});
        // Answered again and again, so that a walk without a bound would
        // only end when the answers run out.
        for (int i = 0; i < 20; ++i)
            dev.gcd_answers.push_back(c.answer);
        // The call count runs on across the cases, so the test compares the difference.
        const unsigned asked = dev.count("GetMemorySpaceDescriptor");
        EXPECT_EQ(efi_make_range_executable(0x1000000, 0x200000), EFI_SUCCESS) << c.name;
        EXPECT_EQ(dev.count("GetMemorySpaceDescriptor") - asked, 1u) << c.name;
        EXPECT_TRUE(dev.attribute_calls.empty()) << c.name;
        // The walk uses one of the 20 answers, and the rest must not be served to the next case.
        dev.gcd_answers.clear();
    }
}

TEST_P(ExecutableRanges, ImageProtectionSplitsCodeFromData)
{
    efi_memory_attribute_proto = dev.add_memory_attribute();
    // The image starts out non-executable, so only the code part, the first 0x8000 bytes, needs
    // changing: it becomes read-only and loses the no-execute bit.
    dev.range_attributes = EFI_MEMORY_XP;
    efi_protect_image_regions(0x400000, 0x20000, 0x8000);
    ASSERT_EQ(dev.attribute_calls.size(), 3u);
    EXPECT_TRUE(same(dev.attribute_calls[1], {"Set", 0x400000, 0x8000, EFI_MEMORY_RO}));
    EXPECT_TRUE(same(dev.attribute_calls[2], {"Clear", 0x400000, 0x8000, EFI_MEMORY_XP}));

    dev.attribute_calls.clear();
    // Now the image starts out executable, so the rest has to lose that: it begins at 0x400000 +
    // 0x8000 = 0x408000 and is 0x20000 - 0x8000 = 0x18000 bytes long.
    dev.range_attributes = 0;
    efi_protect_image_regions(0x400000, 0x20000, 0x8000);
    ASSERT_EQ(dev.attribute_calls.size(), 3u);
    EXPECT_TRUE(same(dev.attribute_calls[2], {"Set", 0x408000, 0x18000, EFI_MEMORY_XP}));

    // Each earlier call asked for the attributes once, so the third Get belongs to the next call.
    dev.fail("Attribute.Get", 3, EFI_NOT_FOUND);
    efi_protect_image_regions(0x400000, 0x20000, 0x8000);
    // The status is printed in its 64-bit form, with the error bit at the top, on narrow firmware
    // too.
    EXPECT_EQ(fw.console,
              "EFI stub: WARNING: Failed to retrieve memory attributes for image region: 0x800000000000000e\r\n");
}

INSTANTIATE_TEST_SUITE_P(BothWidths, ExecutableRanges, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "wide" : "narrow"; });

}  // namespace
