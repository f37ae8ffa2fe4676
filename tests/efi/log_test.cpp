/*
 * Checks the logger in two layers: formatted messages with their level filter, prefix, result and
 * length limit, then the conversion of UTF-8 into the UTF-16 units that reach the console. The
 * fixture exposes that output as ASCII text, as raw units or as separate pieces.
 */
#include "efi/log.hpp"

#include <string>

#include "efi/options.hpp"
#include "tests/efi/firmware_fixture.hpp"

namespace {

class EfiLog : public FirmwareFixture {
protected:
    void SetUp() override
    {
        FirmwareFixture::SetUp();
        efi_log_level = 5;
    }
    void TearDown() override
    {
        // The level table ends at level 0, which would otherwise carry over into later tests.
        efi_log_level = 5;
        FirmwareFixture::TearDown();
    }
};

struct LevelCase {
    const char *name;
    i32 log_level;
    const char *message;
    const char *console;
    // Counts the message bytes without marker or prefix, and a line feed as one: "ERROR: boom 7\n"
    // gives 14 although the console also gets a CR. Hidden messages give 0.
    int result;
};

// Warnings pass at level 5 but not at 4, while errors pass at both. When 0x01 is followed by 8 or
// 9, both bytes are printed and counted.
const LevelCase level_cases[] = {
    {"default prints errors", 5, EFI_LOG_ERROR "ERROR: boom %d\n", "EFI stub: ERROR: boom 7\r\n", 14},
    {"default prints warnings", 5, EFI_LOG_WARNING "WARNING: w\n", "EFI stub: WARNING: w\r\n", 11},
    {"default hides information", 5, EFI_LOG_INFO "info\n", "", 0},
    {"default hides debug", 5, EFI_LOG_DEBUG "DEBUG: d\n", "", 0},
    {"quiet hides warnings", 4, EFI_LOG_WARNING "WARNING: w\n", "", 0},
    {"quiet keeps errors", 4, EFI_LOG_ERROR "ERROR: e\n", "EFI stub: ERROR: e\r\n", 9},
    {"quiet keeps level 0", 4, "\001" "0" "x", "EFI stub: x", 1},
    {"debug shows debug", 10, EFI_LOG_DEBUG "DEBUG: d\n", "EFI stub: DEBUG: d\r\n", 9},
    {"continuation always prints, unprefixed", 4, EFI_LOG_CONTINUE "more\n", "more\r\n", 5},
    {"text without marker always prints, unprefixed", 0, "plain %d", "plain 7", 7},
    {"0x01 and a non-level byte is plain text", 5, "\001" "9z", "\001" "9z", 3},
    {"0x01 and '8' is plain text", 0, "\001" "8", "\001" "8", 2},
};

TEST_F(EfiLog, LevelsAndPrefix)
{
    for (const LevelCase &c : level_cases) {
        clear_console();
        efi_log_level = c.log_level;
        EXPECT_EQ(efi_log(c.message, 7), c.result) << c.name;
        EXPECT_EQ(console_ascii(), c.console) << c.name;
    }
}

TEST_F(EfiLog, MessageOf255BytesPrintsWhole)
{
    std::string text(255, 'm');
    EXPECT_EQ(efi_log(EFI_LOG_ERROR "%s", text.c_str()), 255);
    EXPECT_EQ(console_ascii(), "EFI stub: " + text);
}

TEST_F(EfiLog, LongerMessageIsCutAndMarked)
{
    // One byte past the limit, the first 255 are still printed, but the result is -1 instead of a
    // count.
    std::string text(256, 'm');
    EXPECT_EQ(efi_log(EFI_LOG_ERROR "%s", text.c_str()), -1);
    EXPECT_EQ(console_ascii(), "EFI stub: " + std::string(255, 'm') + "[Message truncated]\r\n");
}

struct Utf8Case {
    const char *name;
    const char *text;
    std::u16string units;
};

// Bytes that form no valid character each become a unit of the same value. The literal "\xf8" "a"
// is split because the hex escape would otherwise swallow the letter.
const Utf8Case utf8_cases[] = {
    {"line feed becomes CR LF", "a\nb", u"a\r\nb"},
    {"four-byte character becomes a surrogate pair", "\xf0\x9f\x98\x80", {0xD83D, 0xDE00}},
    {"two- and three-byte characters", "\xc3\xa9\xe2\x82\xac", {0x00E9, 0x20AC}},
    {"overlong form is read byte by byte", "\xc0\x80" "x", {0x00C0, 0x0080, 'x'}},
    {"lone lead byte", "\xe9", {0x00E9}},
    {"lead byte cut short by the end", "a\xe2\x82", {'a', 0x00E2, 0x0082}},
    {"encoded surrogate is invalid", "\xed\xa0\x80", {0x00ED, 0x00A0, 0x0080}},
    {"above U+10FFFF is invalid", "\xf4\x90\x80\x80", {0x00F4, 0x0090, 0x0080, 0x0080}},
    {"five leading ones", "\xf8" "a", {0x00F8, 'a'}},
};

TEST_F(EfiLog, Utf8Conversion)
{
    for (const Utf8Case &c : utf8_cases) {
        clear_console();
        efi_put_utf8(c.text);
        EXPECT_EQ(console(), c.units) << c.name;
    }
}

TEST_F(EfiLog, EmptyTextCallsNothing)
{
    efi_put_utf8("");
    EXPECT_TRUE(pieces().empty());
}

// A piece goes out once it holds at least 126 units, and the remainder follows at the end: 126 +
// 126 + 48 = 300.
TEST_F(EfiLog, LongTextGoesOutInPieces)
{
    efi_put_utf8(std::string(300, 'a').c_str());
    ASSERT_EQ(pieces().size(), 3u);
    EXPECT_EQ(pieces()[0].size(), 126u);
    EXPECT_EQ(pieces()[1].size(), 126u);
    EXPECT_EQ(pieces()[2].size(), 48u);
}

// The last character before the flush point may add two units.
TEST_F(EfiLog, PieceMayEndWithTwoUnitCharacter)
{
    // At 125 units the first piece is not yet full, so CR LF brings it to 127; the surrogate pair
    // brings the second to exactly 126. Neither pair is split between pieces.
    std::string text = std::string(125, 'a') + "\n" + std::string(124, 'b') + "\xf0\x9f\x98\x80" + "c";
    efi_put_utf8(text.c_str());
    ASSERT_EQ(pieces().size(), 3u);
    EXPECT_EQ(pieces()[0], std::u16string(125, 'a') + u"\r\n");
    EXPECT_EQ(pieces()[1], std::u16string(124, 'b') + u"\xD83D\xDE00");
    EXPECT_EQ(pieces()[2], u"c");
}

} // namespace
