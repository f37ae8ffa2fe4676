/*
 * Formats text in two passes, one to measure and one to fill.
 */
#include "tools/text_format.hpp"

#include <cstdio>

std::string vformat(const char* fmt, va_list args) {
    va_list again;
    // The measuring pass uses up args, so the filling pass needs a copy taken beforehand.
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, fmt, args);
    // A negative length, vsnprintf's error result, gives an empty string.
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    // The string's own terminator takes the NUL that vsnprintf writes.
    if (length > 0) std::vsnprintf(text.data(), text.size() + 1, fmt, again);
    va_end(again);
    return text;
}

std::string format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::string text = vformat(fmt, args);
    va_end(args);
    return text;
}
