#pragma once
// The word rules of the two command-line lookups, shared by the decompressor
// and the 16-bit setup, which reach the line in different ways. A window
// gives the bytes of the 64 KiB scan window by their position from the
// start of the command line's 16-byte paragraph: byte(pos) for pos below
// scan_window_end. The line itself starts at position first (0 to 15).
#include "image/types.hpp"

namespace cmdline_scan {

constexpr u32 scan_window_end = 0x10000;

inline bool is_separator(u8 c) { return c <= 0x20; }

// Consumes the bytes of name that the word at pos starts with; true when all
// of them matched.
template <class Window>
bool match_name(const Window& w, u32& pos, const char* name) {
    for (; *name != 0; ++name, ++pos)
        if (pos >= scan_window_end || w.byte(pos) != static_cast<u8>(*name)) return false;
    return true;
}

template <class Window>
void skip_word(const Window& w, u32& pos) {
    while (pos < scan_window_end && !is_separator(w.byte(pos))) ++pos;
}

// Steps pos over separators to the start of the next word; false at the NUL
// or the window end.
template <class Window>
bool next_word(const Window& w, u32& pos) {
    for (; pos < scan_window_end; ++pos) {
        const u8 c = w.byte(pos);
        if (c == 0) return false;
        if (!is_separator(c)) return true;
    }
    return false;
}

// The length of the value of the last word name=value, cut to size - 1
// bytes in buffer and NUL-terminated; -1 when no word matches.
template <class Window>
int value(const Window& w, u32 first, const char* name, char* buffer, int size) {
    int length = -1;
    int stored = 0;
    for (u32 pos = first; next_word(w, pos);) {
        if (match_name(w, pos, name) && pos < scan_window_end && w.byte(pos) == '=') {
            // The last matching word wins: each one starts the buffer over.
            ++pos;
            length = 0;
            stored = 0;
            for (u8 v; pos < scan_window_end && !is_separator(v = w.byte(pos)); ++pos, ++length)
                if (stored + 1 < size) buffer[stored++] = static_cast<char>(v);
        } else {
            skip_word(w, pos);
        }
    }
    if (size > 0) buffer[stored] = 0;
    return length;
}

// The 1-based position of the first bare word name, 0 when there is none.
template <class Window>
int flag(const Window& w, u32 first, const char* name) {
    for (u32 pos = first; next_word(w, pos);) {
        const u32 word = pos;
        // The byte after the name must be read to end the word, so a word
        // that runs up to the window end never matches.
        if (match_name(w, pos, name) && pos < scan_window_end && is_separator(w.byte(pos)))
            return static_cast<int>(word - first) + 1;
        skip_word(w, pos);
    }
    return 0;
}

}  // namespace cmdline_scan
