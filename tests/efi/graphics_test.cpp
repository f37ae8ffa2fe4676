// Graphics output: the "efifb:" request, the device and mode choice, and the
// framebuffer description the kernel proper reads.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "efi/efifb_options.hpp"
#include "efi/firmware_protocols.hpp"
#include "efi/graphics.hpp"
#include "efi/guids.hpp"
#include "efi/log.hpp"
#include "efi/options.hpp"
#include "tests/fakes/fake_firmware.hpp"

namespace {

// These match the order of the UEFI pixel format enumeration, so the formats a resolution request
// stores (0 for "-rgb", 1 for "-bgr") are the same numbers. A blt mode has no linear framebuffer,
// which is why it serves as the unusable mode in the tests below.
constexpr u32 rgb = 0, bgr = 1, bitmask = 2, blt = 3;
const fake::gop_mode mode_800_rgb{800, 600, rgb, {}, 800};
const fake::gop_mode mode_1024_bgr{1024, 768, bgr, {}, 1024};
// The masks give red 5 bits from bit 11, green 6 from bit 5 and blue 5 from bit 0. That makes 16
// bits per pixel, so this mode answers to "-16" in a request and is listed as "1024x768-16".
const fake::gop_mode mode_1024_565{1024, 768, bitmask, {0xF800, 0x07E0, 0x001F, 0}, 1024};
const fake::gop_mode mode_800_565{800, 600, bitmask, {0xF800, 0x07E0, 0x001F, 0}, 800};
const fake::gop_mode mode_800_blt{800, 600, blt, {}, 800};

// Compares the whole record bytewise, so a stray write to a field that no test names is caught as
// well.
bool all_zero(const display_info &screen)
{
    static const display_info zero{};
    return std::memcmp(&screen, &zero, sizeof screen) == 0;
}

void request(const char *list)
{
    // The request is a global. Without this, a list with no recognised item could show the
    // previous case's request instead of none.
    efifb_request = {};
    efi_parse_efifb_options(list);
}

// One fake firmware at a time: a fresh one replaces the last.
class Graphics : public ::testing::TestWithParam<bool> {
protected:
    std::unique_ptr<fake::devices> devices_;
    std::unique_ptr<fake::firmware> firmware_;
    display_info screen{};

