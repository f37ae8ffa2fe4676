/*
 * Feeds hand-built UTF-16 load options to the command line builder and to the workaround for
 * boot-option records, then compares text, pointers, sizes and console output. Small helpers
 * assemble the input byte by byte, so one field can be made wrong while the rest stays valid. The
 * warned flags and the log level are globals that outlive a test, so the fixture resets them;
 * without that, an earlier record could silence warnings that a later test expects.
 */
#include "efi/load_options_cmdline.hpp"

#include <cstring>
#include <string>
#include <vector>

#include "efi/options.hpp"
#include "tests/efi/firmware_fixture.hpp"

namespace {

using namespace std::string_literals;
using bytes = std::vector<u8>;

// The low byte goes out first, so 0xD83D becomes 3D D8. No terminator is added: a case that wants
// a NUL puts it in the text.
bytes utf16(const std::u16string &text)
{
    bytes out;
    for (char16_t unit : text) {
        out.push_back(static_cast<u8>(unit));
        out.push_back(static_cast<u8>(unit >> 8));
    }
    return out;
}

// The length field counts the 4 header bytes too: file_node has 21 characters, thus 42 payload
// bytes and a length of 46, while end_node is a bare header of 4.
bytes node(u8 type, u8 sub_type, bytes payload = {})
{
    u16 length = static_cast<u16>(4 + payload.size());
    bytes out{type, sub_type, static_cast<u8>(length), static_cast<u8>(length >> 8)};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

const bytes end_node = node(0x7F, 0xFF);
const bytes file_node = node(0x04, 0x04, utf16(u"\\EFI\\BOOT\\BOOTX64.EFI"));

// A boot-option record: attributes, path length, description, nodes, data.
bytes load_option(u32 attributes, const std::vector<bytes> &nodes, const bytes &optional_data,
                  int path_length_error = 0)
{
    bytes path;
    for (const bytes &n : nodes)
        path.insert(path.end(), n.begin(), n.end());
    // Only the declared length takes the error; the nodes are stored whole. With file_node and
    // end_node the path is 50 bytes, so -1 declares 49 and 2 declares 52.
    u16 path_length = static_cast<u16>(path.size() + path_length_error);
    bytes out{static_cast<u8>(attributes), static_cast<u8>(attributes >> 8), static_cast<u8>(attributes >> 16),
              static_cast<u8>(attributes >> 24), static_cast<u8>(path_length), static_cast<u8>(path_length >> 8)};
    bytes description = utf16(std::u16string(u"Orvan") + u'\0');
    out.insert(out.end(), description.begin(), description.end());
    out.insert(out.end(), path.begin(), path.end());
    out.insert(out.end(), optional_data.begin(), optional_data.end());
    return out;
}

class LoadOptions : public FirmwareFixture {
protected:
    void SetUp() override
    {
        FirmwareFixture::SetUp();
        load_option_warned = 0;
        optional_data_warned = 0;
        efi_log_level = 5;
    }

    // Builds the line and checks that exactly it, terminator included, was
    // allocated as loader data.
    std::string build(const bytes &options, u32 size)
    {
        char *line = efi_build_cmdline_from_load_options(loaded_image(options.data(), size));
        EXPECT_NE(line, nullptr);
        // EXPECT_NE lets the function run on, so a null line must leave before it reaches the
        // string constructor.
        if (line == nullptr)
            return "<NULL>";
        std::string text(line);
        auto live = live_allocations();
        // The line is not freed here, so a second call within the same SetUp would find two blocks
        // and fail.
        EXPECT_EQ(live.size(), 1u);
        if (live.size() == 1) {
            EXPECT_EQ(live[0].size, text.size() + 1);
            EXPECT_EQ(live[0].type, static_cast<u32>(EFI_MEMORY_TYPE::EfiLoaderData));
        }
        return text;
    }
    std::string build(const bytes &options) { return build(options, static_cast<u32>(options.size())); }
};

struct LineCase {
    const char *name;
    bytes options;
    std::string line;
    std::string console;
};

std::u16string repeat(char16_t unit, size_t n) { return std::u16string(n, unit); }

// The limit is 2047 bytes of UTF-8 without the terminator; a longer line is cut at a blank outside
// quotes. In the quoted row one blank sits at offset 2000 and another, inside the quotes, at 2042:
// both are within the limit, but only the first counts, which leaves 2000 letters. The rejected
// records read as text: attributes 2 or 1 form one control character, and the zero unit after it
// ends the line.
const std::vector<LineCase> &line_cases()
{
    static const std::vector<LineCase> cases = {
        {"no options", {}, "", ""},
        {"plain text stops at NUL", utf16(u"root=/dev/vda quiet\0junk"s), "root=/dev/vda quiet", ""},
        {"line feed ends the line", utf16(u"quiet\nmore text"), "quiet", ""},
        {"no terminator: the size ends the line", utf16(u"nokaslr"), "nokaslr", ""},
        {"odd last byte is ignored", [] { bytes b = utf16(u"ab"); b.push_back('c'); return b; }(), "ab", ""},
        {"quotes stay in the line", utf16(u"a=\"b c\""), "a=\"b c\"", ""},
        {"surrogate pair and lone surrogates",
         utf16(std::u16string{'x', 0xD83D, 0xDE00, 0xDC00, 0xD800, 'y', 0xE9}),
         "x\xf0\x9f\x98\x80\xef\xbf\xbd\xef\xbf\xbdy\xc3\xa9", ""},
        {"high surrogate as the very last unit is dropped", utf16(std::u16string{'a', 0xD83D}), "a", ""},
        // The measure and the conversion share one rule for a lone half of a
        // pair, so its replacement is written as measured.
        {"lone high surrogate before a line feed", utf16(std::u16string{'a', 0xD83D, '\n', 'b'}),
         "a\xef\xbf\xbd", ""},
        {"lone high surrogate before a NUL", utf16(std::u16string{'a', 0xD83D, 0, 'b'}), "a\xef\xbf\xbd", ""},
        {"3000 letters without a blank cut to nothing", utf16(repeat('a', 3000)), "",
         "EFI stub: ERROR: Command line is too long: truncated to 0 bytes\r\n"},
        {"cut falls before the last blank outside quotes",
         utf16(repeat('a', 2000) + u" \"" + repeat('b', 40) + u" " + repeat('c', 40) + u"\""),
         std::string(2000, 'a'), "EFI stub: ERROR: Command line is too long: truncated to 2000 bytes\r\n"},
        {"one byte too many cuts at the blank", utf16(u"a " + repeat('b', 2046)), "a",
         "EFI stub: ERROR: Command line is too long: truncated to 1 bytes\r\n"},
        {"a boot-option record gives its optional data",
         load_option(1, {file_node, end_node}, utf16(u"console=ttyS0")), "console=ttyS0",
         "EFI stub: WARNING: [Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\r\n"
         "EFI stub: WARNING: [Firmware Bug]: Using OptionalData as a workaround\r\n"},
        {"a record with a reserved attribute is text", load_option(2, {file_node, end_node}, utf16(u"x")), "\x02", ""},
        {"a record whose path length disagrees is text",
         load_option(1, {file_node, end_node}, utf16(u"x"), 2), "\x01", ""},
    };
    return cases;
}

TEST_F(LoadOptions, CommandLineTable)
{
    for (const LineCase &c : line_cases()) {
        // TearDown comes first because the framework has already run SetUp, and it also runs the
        // final TearDown, so the calls stay paired. Rows cannot share a fixture, as build expects
        // exactly one live line.
        TearDown();
        SetUp();
        EXPECT_EQ(build(c.options), c.line) << c.name;
        EXPECT_EQ(console_ascii(), c.console) << c.name;
    }
}

// The limit counts UTF-8 bytes, not UTF-16 units: 2045 letters and a two-byte character make 2047,
// from 2046 units of input.
TEST_F(LoadOptions, LongestLineFitsWhole)
{
    std::string line = build(utf16(repeat('a', 2045) + u"\xE9"));
    EXPECT_EQ(line, std::string(2045, 'a') + "\xc3\xa9");
    EXPECT_EQ(console_ascii(), "");
}

TEST_F(LoadOptions, SizeWithoutOptionsIsEmpty)
{
    // A null pointer outweighs the size of 64 and still yields an allocated empty line, which
    // keeps it distinct from a failed allocation.
    char *line = efi_build_cmdline_from_load_options(loaded_image(nullptr, 64));
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line, "");
}

TEST_F(LoadOptions, AllocationFailureGivesNull)
{
    bytes options = utf16(u"quiet");
    fail_next_allocation(EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(efi_build_cmdline_from_load_options(loaded_image(options.data(), 10)), nullptr);
    EXPECT_TRUE(live_allocations().empty());
    EXPECT_EQ(console_ascii(), "");
}

// The initial RAM disk loader applies the workaround again to the same
// options: the firmware bug is reported once per boot.
TEST_F(LoadOptions, WarningsPrintOncePerBoot)
{
    bytes record = load_option(1, {file_node, end_node}, utf16(u"a"));
    EXPECT_EQ(build(record), "a");
    clear_console();
    void *options = record.data();
    u32 size = static_cast<u32>(record.size());
    // The flags set during build suppress the messages, not the workaround: the record is still
    // stripped down to the 2 bytes of its optional data.
    efi_apply_load_option_workaround(&options, &size);
    EXPECT_EQ(size, 2u);
    EXPECT_EQ(console_ascii(), "");
}

struct RecordCase {
    const char *name;
    bytes record;
    bool replaced;
    // Counted from the start of the record, and read only when replaced is true.
    u32 optional_offset;
};

const std::vector<RecordCase> &record_cases()
{
    // Header 6 bytes, description "Orvan\0" 12 bytes: the path starts at 18.
    const u32 path = 18;
    const u32 data = path + static_cast<u32>(file_node.size() + end_node.size());
    // Valid rows have their optional data at 18 + 46 + 4 = 68. The lambda raises the low length
    // byte of the first node from 46 to 255, past the end of the record; it can use path without a
    // capture because that is a constant.
    static const std::vector<RecordCase> cases = {
        {"valid record", load_option(0x1F09, {file_node, end_node}, utf16(u"x")), true, data},
        {"end node type with bit 7 set", load_option(1, {file_node, node(0xFF, 0xFF)}, utf16(u"x")), true, data},
        {"end-instance node does not end the path", load_option(1, {file_node, node(0x7F, 0x01)}, {}), false, 0},
        {"reserved attribute bit 1", load_option(2, {file_node, end_node}, {}), false, 0},
        {"reserved attribute bit 31", load_option(0x8000'0001, {file_node, end_node}, {}), false, 0},
        {"path length one short", load_option(1, {file_node, end_node}, utf16(u"x"), -1), false, 0},
        {"node shorter than its header", load_option(1, {node(1, 1), bytes{1, 1, 3, 0}, end_node}, {}), false, 0},
        {"node longer than the record", [] { bytes r = load_option(1, {file_node, end_node}, {}); r[path + 2] = 0xFF; return r; }(), false, 0},
        {"description without terminator", bytes{1, 0, 0, 0, 4, 0, 'a', 0, 'b', 0}, false, 0},
        {"shorter than the header", bytes{1, 0, 0, 0, 4}, false, 0},
    };
    return cases;
}

TEST_F(LoadOptions, RecordRecognition)
{
    for (const RecordCase &c : record_cases()) {
        // The workaround takes a non-const pointer, so each row runs on a copy of the shared
        // table's record. A replaced pointer leads into this same buffer, which must therefore
        // outlive it.
        bytes record = c.record;
        void *options = record.data();
        u32 size = static_cast<u32>(record.size());
        efi_apply_load_option_workaround(&options, &size);
        if (c.replaced) {
            EXPECT_EQ(options, record.data() + c.optional_offset) << c.name;
            EXPECT_EQ(size, record.size() - c.optional_offset) << c.name;
        } else {
            EXPECT_EQ(options, record.data()) << c.name;
            EXPECT_EQ(size, record.size()) << c.name;
        }
    }
}

TEST_F(LoadOptions, RecordWithoutOptionalDataLeavesNothing)
{
    bytes record = load_option(1, {file_node, end_node}, {});
    void *options = record.data();
    u32 size = static_cast<u32>(record.size());
    efi_apply_load_option_workaround(&options, &size);
    EXPECT_EQ(options, nullptr);
    EXPECT_EQ(size, 0u);
    // The direct call changed only the local pointer and size, so the builder still receives the
    // full record here.
    EXPECT_EQ(build(record), "");
}

TEST_F(LoadOptions, NullOptionsAreLeftAlone)
{
    void *options = nullptr;
    u32 size = 40;
    efi_apply_load_option_workaround(&options, &size);
    EXPECT_EQ(options, nullptr);
    EXPECT_EQ(size, 40u);
}

} // namespace
