/*
 * Runs efi_format and efi_vformat over tables of format strings and checks the stored text, the
 * returned length and the bytes that must stay untouched. Each table row carries a small function
 * that makes the call with its own arguments, and a loop runs it on a buffer filled beforehand
 * with a marker byte. Separate tests cover reuse of one argument list, decimal output against the
 * host's snprintf, and wide strings that end right at an unreadable page. The tests share only
 * constant data and can run in any order.
 */
#include "efi/format.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Each row formats into the buffer it is given; the result must equal the
// expected text (which may hold NUL bytes) and its length.
struct Case {
    const char *name;
    // A lambda without captures converts to this pointer type, so every row can pass its own
    // number and types of variadic arguments.
    int (*run)(char *buffer, u64 size);
    std::string expected;
};

const char16_t e_acute[] = u"a\u00e9";
// A surrogate pair for one character: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which takes four
// bytes in UTF-8.
const char16_t pair[] = {0xD83D, 0xDE00, 0};
// A high surrogate with no low one after it becomes U+FFFD, three bytes, and the 'A' behind it
// must still be printed.
const char16_t lone_high[] = {0xD83D, 'A', 0};
const char16_t lone_low[] = {0xDE00, 'b', 0};
const char16_t three_byte[] = {0x20AC, 0};

