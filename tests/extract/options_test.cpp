/*
 * Runs the command-line helpers over tables of literal input. Each row fixes the parsed result
 * and, where a helper walks the text, the place it stops, because the caller continues from there.
 * next_param_split is tried on single words and then in a caller's loop, with skip_whitespace
 * finding the first word.
 */
#include <cstring>
#include <string>

#include "extract/options.hpp"
#include "extract/string.hpp"
#include "tests/extract/runtime_fixture.hpp"

namespace {

TEST(next_param_split, splits_in_place) {
    struct Case {
        const char* text;
        const char* param;
        const char* value;  // nullptr: no '='
        const char* rest;   // text where the next word starts
    } cases[] = {
        {"mem=4G nokaslr", "mem", "4G", "nokaslr"},
        {"\"a=b c\" d", "a", "b c", "d"},
        {"a=\"x y\" z", "a", "x y", "z"},
        {"a=x\"y", "a", "x\"y", ""},          // a quote inside the value stays
        {"a=x\"y z\" w", "a", "x\"y z\"", "w"},
        {"nokaslr", "nokaslr", nullptr, ""},
        {"=a=b", "=a", "b", ""},              // a leading '=' never separates
        {"a==b", "a", "=b", ""},
        {"quiet \t\xa0 next", "quiet", nullptr, "next"},
        {"a=", "a", "", ""},
        {"a=\"", "a", "", ""},
        {"\"\"", "", nullptr, ""},
        {"\"", "", nullptr, ""},
        {"", "", nullptr, ""},
        {"\"quoted", "quoted", nullptr, ""},
    };
    for (const Case& c : cases) {
        // The split ends words by writing into the text, so each row needs a writable copy. The
        // pushed zero makes size() count the terminator: for nokaslr it is 8, so next may reach
        // offset 7, the final NUL, but not pass it.
        std::string storage(c.text);
        storage.push_back(0);
        char* args = storage.data();
        char* param = nullptr;
        // Starts out non-null, so a null result shows that the call stored it.
        char* value = reinterpret_cast<char*>(1);
        char* next = next_param_split(args, &param, &value);
        EXPECT_STREQ(param, c.param) << c.text;
        if (c.value == nullptr)
            EXPECT_EQ(value, nullptr) << c.text;
        else
            EXPECT_STREQ(value, c.value) << c.text;
        EXPECT_STREQ(next, c.rest) << c.text;
        EXPECT_GE(next, args);
        EXPECT_LT(next, args + storage.size());
    }
}

TEST(next_param_split, walks_a_whole_line) {
    char line[] = "  \"msg=hello world\" mem=64M -- init=/bin/sh";
    std::string seen;
    // The returned cursor already stands on the next word, so blanks need skipping only once,
    // before the loop.
    for (char* cursor = skip_whitespace(line); *cursor != 0;) {
        char *param, *value;
        cursor = next_param_split(cursor, &param, &value);
        seen += std::string(param) + "|" + (value ? value : "(none)") + ";";
    }
    EXPECT_EQ(seen, "msg|hello world;mem|64M;--|(none);init|/bin/sh;");
}

// The prefix picks the base and the suffix then shifts the number: 0x10K is 16 << 10 = 0x4000,
// 010m is octal 8 << 20. A letter that is no suffix stays unread, so 5Q consumes one character.
TEST(parse_size_suffixed, suffixes) {
    struct Case {
        const char* text;
        u64 value;
        std::size_t consumed;
    } cases[] = {
        {"64M", 0x400'0000, 3},
        {"1g", 0x4000'0000, 2},
        {"5Q", 5, 1},
        {"0x10K", 0x4000, 5},
        {"2t", 0x200'0000'0000, 2},
        {"3P", 0xC'0000'0000'0000, 2},
        {"16E", 0, 3},  // modulo 2^64
        {"k", 0, 1},    // no digits, still a suffix
        {"010m", 8u << 20, 4},
    };
    for (const Case& c : cases) {
        char* end;
        EXPECT_EQ(parse_size_suffixed(c.text, &end), c.value) << c.text;
        EXPECT_EQ(static_cast<std::size_t>(end - c.text), c.consumed) << c.text;
    }
}

// A word must fill the whole space between commas or list ends. So a,,b contains the empty item,
// while an empty list contains nothing, not even the empty word.
TEST(option_list_contains, whole_items_only) {
    struct Case {
        const char* list;
        const char* word;
        bool found;
    } cases[] = {
        {"nochunk,novamap", "novamap", true},
        {"nochunk,novamap", "nochunk", true},
        {"nochunk,novamap", "nova", false},
        {"nochunk,novamap", "nochunkx", false},
        {"nochunk,novamap", "novamapx", false},
        {"", "", false},
        {"", "a", false},
        {"a,,b", "", true},
        {"debug", "debug", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(option_list_contains(c.list, c.word), c.found) << c.list << " / " << c.word;
}

TEST(character_class_table, classes) {
    struct Case {
        unsigned byte;
        u8 bits;
    } cases[] = {
        {0x00, 0x08}, {0x09, 0x28}, {0x0D, 0x28}, {0x1F, 0x08}, {0x20, 0xA0}, {0x21, 0x10},
        {0x30, 0x04}, {0x41, 0x41}, {0x47, 0x01}, {0x61, 0x42}, {0x7A, 0x02}, {0x7F, 0x08},
        {0x80, 0x00}, {0x9F, 0x00}, {0xA0, 0xA0}, {0xA1, 0x10}, {0xC0, 0x01}, {0xD7, 0x10},
        {0xDF, 0x02}, {0xF7, 0x10}, {0xFF, 0x02},
    };
    for (const Case& c : cases)
        EXPECT_EQ(character_class_table.bits[c.byte], c.bits) << std::hex << c.byte;
    EXPECT_STREQ(skip_whitespace(" \t\n\xa0\v\fx"), "x");
    EXPECT_STREQ(skip_whitespace("\x01"), "\x01");
}

// The result tells what followed the number: 0 means there was no number and the value stays
// untouched, 1 the end of the text, 2 a comma that was consumed, 3 a hyphen left in place so that
// a range can be recognised.
TEST(option_integers, single_values_and_lists) {
    struct Case {
        const char* text;
        int result;
        int value;
        const char* rest;
    } cases[] = {
        {"12,3", 2, 12, "3"},
        {"-0x10", 1, -16, ""},
        {"7-9", 3, 7, "-9"},
        {"x", 0, 99, "x"},
        {"", 0, 99, ""},
    };
    for (const Case& c : cases) {
        // These are literals, so option_get_int may move the cursor but must not write through it.
        char* cursor = const_cast<char*>(c.text);
        int value = 99;
        EXPECT_EQ(option_get_int(&cursor, &value), c.result) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
        EXPECT_STREQ(cursor, c.rest) << c.text;
    }
    char* none = nullptr;
    EXPECT_EQ(option_get_int(&none, nullptr), 0);

    // Slot 0 receives the count and the other five the values, with 4-6 expanded. The array is
    // full after 9, so the returned pointer stands at the unread 10.
    int ints[6] = {};
    const char* list = "1,4-6,9,10";
    EXPECT_STREQ(option_get_int_list(list, 6, ints), "10");
    EXPECT_EQ(ints[0], 5);
    EXPECT_EQ(std::vector<int>(ints + 1, ints + 6), (std::vector<int>{1, 4, 5, 6, 9}));

    // Size 0 only counts: 1, 4, 5, 6, 9 and 10 make six, and there is no room here for a stored
    // value.
    int counted[1] = {};
    option_get_int_list(list, 0, counted);
    EXPECT_EQ(counted[0], 6);

    int reversed[4] = {};
    option_get_int_list("2,5-3,7", 4, reversed);
    EXPECT_EQ(reversed[0], 1) << "a range ending below its start stops the list";
}

}  // namespace
