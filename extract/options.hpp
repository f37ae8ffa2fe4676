#pragma once
// Walking a private, writable copy of the command line as param=value words.
#include "image/types.hpp"

// ISO/IEC 8859-1 classes, one byte of bits per byte value.
constexpr u8 char_class_upper = 0x01;
constexpr u8 char_class_lower = 0x02;
constexpr u8 char_class_digit = 0x04;
constexpr u8 char_class_control = 0x08;
constexpr u8 char_class_punctuation = 0x10;
constexpr u8 char_class_whitespace = 0x20;
constexpr u8 char_class_hex_letter = 0x40;
constexpr u8 char_class_space = 0x80;

struct character_class_array {
    u8 bits[256];
    constexpr u8 operator[](char c) const { return bits[static_cast<u8>(c)]; }
};
extern const character_class_array character_class_table;

inline bool char_is_whitespace(char c) {
    return (character_class_table[c] & char_class_whitespace) != 0;
}

[[nodiscard]] char* skip_whitespace(const char* s);
// Splits the word at args in place (NULs over the separator and the ending
// white space, quotes removed at the word's or value's ends); value is null
// for a word without '='. Returns where the next word starts.
char* next_param_split(char* args, char** param, char** value);
// A number (base chosen from the text) with an optional K, M, G, T, P or E.
u64 parse_size_suffixed(const char* s, char** end);
[[nodiscard]] bool option_list_contains(const char* list, const char* word);
int option_get_int(char** cursor, int* out);
char* option_get_int_list(const char* text, int count, int* ints);