// Some rows differ from standard C: %#x of 0 keeps its prefix, and an unrecognised conversion ends
// the output for good, so the length counts only what came before it. A precision turns zero
// padding off, so %08.3d of 7 is five spaces and 007. A prefix counts towards the width: %#05x of
// 10 has room for two zeros, giving 0x00a. A negative star width means left-justified, and a
// negative star precision counts as none.
const Case format_cases[] = {
    {"integer widths, justification and signs",
     [](char *b, u64 n) { return efi_format(b, n, "%d|%5d|%-5d|%05d|%+d|% d", 42, 42, 42, -42, 42, 42); },
     "42|   42|42   |-0042|+42| 42"},
    {"plus wins over space; sign flags ignored off d and i",
     [](char *b, u64 n) { return efi_format(b, n, "%+ d|%+u|% x|%+i", 5, 5u, 5u, -5); }, "+5|5|5|-5"},
    {"alternate forms", [](char *b, u64 n) { return efi_format(b, n, "%#x|%#X|%#o|%#o|%x", 0, 255, 8, 0, 0); },
     "0x0|0XFF|010|0|0"},
    {"alternate form with zero precision of zero and on decimal",
     [](char *b, u64 n) { return efi_format(b, n, "[%#.0x][%#u][%#5x][%#05x]", 0, 7u, 10u, 10u); },
     "[][7][  0xa][0x00a]"},
    {"pointer is sixteen lower-case digits",
     [](char *b, u64 n) { return efi_format(b, n, "%p|%#p|%hp", u64{0x1234}, u64{0xABCDEF}, u64{0x1'0000'0000}); },
     "0000000000001234|0x0000000000abcdef|0000000100000000"},
    {"precision and zero padding",
     [](char *b, u64 n) { return efi_format(b, n, "[%.0d][%.0x][%08.3d][%-08d][%.3u]", 0, 0, 7, 7, 5u); },
     "[][][     007][7       ][005]"},
    {"zero padding counts sign and prefix",
     [](char *b, u64 n) { return efi_format(b, n, "[%06d][%+06d][%#08x][%06o]", -12, 12, 0xab, 8); },
     "[-00012][+00012][0x0000ab][000010]"},
    {"star width and precision",
     [](char *b, u64 n) { return efi_format(b, n, "[%*d][%.*d][%.*d][%-*d]", -4, 5, 4, 9, -1, 3, 3, 1); },
     "[5   ][0009][3][1  ]"},
    {"length qualifiers narrow and widen",
     [](char *b, u64 n) {
         // Each qualifier keeps only the low bits: 0x1FF becomes 0xFF, so -1 signed or 255
         // unsigned, and 0x18000 becomes 0x8000. The low 32 bits of 1 << 63 are zero, so plain %d
         // prints 0.
         return efi_format(b, n, "%hhd %hd %hhu %hu %d %ld", 0x1FF, 0x18000, 0x1FF, 0x18000,
                           u64{1} << 63, u64{1} << 63);
     },
     "-1 -32768 255 32768 0 -9223372036854775808"},
    {"64-bit extremes in every base",
     [](char *b, u64 n) { return efi_format(b, n, "%lu|%llx|%lX|%lo", ~u64{0}, ~u64{0}, ~u64{0}, ~u64{0}); },
     "18446744073709551615|ffffffffffffffff|FFFFFFFFFFFFFFFF|1777777777777777777777"},
    {"decimal groups carry across 16-bit parts",
     [](char *b, u64 n) {
         // 9999 and 10000 lie on either side of a four-digit group; 65536 and 4294967296 are the
         // first values to need the second and third 16-bit part. INT32_MIN has a magnitude that
         // does not fit in a signed 32-bit integer.
         return efi_format(b, n, "%lu %lu %lu %lu %lu %d", u64{9999}, u64{10000}, u64{65536}, u64{4294967296},
                           u64{10000000000000000000u}, INT32_MIN);
     },
     "9999 10000 65536 4294967296 10000000000000000000 -2147483648"},
    {"NULL strings by precision",
     [](char *b, u64 n) {
         // The text (null) is six characters long. A smaller precision drops it whole instead of
         // cutting it, so 5 prints nothing and 6 prints all of it.
         return efi_format(b, n, "[%s][%.5s][%.6s][%ls][%.2ls]", (char *)nullptr, (char *)nullptr, (char *)nullptr,
                           (char16_t *)nullptr, (char16_t *)nullptr);
     },
     "[(null)][][(null)][(null)][]"},
    {"narrow strings: precision cuts at a byte, flags other than '-' dropped",
     [](char *b, u64 n) { return efi_format(b, n, "[%.2s][%5s][%-5s][%05s][%.1s]", "abc", "ab", "ab", "ab", "\xc3\xa9"); },
     std::string("[ab][   ab][ab   ][   ab][\xc3]")},
    {"characters", [](char *b, u64 n) { return efi_format(b, n, "[%c][%3c][%-3c][%.0c][%03c]", 'x', 'y', 'z', 'w', 'v'); },
     "[x][  y][z  ][w][  v]"},
    {"a NUL character is stored and counted", [](char *b, u64 n) { return efi_format(b, n, "a%cb", 0); },
     std::string("a\0b", 3)},
    {"wide character of 0 prints nothing; others convert",
     [](char *b, u64 n) { return efi_format(b, n, "[%lc][%lc][%.0lc]", 0, 0xE9, 'q'); }, "[][\xc3\xa9][q]"},
    {"wide strings convert to UTF-8",
     [](char *b, u64 n) { return efi_format(b, n, "%ls|%ls|%ls|%ls|%ls", e_acute, pair, lone_high, lone_low, three_byte); },
     "a\xc3\xa9|\xf0\x9f\x98\x80|\xef\xbf\xbd" "A|\xef\xbf\xbd" "b|\xe2\x82\xac"},
    {"wide precision counts bytes and never splits a character",
     [](char *b, u64 n) { return efi_format(b, n, "[%.3ls][%.2ls][%.3ls][%.4ls][%6ls]", lone_high, e_acute, pair, pair, e_acute); },
     "[][a][][\xf0\x9f\x98\x80][   a\xc3\xa9]"},
    {"'ll' with s and c is narrow", [](char *b, u64 n) { return efi_format(b, n, "%lls%llc", "ab", 'c'); }, "abc"},
    {"percent literal", [](char *b, u64 n) { return efi_format(b, n, "100%%!"); }, "100%!"},
    {"unrecognised qualifier stops for good", [](char *b, u64 n) { return efi_format(b, n, "A%zuB%d", u64{1}, 2); }, "A"},
    {"percent after width is unrecognised", [](char *b, u64 n) { return efi_format(b, n, "%5%x", 1); }, ""},
    {"floating point is unrecognised", [](char *b, u64 n) { return efi_format(b, n, "x%fy", 1.0); }, "x"},
    {"lone percent at the end", [](char *b, u64 n) { return efi_format(b, n, "ab%"); }, "ab"},
};

