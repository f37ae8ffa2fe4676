/*
 * Compares, measures and searches NUL-terminated strings and turns text into numbers. The number
 * parsers share choose_base, which moves past a prefix, and digit_value, whose result ends the
 * scan once it reaches the base. The lenient parsers stop at the first other character and report
 * where; the strict one rejects such text.
 */
#include "extract/string.hpp"

namespace {

constexpr unsigned not_a_digit = 0xFF;

// Only the hexadecimal digit characters count, whatever the base.
unsigned digit_value(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
    return not_a_digit;
}

bool is_x(char c) { return c == 'x' || c == 'X'; }

// Applies the prefix rules for base 0 (choose from the text) and base 16
// (skip an 0x whatever follows); returns the base to scan with.
unsigned choose_base(const char*& s, unsigned base) {
    // "0x1f" continues at "1f" in base 16 and "017" is octal 15. "0xg" has no hexadecimal digit
    // after the x, so it is read as octal: value 0, stopping at the x.
    if (base == 0) {
        if (s[0] == '0' && is_x(s[1]) && digit_value(s[2]) < 16) {
            s += 2;
            return 16;
        }
        return s[0] == '0' ? 8 : 10;
    }
    if (base == 16 && s[0] == '0' && is_x(s[1]))
        s += 2;
    return base;
}

}  // namespace

int bytes_differ(const void* a, const void* b, u64 n) {
    const u8* x = static_cast<const u8*>(a);
    const u8* y = static_cast<const u8*>(b);
    for (u64 i = 0; i < n; ++i)
        if (x[i] != y[i]) return 1;
    return 0;
}

int string_compare(const char* a, const char* b) {
    for (u64 i = 0;; ++i) {
        const u8 x = static_cast<u8>(a[i]);
        const u8 y = static_cast<u8>(b[i]);
        if (x != y) return x - y;
        if (x == 0) return 0;
    }
}

int string_compare_n(const char* a, const char* b, u64 n) {
    for (u64 i = 0; i < n; ++i) {
        const u8 x = static_cast<u8>(a[i]);
        const u8 y = static_cast<u8>(b[i]);
        if (x != y) return x < y ? -1 : 1;
        if (x == 0) return 0;
    }
    return 0;
}

u64 string_length(const char* s) {
    u64 n = 0;
    while (s[n] != 0) ++n;
    return n;
}

u64 string_length_bounded(const char* s, u64 n) {
    u64 i = 0;
    while (i < n && s[i] != 0) ++i;
    return i;
}

char* string_find(const char* haystack, const char* needle) {
    const u64 needle_length = string_length(needle);
    if (needle_length == 0) return const_cast<char*>(haystack);
    u64 remaining = string_length(haystack);
    // remaining counts the bytes left before the terminator, so no comparison reads past it; a
    // needle longer than the haystack never enters the loop.
    for (; remaining >= needle_length; --remaining, ++haystack)
        if (!bytes_differ(haystack, needle, needle_length)) return const_cast<char*>(haystack);
    return nullptr;
}

char* string_find_char(const char* s, int c) {
    const char wanted = static_cast<char>(c);
    for (;; ++s) {
        // Testing for the match first lets a search for 0 return the terminator's address.
        if (*s == wanted) return const_cast<char*>(s);
        if (*s == 0) return nullptr;
    }
}

u64 parse_unsigned(const char* s, char** end, int base) {
    const unsigned b = choose_base(s, static_cast<unsigned>(base));
    u64 value = 0;
    for (unsigned d; (d = digit_value(*s)) < b; ++s)
        value = value * b + d;
    if (end) *end = const_cast<char*>(s);
    return value;
}

i64 parse_signed(const char* s, char** end, int base) {
    // The negation wraps: "-5" gives 2^64 - 5, which converts to -5. A lone "-" gives 0 with end
    // behind the sign.
    if (*s == '-') return static_cast<i64>(0 - parse_unsigned(s + 1, end, base));
    return static_cast<i64>(parse_unsigned(s, end, base));
}

int parse_unsigned_checked(const char* s, unsigned base, u64* result) {
    // The overflow test below divides by the base and relies on no base of
    // at most 16 overflowing while the value is below 2^60.
    if (base > 16) return -22;
    if (*s == '+') ++s;
    const unsigned b = choose_base(s, base);

    constexpr u64 always_safe = (u64{1} << 60) - 1;
    u64 value = 0;
    bool any_digit = false;
    bool overflowed = false;
    for (unsigned d; (d = digit_value(*s)) < b; ++s) {
        any_digit = true;
        // Up to 2^60 - 1, even 16 * value + 15 fits in 64 bits, so the division is skipped. Above
        // that the test is exact: in base 10, 1844674407370955161 may still take the digit 5, but
        // 6 overflows.
        if (value > always_safe && value > (~u64{0} - d) / b) overflowed = true;
        value = value * b + d;
    }
    // The scan runs on after an overflow, and this test comes first, so an overflowing number with
    // trailing text gives -34.
    if (overflowed) return -34;
    if (!any_digit) return -22;
    // One final newline is accepted; a second one counts as trailing text.
    if (*s == '\n') ++s;
    if (*s != 0) return -22;
    *result = value;
    return 0;
}
