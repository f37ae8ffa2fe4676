// The setup reads the command line in place through FS: the segment is the
// address's paragraph, so offsets up to 0xFFFF of it form the scan window.
#include "realmode/cmdline.hpp"

#include "realmode/machine.hpp"

namespace {

constexpr u32 window_end = 0x10000;

bool is_separator(u8 c) { return c <= 0x20; }

// The byte at pos, or NUL at the window end (which is never read).
u8 window_byte(u32 pos) { return pos < window_end ? fs_read_byte(static_cast<u16>(pos)) : 0; }

// Past the bytes of name that the word at pos starts with; true when all matched.
bool match_name(u32& pos, const char* name) {
    while (*name != '\0' && pos < window_end && window_byte(pos) == static_cast<u8>(*name)) {
        ++pos;
        ++name;
    }
    return *name == '\0';
}

void skip_word(u32& pos) {
    while (pos < window_end && !is_separator(window_byte(pos))) ++pos;
}

}  // namespace

int cmdline_get_value(u32 address, const char* name, char* buffer, int size) {
    if (address == 0) return -1;
    fs_load(static_cast<u16>(address >> 4));
    u32 pos = address & 0xF;
    int found = -1;
    int stored = 0;
    while (pos < window_end) {
        const u8 c = window_byte(pos);
        if (c == 0) break;
        if (is_separator(c)) {
            ++pos;
            continue;
        }
        if (match_name(pos, name) && pos < window_end && window_byte(pos) == '=') {
            ++pos;
            // The last matching word wins: every match copies from the start.
            stored = 0;
            int length = 0;
            for (u8 v; pos < window_end && !is_separator(v = window_byte(pos)); ++pos, ++length)
                if (stored < size - 1) buffer[stored++] = static_cast<char>(v);
            found = length;
        } else {
            skip_word(pos);
        }
    }
    if (size != 0) buffer[stored] = '\0';
    return found;
}

int cmdline_has_flag(u32 address, const char* name) {
    if (address == 0) return -1;
    fs_load(static_cast<u16>(address >> 4));
    const u32 first = address & 0xF;
    u32 pos = first;
    while (pos < window_end) {
        const u8 c = window_byte(pos);
        if (c == 0) break;
        if (is_separator(c)) {
            ++pos;
            continue;
        }
        const u32 start = pos;
        if (match_name(pos, name) && pos < window_end && is_separator(window_byte(pos)))
            return static_cast<int>(start - first + 1);
        skip_word(pos);
    }
    return 0;
}