TEST(EfiFormat, ConversionTable)
{
    for (const Case &c : format_cases) {
        char buffer[128];
        // The marker is not zero, so the check for a terminator passes only if one was really
        // written.
        std::memset(buffer, 0x5A, sizeof buffer);
        int length = c.run(buffer, sizeof buffer);
        EXPECT_EQ(length, static_cast<int>(c.expected.size())) << c.name;
        // Built with an explicit length, because a row may hold a NUL in the middle and a plain C
        // string would end there.
        EXPECT_EQ(std::string(buffer, c.expected.size()), c.expected) << c.name;
        EXPECT_EQ(buffer[c.expected.size()], 0) << c.name;
    }
}

// Stored bytes (terminator included) when the buffer is small; nothing lands
// beyond the buffer and the result is always the full length.
struct BoundedCase {
    const char *name;
    u64 size;
    int (*run)(char *buffer, u64 size);
    std::string stored;
    // The length of the full text without terminator, even when the buffer is too small: abcdef in
    // 4 bytes stores abc and returns 6.
    int length;
};

// A character that does not fit whole is never stored in part. In the last row the pair would need
// bytes 1 to 4, but byte 4 is for the terminator, so byte 1 becomes 0 and bytes 2 and 3 keep the
// marker. The result is still 1 + 4 + 1 = 6.
const BoundedCase bounded_cases[] = {
    {"plain text cut", 4, [](char *b, u64 n) { return efi_format(b, n, "abcdef"); }, std::string("abc\0", 4), 6},
    {"size 0 stores nothing", 0, [](char *b, u64 n) { return efi_format(b, n, "abc%d", 12345); }, "", 8},
    {"size 1 stores only the terminator", 1, [](char *b, u64 n) { return efi_format(b, n, "abc"); }, std::string("\0", 1), 3},
    {"padding beyond the end is counted", 3, [](char *b, u64 n) { return efi_format(b, n, "%10d", 1); },
     std::string("  \0", 3), 10},
    {"converted character that does not fit is blanked", 3,
     [](char *b, u64 n) { return efi_format(b, n, "%ls", e_acute); }, std::string("a\0\0", 3), 3},
    {"converted character fits with its terminator", 4,
     [](char *b, u64 n) { return efi_format(b, n, "%ls", e_acute); }, std::string("a\xc3\xa9\0", 4), 3},
    {"a pair that does not fit leaves no partial bytes", 5,
     [](char *b, u64 n) { return efi_format(b, n, "a%lsb", pair); }, std::string("a\0\x5a\x5a\0", 5), 6},
};

TEST(EfiFormat, BoundedBuffer)
{
    for (const BoundedCase &c : bounded_cases) {
        // Larger than any size in the table, so a write past the given size lands inside the
        // array, where the loop below can see it.
        char buffer[16];
        std::memset(buffer, 0x5A, sizeof buffer);
        EXPECT_EQ(c.run(buffer, c.size), c.length) << c.name;
        EXPECT_EQ(std::string(buffer, c.stored.size()), c.stored) << c.name;
        for (u64 i = c.size; i < sizeof buffer; ++i)
            EXPECT_EQ(buffer[i], 0x5A) << c.name << " wrote at " << i;
    }
}