    void SetUp() override
    {
        // Both values are globals outside the fixture: the listing test lowers the level, and its
        // value would otherwise carry over into the next test. reset() leaves them alone, so a
        // request outlives a change of fakes within one test.
        efi_log_level = 5;
        efifb_request = {};
        reset();
    }
    void reset()
    {
        // The devices are built on the firmware, so they go first. The old firmware must then be
        // gone before the new one is constructed; assigning the new one directly would have both
        // alive for a moment.
        devices_.reset();
        firmware_.reset();
        // The parameter picks the firmware's width: true for 64-bit, false for 32-bit.
        firmware_ = std::make_unique<fake::firmware>(GetParam());
        devices_ = std::make_unique<fake::devices>(*firmware_);
        screen = {};
    }
    fake::firmware &fw() { return *firmware_; }
    fake::devices &dev() { return *devices_; }
    // Adds a device that is also tagged as a console output, the kind the choice prefers. The
    // reference belongs to the current fakes, so take a new one after reset().
    fake::gop_device &one_device(std::vector<fake::gop_mode> modes, u32 current, u64 fb = 0x8000'0000)
    {
        const u64 handle = dev().new_handle();
        dev().install(handle, EFI_CONSOLE_OUT_DEVICE_GUID, 1);
        return dev().add_gop(handle, std::move(modes), current, fb);
    }
};

// Parsing needs no firmware, so this is a plain test that runs once and not per width. It pins
// down that an item counts only if it is well formed to its end, and that a later recognised item
// replaces an earlier one while unrecognised ones change nothing.
TEST(EfifbOptions, ItemsAndTheLastRecognisedWins)
{
    struct Case {
        const char *list;
        efifb_request_kind kind;
        u32 mode_or_width, height;
        i32 format;
        u8 depth;
    };
    using k = efifb_request_kind;
    // Numbers follow the C prefixes: "010" is octal, hence 8, and an empty number is 0. A format
    // of -1 means that no format was asked for. The depth is kept in 8 bits, so 300 becomes 300 -
    // 256 = 44. "list" and "auto" set just the kind, which is why "640x480,list" still holds 640,
    // 480 and -1 from the item before it.
    const Case cases[] = {
        {"mode=0x2", k::mode_number, 2, 0, 0, 0},
        {"mode=010", k::mode_number, 8, 0, 0, 0},
        {"mode=", k::mode_number, 0, 0, 0, 0},
        {"mode=2x", k::none, 0, 0, 0, 0},
        {"800x600", k::resolution, 800, 600, -1, 0},
        {"800x600-bgr", k::resolution, 800, 600, 1, 0},
        {"800x600-rgb", k::resolution, 800, 600, 0, 0},
        {"800x600-16", k::resolution, 800, 600, -1, 16},
        {"800x600-300", k::resolution, 800, 600, -1, 44},
        {"800x600-", k::none, 0, 0, 0, 0},
        {"800x600-rgbx", k::none, 0, 0, 0, 0},
        {"800x", k::none, 0, 0, 0, 0},
        {"auto", k::automatic, 0, 0, 0, 0},
        {"autox", k::none, 0, 0, 0, 0},
        {"list,auto", k::automatic, 0, 0, 0, 0},
        {"auto,list", k::list, 0, 0, 0, 0},
        {"junk,mode=3,more junk", k::mode_number, 3, 0, 0, 0},
        {"640x480,list", k::list, 640, 480, -1, 0},
    };
    for (const Case &c : cases) {
        request(c.list);
        EXPECT_EQ(efifb_request.kind, c.kind) << c.list;
        EXPECT_EQ(efifb_request.mode_or_width, c.mode_or_width) << c.list;
        EXPECT_EQ(efifb_request.height, c.height) << c.list;
        EXPECT_EQ(efifb_request.pixel_format, c.format) << c.list;
        EXPECT_EQ(efifb_request.depth, c.depth) << c.list;
    }
}

TEST_P(Graphics, NoUsableDeviceLeavesTheRecordZero)
{
    EXPECT_EQ(efi_setup_graphics(&screen), EFI_NOT_FOUND);  // LocateHandleBuffer's own answer
    EXPECT_TRUE(all_zero(screen));

    // The count runs from the creation of the fakes. The call above was the first, so the second
    // is the one made by the next efi_setup_graphics(), whose status must come through unchanged.
    dev().fail("LocateHandleBuffer", 2, EFI_OUT_OF_RESOURCES);
    one_device({mode_800_blt}, 0);
    EXPECT_EQ(efi_setup_graphics(&screen), EFI_OUT_OF_RESOURCES);
    // This time the handles are found, but the one device has a blt mode, so the search ends
    // without a usable device and must still free its buffer.
    EXPECT_EQ(efi_setup_graphics(&screen), EFI_NOT_FOUND);
    EXPECT_TRUE(all_zero(screen));
    EXPECT_TRUE(fw().pool.empty()) << "the handle buffer is freed";
}

TEST_P(Graphics, PrefersTheConsoleDevice)
{
    // Each device has its own framebuffer address, which tells afterwards which one was chosen.
    // The first is usable but no console, the second a console but unusable, the third both.
    // Taking the first usable device or the first console would therefore fail.
    dev().add_gop(dev().new_handle(), {mode_800_rgb}, 0, 0x1000'0000);
    const u64 unusable = dev().new_handle();
    dev().install(unusable, EFI_CONSOLE_OUT_DEVICE_GUID, 1);
    dev().add_gop(unusable, {mode_800_blt}, 0, 0x2000'0000);
    const u64 console = dev().new_handle();
    dev().install(console, EFI_CONSOLE_OUT_DEVICE_GUID, 1);
    dev().add_gop(console, {mode_1024_bgr}, 0, 0x3000'0000);
    ASSERT_EQ(efi_setup_graphics(&screen), EFI_SUCCESS);
    EXPECT_EQ(fb_base(screen), 0x3000'0000u);

    // Without a console device the first usable one is taken.
    reset();
    // The unusable device comes first and a larger mode last, so neither position alone nor size
    // explains the expected choice of the middle one.
    dev().add_gop(dev().new_handle(), {mode_800_blt}, 0, 0x2000'0000);
    dev().add_gop(dev().new_handle(), {mode_800_rgb}, 0, 0x1000'0000);
    dev().add_gop(dev().new_handle(), {mode_1024_bgr}, 0, 0x3000'0000);
        ASSERT_EQ(efi_setup_graphics(&screen), EFI_SUCCESS);
    EXPECT_EQ(fb_base(screen), 0x1000'0000u);
}

TEST_P(Graphics, DescribesEachColourLayout)
{
    struct Case {
        fake::gop_mode mode;
        u64 fb;
        u8 channels[8];  // red, green, blue, pad: width/shift
        u16 bits, stride;
        u32 size, flags;
    };
    // The stride is pixels per line times bytes per pixel: 800 * 4 = 3200 for a 32-bit mode, 1024
    // * 2 = 2048 for 5-6-5. For masks the depth is the sum of the channel widths, so the 1366 mode
    // without a pad mask has 8 + 8 + 8 = 24 bits and a stride of 1366 * 3 = 4098. The last case
    // puts the framebuffer above 4 GiB, which adds the value 2 to the flags.
    const Case cases[] = {
        {mode_800_rgb, 0x8000'0000, {8, 0, 8, 8, 8, 16, 8, 24}, 32, 3200, 3200u * 600, 1},
        {mode_1024_bgr, 0x8000'0000, {8, 16, 8, 8, 8, 0, 8, 24}, 32, 4096, 4096u * 768, 1},
        {mode_1024_565, 0x8000'0000, {5, 11, 6, 5, 5, 0, 0, 0}, 16, 2048, 2048u * 768, 1},
        {{1366, 768, bitmask, {0xFF0000, 0xFF00, 0xFF, 0}, 1366}, 0x8000'0000,
         {8, 16, 8, 8, 8, 0, 0, 0}, 24, 4098, 4098u * 768, 1},
        {mode_800_rgb, 0x40'8000'0000, {8, 0, 8, 8, 8, 16, 8, 24}, 32, 3200, 3200u * 600, 3},
    };
    for (const Case &c : cases) {
        reset();
        dev().add_gop(dev().new_handle(), {c.mode}, 0, c.fb);
        ASSERT_EQ(efi_setup_graphics(&screen), EFI_SUCCESS);
        SCOPED_TRACE(testing::Message() << c.mode.width << "x" << c.mode.height << " format " << c.mode.format);
        EXPECT_EQ(screen.display_kind, 0x70);
        EXPECT_EQ(screen.fb_width, c.mode.width);
        EXPECT_EQ(screen.fb_height, c.mode.height);
        EXPECT_EQ(screen.image_pages, 1);
        // The whole 64-bit address is compared, so the case above 4 GiB also shows that the upper
        // half is recorded.
        EXPECT_EQ(fb_base(screen), c.fb);
        EXPECT_EQ(screen.fb_flags, c.flags);
        // Gathered in the order of the table's channels, so that one comparison covers the four
        // width and shift pairs.
        const u8 channels[8] = {screen.red_width,  screen.red_shift,  screen.green_width, screen.green_shift,
                                screen.blue_width, screen.blue_shift, screen.pad_width,   screen.pad_shift};
        EXPECT_EQ(std::memcmp(channels, c.channels, 8), 0);
        EXPECT_EQ(screen.fb_bits_per_pixel, c.bits);
        EXPECT_EQ(screen.fb_stride, c.stride);
        EXPECT_EQ(screen.fb_size, c.size);
        // The OR is zero just when the four fields are all zero.
        EXPECT_EQ(screen.cursor_column | screen.video_mode | screen.screen_rows | screen.vbe_pm_segment, 0) << "others stay zero";
    }
}

TEST_P(Graphics, ModeNumberRequests)
{
    struct Case {
        const char *list;
        u32 final_mode;
        const char *console;
    };
    // A request that cannot be met is not fatal: setup reports the reason, keeps mode 0 and
    // succeeds. Number 7 lies past the three modes, and number 1 exists but is a blt mode.
    const Case cases[] = {
        {"mode=2", 2, ""},
        {"mode=0", 0, ""},  // the current mode: no SetMode
        {"mode=7", 0, "EFI stub: ERROR: Requested mode is invalid\r\n"},
        {"mode=1", 0, "EFI stub: ERROR: Invalid PixelFormat\r\n"},
    };
    for (const Case &c : cases) {
        reset();
        auto &gop = dev().add_gop(dev().new_handle(), {mode_800_rgb, mode_800_blt, mode_1024_bgr}, 0,
                                    0x8000'0000);
        request(c.list);
        ASSERT_EQ(efi_setup_graphics(&screen), EFI_SUCCESS) << c.list;
        EXPECT_EQ(gop.current, c.final_mode) << c.list;
        // Final mode 0 covers both the request for the current mode and the refused ones; in
        // neither case may SetMode be called.
        EXPECT_EQ(dev().count("SetMode"), c.final_mode == 0 ? 0u : 1u) << c.list;
        EXPECT_EQ(fw().console, c.console) << c.list;
        EXPECT_EQ(screen.fb_width, gop.modes[c.final_mode].width) << c.list;
        EXPECT_TRUE(fw().pool.empty()) << c.list << ": every mode information buffer is freed";
    }

    reset();
    auto &gop = one_device({mode_800_rgb, mode_1024_bgr}, 0);
    request("mode=1");
    // The first QueryMode is the one for the requested mode, as the current mode is described from
    // the device's own record.
    dev().fail("QueryMode", 1, EFI_DEVICE_ERROR);
    ASSERT_EQ(efi_setup_graphics(&screen), EFI_SUCCESS);
    EXPECT_EQ(fw().console, "EFI stub: ERROR: Couldn't get mode information\r\n");
    EXPECT_EQ(gop.current, 0u);

    // The same firmware runs a second time with the request still in force. QueryMode now answers,
    // so the attempt gets as far as SetMode; clearing the console leaves just this run's message
    // to compare.
    fw().console.clear();
    dev().fail("SetMode", 1, EFI_DEVICE_ERROR);
    ASSERT_EQ(efi_setup_graphics(&screen), EFI_SUCCESS);
    EXPECT_EQ(fw().console, "EFI stub: ERROR: Failed to set requested mode\r\n");
    EXPECT_EQ(screen.fb_width, 800) << "the current mode is described";
}

TEST_P(Graphics, ResolutionAndAutoRequests)
{
    struct Case {
        const char *list;
        std::vector<fake::gop_mode> modes;
        u32 current, chosen;
    };
    // A resolution takes the first usable match, passing over the blt mode in the third case, but
    // a current mode that matches stays even when an earlier one would do. "auto" takes the
    // largest area, then the greater depth: 1024x768 at 32 bits beats the same size at 16. Of two
    // equal modes the first wins, and the 4096x4096 blt mode does not count.
    const Case cases[] = {
        {"800x600-16", {mode_1024_bgr, mode_800_rgb, mode_800_565}, 0, 2},
        {"800x600-bgr", {mode_1024_bgr, mode_800_rgb, mode_800_565}, 0, 0},  // none matches: silent
        {"800x600", {mode_1024_bgr, mode_800_blt, mode_800_565, mode_800_rgb}, 0, 2},
        {"1024x768", {mode_800_rgb, mode_1024_565, mode_1024_bgr}, 2, 2},  // the current mode matches
        {"auto", {mode_800_rgb, mode_1024_565, mode_1024_bgr}, 0, 2},
        {"auto", {mode_800_rgb, mode_1024_bgr, mode_1024_bgr}, 0, 1},
        {"auto", {{4096, 4096, blt, {}, 4096}, mode_800_rgb}, 1, 1},
    };
    for (const Case &c : cases) {
        reset();
        auto &gop = dev().add_gop(dev().new_handle(), c.modes, c.current, 0x8000'0000);
        request(c.list);
        ASSERT_EQ(efi_setup_graphics(&screen), EFI_SUCCESS) << c.list;
        EXPECT_EQ(gop.current, c.chosen) << c.list;
        EXPECT_EQ(fw().console, "") << c.list;
        EXPECT_TRUE(fw().pool.empty()) << c.list;
    }
}

// Mode information shorter than its record holds no format or size: a
// device whose current mode is told so is not used, and a mode whose query
// is answered so counts as not queried.
TEST_P(Graphics, ShortModeInformationIsNotRead)
{
    auto &unusable = one_device({mode_800_rgb}, 0);
    unusable.told_current_bytes = 0x10;
    // The size was changed after the device was added, so it has to be copied into the record the
    // tested code reads. The query size further down is used when QueryMode answers and needs no
    // such step.
    dev().sync_gop(unusable);
    EXPECT_EQ(efi_setup_graphics(&screen), EFI_NOT_FOUND);
    EXPECT_TRUE(all_zero(screen));

    reset();
    auto &gop = one_device({mode_800_rgb, mode_1024_bgr}, 0);
    gop.told_query_bytes = 0x10;
    request("mode=1");
    ASSERT_EQ(efi_setup_graphics(&screen), EFI_SUCCESS);
    EXPECT_EQ(fw().console, "EFI stub: ERROR: Couldn't get mode information\r\n");
    EXPECT_EQ(gop.current, 0u);
    EXPECT_TRUE(fw().pool.empty());
}

// No mode qualifies when none can be queried: the current one stays, mode 0
// is not set blind.
TEST_P(Graphics, AutoKeepsTheCurrentModeWhenNoModeCanBeQueried)
{
    // The current mode is 2, not 0, so that falling back to the initial value of a search would
    // show.
    auto &gop = one_device({mode_800_rgb, mode_1024_bgr, mode_800_565}, 2);
    // One failure for each of the three modes; n is the number of the QueryMode call.
    for (unsigned n = 1; n <= 3; ++n)
        dev().fail("QueryMode", n, EFI_DEVICE_ERROR);
    request("auto");
    ASSERT_EQ(efi_setup_graphics(&screen), EFI_SUCCESS);
    EXPECT_EQ(gop.current, 2u);
    EXPECT_EQ(dev().count("SetMode"), 0u);
}

// A mode count far beyond any adapter's (a firmware's garbage) would have
// each walk ask for every number below it: the walks end after 4096 modes.
TEST_P(Graphics, ModeWalksEndWithinAnyAdaptersCount)
{
    struct Case {
        const char *request;
        u32 chosen;
    };
    // "auto" still finds the larger mode 1 among the two real ones. "640x480" matches nothing and
    // "list" prints everything, so those walks cannot stop early either, and the current mode 0
    // stays.
    const Case cases[] = {{"auto", 1}, {"640x480", 0}, {"list", 0}};
    for (const Case &c : cases) {
        reset();
        auto &gop = one_device({mode_800_rgb, mode_1024_bgr}, 0);
        const u32 told_modes = 100'000;
        // The mode count is the first field of the protocol's mode record, so writing there
        // replaces the true count of 2.
        std::memcpy(reinterpret_cast<void *>(gop.mode_record), &told_modes, sizeof told_modes);
        request(c.request);
        // Lets the pause after the listing end at once.
        dev().key_pending = true;
        ASSERT_EQ(efi_setup_graphics(&screen), EFI_SUCCESS) << c.request;
        EXPECT_EQ(gop.current, c.chosen) << c.request;
        // Exactly the numbers 0 to 4095 are asked for, including those that no mode answers to.
        EXPECT_EQ(dev().count("QueryMode"), 4096u) << c.request;
    }
}

TEST_P(Graphics, ListsModesThenWaitsForAKey)
{
    // One mode for each kind of line: usable, blt, current, and a format number outside the
    // enumeration, which is listed as "xxx" and unusable.
    auto &gop = one_device({mode_800_rgb, mode_800_blt, mode_1024_565, {640, 480, 7, {}, 640}}, 2);
    request("list");
    efi_log_level = 1;  // the listing prints at any level
    dev().key_pending = true;
    ASSERT_EQ(efi_setup_graphics(&screen), EFI_SUCCESS);
    EXPECT_EQ(fw().console,
              "Available graphics modes are 0-3\r\n"
              "  * = current mode\r\n  - = unusable mode\r\n"
              "Mode   0   : Resolution 800x600-rgb\r\n"
              "Mode   1  -: Resolution 800x600-blt\r\n"
              "Mode   2 * : Resolution 1024x768-16\r\n"
              "Mode   3  -: Resolution 640x480-xxx\r\n"
              "\r\nPress any key to continue (or wait 10 seconds)\r\n");
    EXPECT_EQ(gop.current, 2u);
    EXPECT_EQ(dev().count("ReadKeyStroke"), 1u);
    // Ten seconds in the timer's unit of 100 ns.
    EXPECT_EQ(dev().timer_100ns, 100'000'000u);
    EXPECT_EQ(dev().events_alive, 0u);
    // The pause runs on the timer event; a stall would mean that the fallback for a missing key
    // device was taken.
    EXPECT_EQ(dev().stalled_us, 0u);
    EXPECT_TRUE(fw().pool.empty());

    // No key: the timer ends the pause, silently.
    fw().console.clear();
    dev().key_pending = false;
    ASSERT_EQ(efi_setup_graphics(&screen), EFI_SUCCESS);
    EXPECT_EQ(fw().console.find("ERROR"), std::string::npos);
    // Still the one read of the first run: when the timer ends the wait, there is no key to fetch.
    EXPECT_EQ(dev().count("ReadKeyStroke"), 1u);
    EXPECT_EQ(dev().stalled_us, 0u);
}

TEST_P(Graphics, KeyWaitOutcomes)
{
    EFI_INPUT_KEY key{};
    dev().key = {0, 'y'};
    dev().key_pending = true;
    EXPECT_EQ(efi_key_wait_timeout(5, &key), EFI_SUCCESS);
    EXPECT_EQ(key.UnicodeChar, 'y');
    // The timeout is given in microseconds, and 5 us are 50 units of 100 ns.
    EXPECT_EQ(dev().timer_100ns, 50u);

    dev().key_pending = false;
    EXPECT_EQ(efi_key_wait_timeout(5, &key), EFI_TIMEOUT);
    // The numbers given to fail() count calls since the fakes were made, and each wait so far has
    // made one of each kind. The key and the timeout used the first two, so this is the third
    // wait; SetTimer then fails in the fourth and CreateEvent in the fifth. Adding or removing a
    // wait above shifts these numbers.
    dev().fail("WaitForEvent", 3, EFI_DEVICE_ERROR);
    EXPECT_EQ(efi_key_wait_timeout(5, &key), EFI_DEVICE_ERROR);
    EXPECT_EQ(dev().events_alive, 0u) << "the timer is closed whatever the wait gave";
    dev().fail("SetTimer", 4, EFI_INVALID_PARAMETER);
    EXPECT_EQ(efi_key_wait_timeout(5, &key), EFI_INVALID_PARAMETER);
    EXPECT_EQ(dev().events_alive, 0u) << "a timer that could not be set is closed too";
    dev().fail("CreateEvent", 5, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(efi_key_wait_timeout(5, &key), EFI_OUT_OF_RESOURCES);

    // No key device: the listing falls back to a fixed pause.
    dev().remove_console_input();
    EXPECT_EQ(efi_key_wait_timeout(5, &key), EFI_UNSUPPORTED);
    one_device({mode_800_rgb}, 0);
    request("list");
    ASSERT_EQ(efi_setup_graphics(&screen), EFI_SUCCESS);
    EXPECT_NE(fw().console.find("EFI stub: ERROR: Unable to read key, continuing in 10 seconds\r\n"),
              std::string::npos);
    // The fallback stalls for the same ten seconds, here counted in microseconds.
    EXPECT_EQ(dev().stalled_us, 10'000'000u);
}

// Runs each TEST_P above on 64-bit and on 32-bit firmware, with the width in the test's name.
INSTANTIATE_TEST_SUITE_P(BothWidths, Graphics, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "wide" : "narrow"; });

}  // namespace
