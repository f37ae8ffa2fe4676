// The setup's command-line scanners, reading the line where the loader put it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "realmode/cmdline.hpp"
#include "tests/fakes/fake_machine.hpp"

namespace {

constexpr u32 line_at = 0x20000;

struct ValueCase {
    const char* name;
    const char* line;
    const char* key;
    int size;
    int result;
    const char* value;
};

TEST(RealModeCmdline, ValuedLookup) {
    const ValueCase cases[] = {
        {"last word wins", "a=1 a=22 b", "a", 32, 2, "22"},
        {"longer name does not match", "aa=1 a=2", "a", 32, 1, "2"},
        {"empty value", "a= b", "a", 32, 0, ""},
        {"bare word is no value", "a", "a", 32, -1, ""},
        {"cut to size - 1", "k=abcde", "k", 3, 5, "ab"},
        {"control bytes separate", "x\ty=7\nz", "y", 32, 1, "7"},
        {"earlyprintk", "quiet earlyprintk=serial,ttyS1 debug", "earlyprintk", 32, 12, "serial,ttyS1"},
    };
    for (const ValueCase& c : cases) {
        fake::reset();
        fake::poke(line_at, std::string(c.line) + '\0');
        char buffer[32];
        std::memset(buffer, 'X', sizeof buffer);
        EXPECT_EQ(cmdline_get_value(line_at, c.key, buffer, c.size), c.result) << c.name;
        EXPECT_STREQ(buffer, c.value) << c.name;
    }
}

TEST(RealModeCmdline, SizeZeroAndNoLineLeaveTheBuffer) {
    fake::reset();
    fake::poke(line_at, std::string("k=abcde") + '\0');
    char buffer[4] = {'Q', 'Q', 'Q', '\0'};
    EXPECT_EQ(cmdline_get_value(line_at, "k", buffer, 0), 5);
    EXPECT_STREQ(buffer, "QQQ");
    EXPECT_EQ(cmdline_get_value(0, "k", buffer, 4), -1);
    EXPECT_STREQ(buffer, "QQQ");
    EXPECT_EQ(cmdline_has_flag(0, "k"), -1);
}

struct FlagCase {
    const char* name;
    const char* line;
    const char* key;
    int result;
};

TEST(RealModeCmdline, FlagLookup) {
    const FlagCase cases[] = {
        {"position is 1-based", "a=1 a=22 b", "b", 10},
        {"valued word is no flag", "a=1 a=22 b", "a", 0},
        {"first occurrence", "x debug debug", "debug", 3},
        {"prefix of a word", "debugger", "debug", 0},
        {"tab separates", "q\tdebug", "debug", 3},
    };
    for (const FlagCase& c : cases) {
        fake::reset();
        fake::poke(line_at, std::string(c.line) + '\0');
        EXPECT_EQ(cmdline_has_flag(line_at, c.key), c.result) << c.name;
    }
}

// The scan window is the paragraph's segment: up to offset 0xFFFF of it.
TEST(RealModeCmdline, WindowFollowsTheParagraph) {
    fake::reset();
    const std::string filler(0x10000 - 5 - 4, 'f');  // from 0x2345 to 4 bytes before 0x12340
    fake::poke(0x2345, filler + " abc");
    fake::poke(0x12340, std::string(" x=1"));
    EXPECT_EQ(cmdline_has_flag(0x2345, "abc"), 0) << "the byte after the word lies beyond the window";
    EXPECT_EQ(fake::state().fs_loads.back(), 0x234);

    fake::poke(0x9F00 + 0xFFF0, std::string(" v=12345678901234567890"));  // value runs into the window end
    fake::poke(0x9F00, std::string(0xFFF0, 'w'));
    char buffer[32];
    EXPECT_EQ(cmdline_get_value(0x9F00, "v", buffer, sizeof buffer), 13);
    EXPECT_STREQ(buffer, "1234567890123") << "cut at linear 0x19F00";
    EXPECT_EQ(fake::state().fs_loads.back(), 0x9F0);
}

struct ParseCase {
    const char* text;
    int base;
    u64 value;
    size_t consumed;
};

TEST(RealModeStrings, ParseUnsigned) {
    const ParseCase cases[] = {
        {"0x1f", 0, 31, 4}, {"0x", 0, 0, 1}, {"017", 0, 15, 3}, {"0x", 16, 0, 2}, {"12ab", 10, 12, 2},
        {"115200n8", 0, 115200, 6},
    };
    for (const ParseCase& c : cases) {
        char* end;
        EXPECT_EQ(parse_unsigned(c.text, &end, c.base), c.value) << c.text;
        EXPECT_EQ(static_cast<size_t>(end - c.text), c.consumed) << c.text;
    }
}

TEST(RealModeStrings, CheckedParseAndCompare) {
    u32 v32 = 7;
    EXPECT_EQ(parse_unsigned_checked32("4294967296", 10, &v32), -34);
    EXPECT_EQ(parse_unsigned_checked32("+42\n", 10, &v32), 0);
    EXPECT_EQ(v32, 42u);
    u64 v = 0;
    EXPECT_EQ(parse_unsigned_checked("18446744073709551616", 10, &v), -34);
    EXPECT_EQ(parse_unsigned_checked("18446744073709551615", 10, &v), 0);
    EXPECT_EQ(v, 0xFFFF'FFFF'FFFF'FFFFull);
    EXPECT_EQ(parse_unsigned_checked("42 ", 10, &v), -22);
    EXPECT_EQ(string_compare("ab", "abc"), -'c');
    EXPECT_EQ(string_compare_n("abc", "abd", 2), 0);
    EXPECT_EQ(string_compare_n("a", "b", 1), -1);
    EXPECT_EQ(string_length_bounded("abcdef", 2), 2u);
}

}  // namespace