// The caller's list is read through a copy: a second use sees the same arguments.
int format_twice(char *first, char *second, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    // In C, a list that a called function has stepped through may not be read again by the caller,
    // so the second call works only because the first one used its own copy.
    int a = efi_vformat(first, 32, format, args);
    int b = efi_vformat(second, 32, format, args);
    va_end(args);
    // Lengths that differ give -1, which no expected length can equal.
    return a == b ? a : -1;
}

TEST(EfiFormat, CallerListIsNotAdvanced)
{
    char first[32];
    char second[32];
    EXPECT_EQ(format_twice(first, second, "%d-%s", 7, "x"), 3);
    EXPECT_STREQ(first, "7-x");
    EXPECT_STREQ(second, "7-x");
}

// The decimal conversion avoids 64-bit division; compare it with the host's
// formatter over values that exercise every group and carry.
TEST(EfiFormat, DecimalAgreesWithHostOverWideRange)
{
    u64 value = 1;
    for (int i = 0; i < 20000; ++i) {
        // A fixed start value and unsigned wrap-around give the same sequence on every run, so a
        // failure can be repeated.
        value = value * 6364136223846793005u + 1442695040888963407u;
        // The shifts give values of at most 64, 48, 32 and 16 bits, and the remainder stays below
        // 100000, around the step from one group of four digits to two.
        for (u64 v : {value, value >> 16, value >> 32, value >> 48, value % 100000}) {
            char ours[32];
            char host[32];
            (void)efi_format(ours, sizeof ours, "%lu|%ld", v, v);
            std::snprintf(host, sizeof host, "%" PRIu64 "|%" PRId64, v, static_cast<int64_t>(v));
            ASSERT_STREQ(ours, host);
        }
    }
}

// A UTF-16 text placed right before an inaccessible page: the conversion
// must stop at its precision without touching the unit after it.
class GuardedText : public ::testing::Test {
protected:
    void SetUp() override
    {
        page = sysconf(_SC_PAGESIZE);
        void *p = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(p, MAP_FAILED);
        area = static_cast<u8 *>(p);
        // The second page becomes unreadable, so reading even one unit past the text crashes the
        // test instead of going unnoticed.
        ASSERT_EQ(mprotect(area + page, page, PROT_NONE), 0);
    }
    void TearDown() override { munmap(area, 2 * page); }

    // Puts the units right up against the unreadable page, with no terminator, so only the
    // precision can end the conversion. Three units start 6 bytes before the boundary. Each call
    // writes over the same area, so a returned text must be used before the next call.
    const char16_t *place(std::initializer_list<char16_t> units)
    {
        char16_t *text = reinterpret_cast<char16_t *>(area + page) - units.size();
        std::copy(units.begin(), units.end(), text);
        return text;
    }

    long page = 0;
    u8 *area = nullptr;
};

TEST_F(GuardedText, WideStringIsNotReadBeyondPrecision)
{
    char out[16];
    EXPECT_EQ(efi_format(out, sizeof out, "%.*ls", 3, place({'a', 'b', 'c'})), 3);
    EXPECT_STREQ(out, "abc");
    // Two units already fill the precision of three bytes, 1 for the letter and 2 for the accented
    // one, so the conversion has to count output bytes and not units.
    EXPECT_EQ(efi_format(out, sizeof out, "%.*ls", 3, place({'a', 0xE9})), 3);
    EXPECT_STREQ(out, "a\xc3\xa9");
    // No room for a pair: the unit after the high surrogate is not looked at.
    EXPECT_EQ(efi_format(out, sizeof out, "%.*ls", 3, place({'a', 0xD83D})), 1);
    EXPECT_STREQ(out, "a");
    // Here the pair fits its four bytes exactly, so both units are read and nothing after them.
    EXPECT_EQ(efi_format(out, sizeof out, "%.*ls", 4, place({0xD83D, 0xDE00})), 4);
    EXPECT_STREQ(out, "\xf0\x9f\x98\x80");
}

} // namespace
