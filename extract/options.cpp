/*
 * Parses option text: it splits a command line into parameters, reads sizes and integer lists,
 * searches comma-separated lists, and builds the character class table behind the whitespace
 * tests. The splitter writes NULs into the caller's buffer, so its results point into that buffer
 * and live as long as it does. The integer list reader is built on the single integer reader,
 * whose return code tells it how to go on.
 */
#include "extract/options.hpp"

#include "extract/string.hpp"

namespace {

// Both bounds are inclusive, and bits are added with OR, so overlapping ranges combine: 0x41 ends
// up both upper and hex letter.
constexpr void mark(character_class_array& t, unsigned first, unsigned last, u8 bits) {
    for (unsigned c = first; c <= last; ++c) t.bits[c] |= bits;
}

constexpr character_class_array build_character_classes() {
    character_class_array t{};
    mark(t, 0x41, 0x5A, char_class_upper);
    mark(t, 0xC0, 0xD6, char_class_upper);
    mark(t, 0xD8, 0xDE, char_class_upper);
    mark(t, 0x61, 0x7A, char_class_lower);
    mark(t, 0xDF, 0xF6, char_class_lower);
    mark(t, 0xF8, 0xFF, char_class_lower);
    mark(t, 0x30, 0x39, char_class_digit);
    mark(t, 0x00, 0x1F, char_class_control);
    mark(t, 0x7F, 0x7F, char_class_control);
    mark(t, 0x21, 0x2F, char_class_punctuation);
    mark(t, 0x3A, 0x40, char_class_punctuation);
    mark(t, 0x5B, 0x60, char_class_punctuation);
    mark(t, 0x7B, 0x7E, char_class_punctuation);
    mark(t, 0xA1, 0xBF, char_class_punctuation);
    mark(t, 0xD7, 0xD7, char_class_punctuation);
    mark(t, 0xF7, 0xF7, char_class_punctuation);
    mark(t, 0x09, 0x0D, char_class_whitespace);
    mark(t, 0x20, 0x20, char_class_whitespace | char_class_space);
    mark(t, 0xA0, 0xA0, char_class_whitespace | char_class_space);
    mark(t, 0x41, 0x46, char_class_hex_letter);
    mark(t, 0x61, 0x66, char_class_hex_letter);
    return t;
}

}  // namespace

// Being constinit, the table is computed at compile time and can be used before any start-up code
// has run.
constinit const character_class_array character_class_table = build_character_classes();

char* skip_whitespace(const char* s) {
    while (char_is_whitespace(*s)) ++s;
    return const_cast<char*>(s);
}

// Cuts one parameter off args in place and returns the start of the next. For a="b c" d it gives
// param a, value b c without quotes, and returns a pointer to d. A parameter without '=' gets a
// null value.
char* next_param_split(char* args, char** param, char** value) {
    bool in_quotes = false;
    bool began_with_quote = false;
    if (*args == '"') {
        ++args;
        in_quotes = true;
        began_with_quote = true;
    }
    if (*args == 0) {
        *param = args;
        *value = nullptr;
        return args;
    }

    u64 i = 0;
    u64 separator = 0;  // 0 = none: an '=' as the very first byte never separates
    for (; args[i] != 0; ++i) {
        // Whitespace inside quotes does not end the parameter.
        if (char_is_whitespace(args[i]) && !in_quotes) break;
        if (separator == 0 && args[i] == '=')
            separator = i;
        else if (args[i] == '"')
            in_quotes = !in_quotes;
    }

    *param = args;
    if (separator != 0) {
        args[separator] = 0;
        *value = args + separator + 1;
        if (**value == '"') {
            ++*value;
            if (args[i - 1] == '"') args[i - 1] = 0;
        }
    } else {
        *value = nullptr;
    }
    // Handles a quote around the whole parameter, as in "a=b c", where the value branch leaves the
    // closing quote alone. An opening quote followed by text guarantees i is at least 1 here.
    if (began_with_quote && args[i - 1] == '"') args[i - 1] = 0;

    if (args[i] == 0) return args + i;
    args[i] = 0;
    return skip_whitespace(args + i + 1);
}

// The suffix scales by powers of 1024, so 4K gives 4 << 10 = 4096. Bits shifted past 64 are lost
// without notice, and end receives the position after the suffix.
u64 parse_size_suffixed(const char* s, char** end) {
    char* after;
    u64 value = parse_unsigned(s, &after, 0);
    int shift = 0;
    switch (*after) {
        case 'E': case 'e': shift = 60; break;
        case 'P': case 'p': shift = 50; break;
        case 'T': case 't': shift = 40; break;
        case 'G': case 'g': shift = 30; break;
        case 'M': case 'm': shift = 20; break;
        case 'K': case 'k': shift = 10; break;
        default: break;
    }
    if (shift != 0) {
        value <<= shift;
        ++after;
    }
    if (end) *end = after;
    return value;
}

// Matches whole items only: "foo" is found in "foobar,foo" at the second item, because the first
// has 'b' where a comma or NUL must follow.
bool option_list_contains(const char* list, const char* word) {
    if (*list == 0) return false;
    const u64 length = string_length(word);
    for (const char* item = list;;) {
        // Equal over the word's length means the item holds at least that
        // many bytes, so the byte after them is inside the list.
        if (string_compare_n(item, word, length) == 0 && (item[length] == ',' || item[length] == 0))
            return true;
        item = string_find_char(item, ',');
        if (item == nullptr) return false;
        ++item;
    }
}

// Returns 0 for no number, with the cursor unmoved; 1 when the number ends the list; 2 when a
// comma followed and was consumed; 3 when a '-' follows, which is left for the caller.
int option_get_int(char** cursor, int* out) {
    const char* s = *cursor;
    if (s == nullptr || *s == 0) return 0;
    const bool negative = *s == '-';
    if (negative) ++s;
    char* end;
    const u64 magnitude = parse_unsigned(s, &end, 0);
    if (end == s) return 0;
    if (out) *out = static_cast<int>(negative ? 0 - magnitude : magnitude);
    *cursor = end;
    if (*end == ',') {
        ++*cursor;
        return 2;
    }
    return *end == '-' ? 3 : 1;
}

// ints[0] receives the number of values and the rest follow, so "1-3,7" with count 5 gives 4, 1,
// 2, 3, 7. A count of 0 only counts, but ints must still have room for one element.
char* option_get_int_list(const char* text, int count, int* ints) {
    char* cursor = const_cast<char*>(text);
    int stored = 0;
    for (;;) {
        if (count != 0 && stored + 1 >= count) break;
        int first;
        int kind = option_get_int(&cursor, &first);
        if (kind == 0) break;
        int last = first;
        if (kind == 3) {
            ++cursor;  // the '-' of a range
            kind = option_get_int(&cursor, &last);
            if (kind == 0 || last < first) break;
        }
        // Testing for last before the increment keeps v from overflowing when last is the largest
        // int. A full array also ends the loop, cutting the range short.
        for (int v = first;; ++v) {
            if (count == 0)
                ints[0] = v;
            else if (stored + 1 < count)
                ints[stored + 1] = v;
            else
                break;
            ++stored;
            if (v == last) break;
        }
        if (kind != 2) break;
    }
    ints[0] = stored;
    return cursor;
}
