// Walks an arbitrary writable line with the word splitter: every word makes
// progress, and param, value and the next word stay inside the line.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "extract/options.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    char* line = static_cast<char*>(std::malloc(size + 1));
    std::memcpy(line, data, size);
    line[size] = 0;
    char* const last = line + size;

    for (char* cursor = skip_whitespace(line); *cursor != 0;) {
        char* param = nullptr;
        char* value = nullptr;
        char* next = next_param_split(cursor, &param, &value);
        if (next <= cursor || next > last) std::abort();
        if (param < cursor || param > last) std::abort();
        if (value != nullptr && (value <= param || value > last)) std::abort();
        cursor = next;
    }

    // The list test reads both texts only up to their terminators.
    const std::size_t half = size / 2;
    char* list = static_cast<char*>(std::malloc(half + 1));
    std::memcpy(list, data, half);
    list[half] = 0;
    char* word = static_cast<char*>(std::malloc(size - half + 1));
    std::memcpy(word, data + half, size - half);
    word[size - half] = 0;
    (void)option_list_contains(list, word);
    std::free(word);
    std::free(list);
    std::free(line);
    return 0;
}
