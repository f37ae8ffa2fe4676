#include "extract/cmdline.hpp"

#include "image/boot_block.hpp"

namespace {

constexpr u64 scan_window_bytes = 0x10000;

struct scan_window {
    const u8* start;
    const u8* end;  // never read
};

scan_window window_of(u64 address) {
    const u64 end = (address & ~u64{0xF}) + scan_window_bytes;
    return {reinterpret_cast<const u8*>(static_cast<uptr>(address)),
            reinterpret_cast<const u8*>(static_cast<uptr>(end))};
}

bool is_separator(u8 c) { return c <= 0x20; }

// Consumes the bytes of name that the word at p starts with; true when all
// of them matched.
bool match_name(const u8*& p, const u8* end, const char* name) {
    for (; *name != 0; ++name, ++p)
        if (p >= end || *p != static_cast<u8>(*name)) return false;
    return true;
}

void skip_word(const u8*& p, const u8* end) {
    while (p < end && !is_separator(*p)) ++p;
}

}  // namespace

int cmdline_get_value(u64 address, const char* name, char* buffer, int size) {
    if (address == 0) return -1;
    const scan_window w = window_of(address);
    int length = -1;
    int stored = 0;
    for (const u8* p = w.start; p < w.end && *p != 0;) {
        if (is_separator(*p)) {
            ++p;
            continue;
        }
        if (match_name(p, w.end, name) && p < w.end && *p == '=') {
            // The last matching word wins: each one starts the buffer over.
            ++p;
            length = 0;
            stored = 0;
            for (; p < w.end && !is_separator(*p); ++p, ++length)
                if (stored + 1 < size) buffer[stored++] = static_cast<char>(*p);
        } else {
            skip_word(p, w.end);
        }
    }
    if (size > 0) buffer[stored] = 0;
    return length;
}

int cmdline_has_flag(u64 address, const char* name) {
    if (address == 0) return -1;
    const scan_window w = window_of(address);
    for (const u8* p = w.start; p < w.end && *p != 0;) {
        if (is_separator(*p)) {
            ++p;
            continue;
        }
        const u8* word = p;
        // The byte after the name must be read to end the word, so a word
        // that runs up to the window end never matches.
        if (match_name(p, w.end, name) && p < w.end && is_separator(*p))
            return static_cast<int>(word - w.start) + 1;
        skip_word(p, w.end);
    }
    return 0;
}

u64 boot_cmdline_address() {
    return command_line_address(*boot_block_at(active_boot_block));
}

int boot_cmdline_get_value(const char* name, char* buffer, int size) {
    return cmdline_get_value(boot_cmdline_address(), name, buffer, size);
}

int boot_cmdline_has_flag(const char* name) {
    return cmdline_has_flag(boot_cmdline_address(), name);
}
