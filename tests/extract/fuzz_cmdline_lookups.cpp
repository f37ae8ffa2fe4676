// The command-line lookups over arbitrary lines and names: the first input
// byte sets the name's length and the buffer size, the name follows, the
// rest is the line. The line is copied into an allocation that ends at its
// NUL, so any read past it is caught.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "extract/cmdline.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t name_length = std::min<std::size_t>(data[0] & 0x0F, size - 1);
    const int buffer_size = data[0] >> 4;
    const std::string name(reinterpret_cast<const char*>(data + 1), name_length);
    if (name.find('\0') != std::string::npos) return 0;

    const std::size_t line_length = size - 1 - name_length;
    char* line = static_cast<char*>(std::malloc(line_length + 1));
    std::memcpy(line, data + 1 + name_length, line_length);
    line[line_length] = 0;
    const u64 address = reinterpret_cast<std::uintptr_t>(line);
    const std::size_t scanned = std::strlen(line);

    std::vector<char> buffer(16, '#');
    const int length = cmdline_get_value(address, name.c_str(), buffer.data(), buffer_size);
    if (length < -1 || length > static_cast<int>(scanned)) std::abort();
    if (buffer_size > 0) {
        const std::size_t stored = strnlen(buffer.data(), buffer_size);
        if (stored >= static_cast<std::size_t>(buffer_size)) std::abort();
        if (length >= 0 && stored != std::min<std::size_t>(length, buffer_size - 1)) std::abort();
    }
    for (int i = buffer_size; i < 16; ++i)
        if (buffer[i] != '#') std::abort();

    const int position = cmdline_has_flag(address, name.c_str());
    if (position < 0 || position > static_cast<int>(scanned)) std::abort();
    if (position > 0) {
        const char* word = line + position - 1;
        if (position > 1 && static_cast<u8>(word[-1]) > 0x20) std::abort();
        if (std::strncmp(word, name.c_str(), name_length) != 0) std::abort();
        if (static_cast<u8>(word[name_length]) > 0x20) std::abort();
    }
    std::free(line);
    return 0;
}
