/*
 * Runs command lines through the option parser and compares the global option variables it sets
 * with an expected snapshot. A table of lines covers the grammar; separate tests cover a null
 * line, a failed allocation, the scan limit and the soft-reserve query. The options are
 * process-wide state, so the fixture resets them around each test and the table test resets them
 * again for each row. The parser works on its own copy of the line, which must be freed and must
 * leave the caller's text unchanged.
 */
#include "efi/options.hpp"

#include <cstring>
#include <string>

#include "tests/efi/firmware_fixture.hpp"
#include "tests/efi/stub_state.hpp"

namespace {

// Snapshot of the option globals. The initial values are the state expected after a reset, so an
// empty snapshot means "nothing was set".
struct option_state {
    u8 nokaslr = 0;
    i32 log_level = 5;
    u8 noinitrd = 0;
    u8 no5lvl = 0;
    // Three states: 0 when the line doesn't decide, 1 for on, -1 for off.
    i32 mem_encrypt = 0;
    u8 nochunk = 0;
    u8 nosoftreserve = 0;
    u8 disable_pci_dma = 0;
    bool operator==(const option_state &) const = default;
};

// The values are matched to fields by position, so this list must keep the order of the struct.
option_state current()
{
    return {efi_opt_nokaslr, efi_log_level,   efi_opt_noinitrd,      efi_opt_no5lvl,
            efi_opt_mem_encrypt, efi_opt_nochunk, efi_opt_nosoftreserve, efi_opt_disable_pci_dma};
}

// Lets a failed comparison print readable values. The u8 fields are cast because a stream would
// write them as characters.
std::ostream &operator<<(std::ostream &os, const option_state &s)
{
    return os << "{nokaslr " << int(s.nokaslr) << ", level " << s.log_level << ", noinitrd " << int(s.noinitrd)
              << ", no5lvl " << int(s.no5lvl) << ", mem_encrypt " << s.mem_encrypt << ", nochunk "
              << int(s.nochunk) << ", nosoftreserve " << int(s.nosoftreserve) << ", pci_dma "
              << int(s.disable_pci_dma) << "}";
}

class Options : public FirmwareFixture {
protected:
    void SetUp() override
    {
        FirmwareFixture::SetUp();
        reset_stub_options();
    }
    // Resets before the base teardown, the reverse of the setup order, so that later tests don't
    // inherit parsed options.
    void TearDown() override
    {
        reset_stub_options();
        FirmwareFixture::TearDown();
    }
};

struct Case {
    const char *line;
    option_state expected;
};

// Builds an expectation as the defaults plus one change. It takes a plain function pointer, so the
// lambdas passed in can't capture.
option_state with(void (*change)(option_state &))
{
    option_state s;
    change(s);
    return s;
}

// Names match whole and case-sensitively, and nokaslr counts even as "nokaslr=0". A bare or quoted
// "--" ends the scan, "--=1" does not. Between quiet and efi=debug the later wins. Another efi=
// clears nochunk and nosoftreserve but keeps the DMA option, while no_disable_early_pci_dma wins
// over its opposite in either order. For mem_encrypt, "on" beats "off" in one list, and an unknown
// value changes nothing.
const Case cases[] = {
    {"", {}},
    {"   \t ", {}},
    {"nokaslr", with([](option_state &s) { s.nokaslr = 1; })},
    {"nokaslr=0", with([](option_state &s) { s.nokaslr = 1; })},
    {"NOKASLR nokaslrx xnokaslr", {}},
    {"quiet", with([](option_state &s) { s.log_level = 4; })},
    {"noinitrd no5lvl", with([](option_state &s) { s.noinitrd = 1; s.no5lvl = 1; })},
    {"a -- nokaslr", {}},
    {"--=1 nokaslr", with([](option_state &s) { s.nokaslr = 1; })},
    {"\"--\" nokaslr", {}},
    {"quiet efi=debug", with([](option_state &s) { s.log_level = 10; })},
    {"efi=debug quiet", with([](option_state &s) { s.log_level = 4; })},
    {"efi=nochunk efi=debug", with([](option_state &s) { s.log_level = 10; })},
    {"efi=debug,nochunk,nosoftreserve", with([](option_state &s) { s.log_level = 10; s.nochunk = 1; s.nosoftreserve = 1; })},
    {"efi=nosoftreserve efi=nochunk", with([](option_state &s) { s.nochunk = 1; })},
    {"efi=disable_early_pci_dma", with([](option_state &s) { s.disable_pci_dma = 1; })},
    {"efi=disable_early_pci_dma,no_disable_early_pci_dma", {}},
    {"efi=no_disable_early_pci_dma,disable_early_pci_dma", {}},
    {"efi=disable_early_pci_dma efi=nochunk", with([](option_state &s) { s.disable_pci_dma = 1; s.nochunk = 1; })},
    {"efi efi= efi=debugx,nochunky", {}},
    {"mem_encrypt=on", with([](option_state &s) { s.mem_encrypt = 1; })},
    {"mem_encrypt=off", with([](option_state &s) { s.mem_encrypt = -1; })},
    {"mem_encrypt=off,on", with([](option_state &s) { s.mem_encrypt = 1; })},
    {"mem_encrypt=on mem_encrypt=auto", with([](option_state &s) { s.mem_encrypt = 1; })},
    {"mem_encrypt", {}},
    {"video=efifb:mode=1 video=vesa video=efifb: nokaslr", with([](option_state &s) { s.nokaslr = 1; })},
    {"\"efi=debug nochunk\" quiet", with([](option_state &s) { s.log_level = 4; })},
    {"efi=\"debug,nochunk\"", with([](option_state &s) { s.log_level = 10; s.nochunk = 1; })},
};

TEST_F(Options, ParseTable)
{
    for (const Case &c : cases) {
        reset_stub_options();
        // Rows must stay under 128 characters with the terminator.
        char line[128];
        std::strcpy(line, c.line);
        ASSERT_EQ(efi_parse_cmdline_options(line), EFI_SUCCESS) << c.line;
        EXPECT_EQ(current(), c.expected) << c.line;
        // The caller's line is passed on to the kernel proper unchanged, and
        // the working copy is returned.
        EXPECT_STREQ(line, c.line);
        EXPECT_TRUE(live_allocations().empty()) << c.line;
    }
}

TEST_F(Options, NullLineSucceedsWithoutAllocating)
{
    // Armed so that an allocation on the null path would turn the result into an error.
    fail_next_allocation(EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(efi_parse_cmdline_options(nullptr), EFI_SUCCESS);
    EXPECT_EQ(current(), option_state{});
}

TEST_F(Options, AllocationFailureParsesNothing)
{
    fail_next_allocation(EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(efi_parse_cmdline_options("nokaslr quiet"), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(current(), option_state{});
}

// In the first line the cut after 2047 bytes leaves "nokasl", which is no option. One x less and
// the word just fits, while "quiet" is still lost, so the log level keeps its default.
TEST_F(Options, OnlyFirst2047BytesAreScanned)
{
    std::string line(2040, 'x');
    line += " nokaslr quiet";  // "nokaslr" ends at byte 2048, "quiet" beyond
    ASSERT_EQ(efi_parse_cmdline_options(line.c_str()), EFI_SUCCESS);
    EXPECT_EQ(current(), option_state{});

    std::string fits(2039, 'x');
    fits += " nokaslr quiet";  // "nokaslr" ends at byte 2047
    ASSERT_EQ(efi_parse_cmdline_options(fits.c_str()), EFI_SUCCESS);
    EXPECT_EQ(current(), with([](option_state &s) { s.nokaslr = 1; }));
}

TEST_F(Options, SoftReserveFollowsOption)
{
    EXPECT_TRUE(efi_soft_reserve_active());
    ASSERT_EQ(efi_parse_cmdline_options("efi=nosoftreserve"), EFI_SUCCESS);
    EXPECT_FALSE(efi_soft_reserve_active());
}

} // namespace
