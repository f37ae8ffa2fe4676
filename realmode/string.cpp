// The setup's own copies of the string and number routines; the decompressor's
// live in a 64-bit library that the 16-bit part cannot link.
#include "realmode/cmdline.hpp"

// Compares, measures and searches strings and turns digits into numbers. The parsers share two
// helpers: skip_base_prefix settles the base and steps over 0x, and digit_value rates each
// character until one is no digit of that base. parse_unsigned and parse_signed can report where
// they stopped and let large values wrap, while the checked forms accept only a string that is a
// number as a whole.
int bytes_differ(const void* a, const void* b, u32 n) {
    const auto* x = static_cast<const u8*>(a);
    const auto* y = static_cast<const u8*>(b);
    for (u32 i = 0; i < n; ++i)
        if (x[i] != y[i]) return 1;
    return 0;
}

int string_compare(const char* a, const char* b) {
    for (;; ++a, ++b) {
        const u8 x = static_cast<u8>(*a);
        const u8 y = static_cast<u8>(*b);
        if (x != y) return x - y;
        if (x == 0) return 0;
    }
}

int string_compare_n(const char* a, const char* b, u32 n) {
    for (; n != 0; --n, ++a, ++b) {
        const u8 x = static_cast<u8>(*a);
        const u8 y = static_cast<u8>(*b);
        if (x != y) return x < y ? -1 : 1;
        if (x == 0) return 0;
    }
    return 0;
}

u32 string_length(const char* s) {
    u32 n = 0;
    while (s[n] != '\0') ++n;
    return n;
}

u32 string_length_bounded(const char* s, u32 n) {
    u32 i = 0;
    while (i < n && s[i] != '\0') ++i;
    return i;
}

const char* string_find(const char* haystack, const char* needle) {
    const u32 want = string_length(needle);
    // left is what remains of the haystack, so no compare reads past its end. An empty needle
    // matches at the first position.
    for (u32 left = string_length(haystack); left >= want; --left, ++haystack) {
        if (bytes_differ(haystack, needle, want) == 0) return haystack;
        if (left == 0) break;
    }
    return nullptr;
}

const char* string_find_char(const char* s, int c) {
    for (;; ++s) {
        // This test comes before the one for the terminator, so a search for 0 returns the end of
        // the string, not null.
        if (*s == static_cast<char>(c)) return s;
        if (*s == '\0') return nullptr;
    }
}

int is_hex_digit(int c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

namespace {

unsigned digit_value(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    // Bit 0x20 folds upper case into lower: 'F' becomes 'f' and gives 15. Callers test
    // is_hex_digit first.
    return static_cast<unsigned>((c | 0x20) - 'a' + 10);
}

const char* skip_base_prefix(const char* s, unsigned& base) {
    const bool hex_prefix = s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    if (base == 0) {
        // Without a hex digit behind it, 0x is no prefix: "0xg" is read in base 8 as 0 and stops
        // at the x.
        if (hex_prefix && is_hex_digit(s[2])) {
            base = 16;
            return s + 2;
        }
        base = s[0] == '0' ? 8 : 10;
        return s;
    }
    return base == 16 && hex_prefix ? s + 2 : s;
}

}  // namespace

u64 parse_unsigned(const char* s, char** end, int base) {
    unsigned b = static_cast<unsigned>(base);
    s = skip_base_prefix(s, b);
    u64 value = 0;
    for (; is_hex_digit(*s) && digit_value(*s) < b; ++s) value = value * b + digit_value(*s);
    if (end != nullptr) *end = const_cast<char*>(s);
    return value;
}

i32 parse_signed(const char* s, char** end, int base) {
    // Negating as unsigned keeps the wrap defined: "-5" becomes 0xFFFFFFFB, which converts to -5.
    if (*s == '-') return static_cast<i32>(0u - static_cast<u32>(parse_unsigned(s + 1, end, base)));
    return static_cast<i32>(parse_unsigned(s, end, base));
}

int parse_unsigned_checked(const char* s, int base, u64* result) {
    if (*s == '+') ++s;
    unsigned b = static_cast<unsigned>(base);
    s = skip_base_prefix(s, b);
    u64 value = 0;
    bool overflowed = false;
    bool any = false;
    for (; is_hex_digit(*s) && digit_value(*s) < b; ++s) {
        any = true;
        u64 next;
        // The loop runs on after an overflow, so -34 takes precedence over a bad character further
        // on.
        if (__builtin_mul_overflow(value, static_cast<u64>(b), &next) ||
            __builtin_add_overflow(next, static_cast<u64>(digit_value(*s)), &next))
            overflowed = true;
        value = next;
    }
    if (overflowed) return -34;
    if (!any) return -22;
    // One newline may end the number: "12\n" passes, "12 " does not.
    if (*s == '\n') ++s;
    if (*s != '\0') return -22;
    *result = value;
    return 0;
}

int parse_unsigned_checked32(const char* s, int base, u32* result) {
    u64 value;
    const int status = parse_unsigned_checked(s, base, &value);
    if (status != 0) return status;
    if (value > 0xFFFF'FFFFu) return -34;
    *result = static_cast<u32>(value);
    return 0;
}
