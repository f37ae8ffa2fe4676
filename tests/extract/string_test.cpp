/*
 * Checks the runtime's number parsers, string helpers and block routines. The parsers are tested
 * for value, stopping place and status, and the copies are compared with the host library's
 * memmove over sizes, alignments and overlaps. The block routines choose their method from
 * cpu_feature_state, which report_strings fills, so the exhaustive tests repeat for each kind of
 * processor. Overlap warnings are read back from the fixture's fake UART.
 */
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "extract/memory.hpp"
#include "extract/string.hpp"
#include "tests/extract/runtime_fixture.hpp"

namespace {

// Base 0 takes the base from the text: 0x before a hex digit means 16, another leading 0 means 8,
// anything else 10. Nothing signals an error; the caller learns from end how much was read, and 0
// consumed means no number. 2^64 + 1 wraps to 1 with all 20 digits consumed.
TEST(parse_unsigned, prefixes_bases_and_end) {
    struct Case {
        const char* text;
        int base;
        u64 value;
        std::size_t consumed;
    } cases[] = {
        {"0x1f", 0, 31, 4},
        {"0X1F", 0, 31, 4},
        {"0x", 0, 0, 1},        // no hex digit after the prefix: octal 0, stops at x
        {"0xg", 0, 0, 1},
        {"017", 0, 15, 3},
        {"0", 0, 0, 1},
        {"90", 0, 90, 2},
        {"0x", 16, 0, 2},       // a given base 16 skips the prefix whatever follows
        {"0x1f", 16, 31, 4},
        {"1f", 16, 31, 2},
        {"12ab", 10, 12, 2},
        {"019", 8, 1, 2},
        {"zz", 36, 0, 0},       // letters beyond f are no digits for any base
        {"fg", 36, 15, 1},
        {"+5", 10, 0, 0},
        {" 5", 10, 0, 0},
        {"", 10, 0, 0},
        {"18446744073709551617", 10, 1, 20},  // wraps modulo 2^64
    };
    for (const Case& c : cases) {
        char* end = nullptr;
        EXPECT_EQ(parse_unsigned(c.text, &end, c.base), c.value) << c.text << " base " << c.base;
        EXPECT_EQ(static_cast<std::size_t>(end - c.text), c.consumed) << c.text << " base " << c.base;
    }
    // The end pointer is optional.
    EXPECT_EQ(parse_unsigned("42", nullptr, 0), 42u);
}

// The rest after the minus, prefix included, follows the rules of parse_unsigned, so -0x10 in base
// 0 is -16. A lone minus gives 0.
TEST(parse_signed, negates_after_minus) {
    char* end;
    EXPECT_EQ(parse_signed("-0x10", &end, 0), -16);
    EXPECT_EQ(parse_signed("17", &end, 10), 17);
    EXPECT_EQ(parse_signed("-", &end, 10), 0);
}

// Here the whole text must be a number: one leading plus and one final newline are allowed, other
// malformed text gives -22, and a value above 2^64 - 1 gives -34. Sixty-four binary ones are
// exactly 2^64 - 1 and still fit.
TEST(parse_unsigned_checked, results_and_errors) {
    struct Case {
        const char* text;
        unsigned base;
        int status;
        u64 value;  // expected when status is 0
    } cases[] = {
        {"+42\n", 10, 0, 42},
        {"42", 0, 0, 42},
        {"42 ", 10, -22, 0},
        {"42\n\n", 10, -22, 0},
        {"", 10, -22, 0},
        {"+", 10, -22, 0},
        {"-1", 10, -22, 0},
        {"0x", 16, -22, 0},
        {"0x10", 0, 0, 16},
        {"18446744073709551616", 10, -34, 0},
        {"18446744073709551615", 10, 0, 18446744073709551615u},
        {"0xffffffffffffffff", 0, 0, 18446744073709551615u},
        {"0x10000000000000000", 0, -34, 0},
        {"99999999999999999999x", 10, -34, 0},  // overflow is reported before trailing text
        {"1111111111111111111111111111111111111111111111111111111111111111", 2, 0,
         18446744073709551615u},
        {"10", 17, -22, 0},  // above 16 the overflow test would not hold
        {"10", 36, -22, 0},
    };
    for (const Case& c : cases) {
        // This marker must survive every failure: the result is written only on success.
        u64 result = 0xDEAD;
        EXPECT_EQ(parse_unsigned_checked(c.text, c.base, &result), c.status) << c.text << " base " << c.base;
        EXPECT_EQ(result, c.status == 0 ? c.value : 0xDEAD) << c.text;
    }
}

// string_compare returns the difference of the first unequal bytes, with the NUL counting as 0, so
// ab against abc gives -'c'. string_compare_n gives only -1, 0 or 1 and stops at the NUL or after
// n bytes, whichever comes first.
TEST(string_routines, comparisons) {
    struct Case {
        const char* a;
        const char* b;
        u64 n;
        int compare;    // string_compare
        int compare_n;  // string_compare_n over n
    } cases[] = {
        {"ab", "abc", 3, -'c', -1},
        {"abc", "ab", 3, 'c', 1},
        {"abc", "abd", 2, 'c' - 'd', 0},
        {"a", "b", 1, -1, -1},
        {"b", "a", 0, 1, 0},
        {"same", "same", 100, 0, 0},
        {"\xff", "\x01", 1, 0xFE, 1},  // bytes compare unsigned
    };
    for (const Case& c : cases) {
        EXPECT_EQ(string_compare(c.a, c.b), c.compare) << c.a << " / " << c.b;
        EXPECT_EQ(string_compare_n(c.a, c.b, c.n), c.compare_n) << c.a << " / " << c.b;
    }
    EXPECT_EQ(bytes_differ("abc", "abd", 2), 0);
    // Length 3 takes in the unequal last byte; the result says only that the areas differ, not
    // which is greater.
    EXPECT_EQ(bytes_differ("abc", "abd", 3), 1);
    EXPECT_EQ(bytes_differ("x", "y", 0), 0);
}

TEST(string_routines, lengths_and_searches) {
    EXPECT_EQ(string_length(""), 0u);
    EXPECT_EQ(string_length("hello"), 5u);
    // Has no NUL, so the bounded length must stop by its limit alone.
    const char unterminated[3] = {'a', 'b', 'c'};
    EXPECT_EQ(string_length_bounded(unterminated, 3), 3u);
    EXPECT_EQ(string_length_bounded("ab", 10), 2u);
    EXPECT_EQ(string_length_bounded("ab", 0), 0u);

    const char* hay = "abcabd";
    EXPECT_EQ(string_find(hay, ""), hay);
    EXPECT_EQ(string_find(hay, "abd"), hay + 3);
    EXPECT_EQ(string_find(hay, "abe"), nullptr);
    EXPECT_EQ(string_find("ab", "abc"), nullptr);
    EXPECT_EQ(string_find_char(hay, 'c'), hay + 2);
    // The terminator belongs to the searched range, so 0 is found at index 6.
    EXPECT_EQ(string_find_char(hay, 0), hay + 6);
    EXPECT_EQ(string_find_char(hay, 'z'), nullptr);
    EXPECT_EQ(string_find_char(hay, 0x100 + 'b'), hay + 1);  // only the low byte counts
}

// Needs the UART because memcpy reports an overlap on the console.
class memory_routines : public serial_runtime_fixture {};

// The text as the UART receives it, with a carriage return before each newline.
constexpr const char* overlap_warning = "\r\n\r\nAvoiding potentially unsafe overlapping memcpy()!\r\n\r\n";

// memcpy must copy correctly even when the areas overlap, but it warns if the destination lies
// above the source by less than n: 1 above with n = 4 warns, 20 above with n = 13 does not. A
// destination below the source, the same address and n = 0 stay silent.
TEST_F(memory_routines, copies_for_every_overlap) {
    struct Case {
        const char* name;
        int dst;  // offsets into one buffer
        int src;
        int n;
        bool warns;  // memcpy only
    } cases[] = {
        {"destination one above", 1, 0, 4, true},
        {"destination one below", 0, 1, 4, false},
        {"long, destination above", 3, 0, 29, true},
        {"long, destination below", 0, 5, 29, false},
        {"apart", 20, 0, 13, false},
        {"same area", 4, 4, 10, false},
        {"empty, would overlap", 1, 0, 0, false},
    };
    for (const Case& c : cases) {
        for (int which = 0; which < 2; ++which) {
            u8 expected[48], actual[48];
            // Distinct bytes make a misplaced one visible, and comparing the whole buffer later
            // also catches writes outside the destination.
            for (int i = 0; i < 48; ++i) expected[i] = actual[i] = static_cast<u8>(i + 1);
            std::memmove(expected + c.dst, expected + c.src, c.n);
            serial->sent.clear();
            void* r = which == 0 ? runtime::memmove(actual + c.dst, actual + c.src, c.n)
                                 : runtime::memcpy(actual + c.dst, actual + c.src, c.n);
            EXPECT_EQ(r, actual + c.dst);
            EXPECT_EQ(std::memcmp(actual, expected, sizeof actual), 0) << c.name << (which ? " memcpy" : " memmove");
            EXPECT_EQ(serial->sent, which == 1 && c.warns ? overlap_warning : "") << c.name;
        }
    }
}

// What the processor's flags allow the block routines: nothing while the
// flags are unread, fast strings for large sizes (ERMS) or for all (FSRM).
enum class strings { unread, erms, fsrm };

// Sets the flags directly instead of through CPUID, clearing them first so that nothing of the
// previous kind remains. Bit 9 of word 9 is ERMS and bit 4 of word 18 is FSRM; the FSRM kind has
// both. read_once marks the words as filled.
void report_strings(strings kind) {
    cpu_feature_state = {};
    if (kind == strings::unread) return;
    cpu_feature_state.read_once = 1;
    cpu_feature_state.words[9] = 1u << 9;
    if (kind == strings::fsrm) cpu_feature_state.words[18] = 1u << 4;
}

constexpr strings every_kind[] = {strings::unread, strings::erms, strings::fsrm};

// Without the i >> 8 term the pattern would repeat every 256 bytes and hide a copy taken from 256
// bytes off. With it, byte 0 is 1 and byte 256 is 2.
u8 pattern_byte(int i) { return static_cast<u8>(i * 7 + (i >> 8) + 1); }

TEST_F(memory_routines, copies_every_size_alignment_and_overlap) {
    // Offsets into one buffer; every size from 0 to 80 and some long ones.
    struct Case {
        const char* name;
        int dst;
        int src;
        bool warns;  // memcpy, for any size above 0
    } cases[] = {
        {"apart, destination misaligned", 3, 6000, false},
        {"apart, source misaligned", 6000, 5, false},
        {"destination 1 below", 100, 101, false},
        {"destination 7 below", 100, 107, false},
        {"destination 8 below", 100, 108, false},
        {"destination 33 below", 100, 133, false},
        {"destination 1 above", 101, 100, true},
        {"destination 9 above", 109, 100, true},
        {"destination 40 above", 140, 100, true},
        {"same area", 64, 64, false},
    };
    constexpr int sizes[] = {100, 513, 1000, 4097};
    // Must cover the highest offset plus the longest size, 6000 + 4097 = 10097.
    constexpr int buffer_size = 12'000;
    std::vector<int> lengths;
    for (int n = 0; n <= 80; ++n) lengths.push_back(n);
    lengths.insert(lengths.end(), std::begin(sizes), std::end(sizes));
    std::vector<u8> expected(buffer_size), actual(buffer_size);
    for (strings kind : every_kind) {
        report_strings(kind);
        for (const Case& c : cases) {
            for (int n : lengths) {
                // Overlapping cases only as far as the areas really overlap.
                if (c.warns && n <= c.dst - c.src) continue;
                for (int which = 0; which < 2; ++which) {
                    // Both buffers are refilled because the copy before changed them.
                    for (int i = 0; i < buffer_size; ++i) expected[i] = actual[i] = pattern_byte(i);
                    std::memmove(&expected[c.dst], &expected[c.src], n);
                    serial->sent.clear();
                    void* r = which == 0 ? runtime::memmove(&actual[c.dst], &actual[c.src], n)
                                         : runtime::memcpy(&actual[c.dst], &actual[c.src], n);
                    const std::string what = std::string(c.name) + (which ? " memcpy " : " memmove ") +
                                             std::to_string(n) + " kind " + std::to_string(int(kind));
                    // Assertions end the test at the first failure, since the loops run through
                    // thousands of combinations.
                    ASSERT_EQ(r, &actual[c.dst]) << what;
                    ASSERT_TRUE(actual == expected) << what;
                    ASSERT_EQ(serial->sent, which == 1 && c.warns && n > 0 ? overlap_warning : "") << what;
                }
            }
        }
    }
}

TEST_F(memory_routines, fills_every_size_and_alignment) {
    std::vector<int> lengths;
    for (int n = 0; n <= 80; ++n) lengths.push_back(n);
    lengths.insert(lengths.end(), {100, 513, 4097});
    // The furthest fill ends at 8 + 7 + 4097 = 4112, which leaves guard bytes on both sides.
    u8 buffer[4200];
    for (strings kind : every_kind) {
        report_strings(kind);
        for (int offset = 0; offset < 8; ++offset) {
            for (int n : lengths) {
                std::memset(buffer, 0xAA, sizeof buffer);
                ASSERT_EQ(runtime::memset(buffer + 8 + offset, 0x1234, n), buffer + 8 + offset);
                for (int i = 0; i < static_cast<int>(sizeof buffer); ++i) {
                    const bool inside = i >= 8 + offset && i < 8 + offset + n;
                    ASSERT_EQ(buffer[i], inside ? 0x34 : 0xAA)
                        << "size " << n << " offset " << offset << " byte " << i << " kind " << int(kind);
                }
            }
        }
    }
}

// Byte-string instructions are expected only from 512 bytes with ERMS and from 64 with FSRM, for
// copies and fills alike. The fake CPU counts them; the copied bytes are not looked at here.
TEST_F(memory_routines, string_instructions_only_where_the_processor_reports_them_fast) {
    struct Case {
        const char* name;
        strings kind;
        int dst;
        int src;
        int n;
        int strings_used;  // by one memmove, and by one memset of the same size
    } cases[] = {
        {"flags not read yet", strings::unread, 0, 5000, 4096, 0},
        {"ERMS, large", strings::erms, 0, 5000, 4096, 1},
        {"ERMS, short", strings::erms, 0, 5000, 511, 0},
        {"ERMS, from its threshold", strings::erms, 0, 5000, 512, 1},
        {"FSRM, short", strings::fsrm, 0, 5000, 64, 1},
        {"FSRM, below its threshold", strings::fsrm, 0, 5000, 63, 0},
        {"FSRM, destination below an overlapping source", strings::fsrm, 0, 1, 4096, 1},
    };
    static u8 buffer[10'000];
    for (const Case& c : cases) {
        report_strings(c.kind);
        // Clears the counts of the previous row; the flags just set live in cpu_feature_state and
        // are not part of the fake CPU.
        fake::fake_cpu.reset();
        runtime::memmove(buffer + c.dst, buffer + c.src, c.n);
        EXPECT_EQ(fake::fake_cpu.count(fake::cpu_op::rep_movsb), c.strings_used) << c.name;
        runtime::memset(buffer + c.dst, 0, c.n);
        EXPECT_EQ(fake::fake_cpu.count(fake::cpu_op::rep_stosb), c.strings_used) << c.name;
    }
    // Upwards, a byte-string copy would repeat the bytes it has just written.
    report_strings(strings::fsrm);
    fake::fake_cpu.reset();
    // The destination starts 100 bytes inside the source, so this copy has to run from the end
    // down, even though size and flags would allow the string instruction.
    runtime::memmove(buffer + 100, buffer, 4096);
    EXPECT_EQ(fake::fake_cpu.count(fake::cpu_op::rep_movsb), 0);
}

TEST(memset_routine, fills_low_byte_only) {
    u8 buffer[20];
    std::memset(buffer, 0xAA, sizeof buffer);
    // Seventeen bytes from offset 1 leave guards at 0 and 18.
    EXPECT_EQ(runtime::memset(buffer + 1, 0x1234, 17), buffer + 1);
    EXPECT_EQ(buffer[0], 0xAA);
    for (int i = 1; i < 18; ++i) EXPECT_EQ(buffer[i], 0x34);
    EXPECT_EQ(buffer[18], 0xAA);
}

}  // namespace
