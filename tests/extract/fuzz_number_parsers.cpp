// The number parsers over arbitrary text: no read past the terminator, ends
// inside the text, and the strict parser agrees with the plain one whenever
// it accepts.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "extract/options.hpp"
#include "extract/string.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<char> text(data, data + size);
    text.push_back(0);
    const char* s = text.data();
    const char* last = s + std::strlen(s);

    for (int base : {0, 2, 8, 10, 16, 17, 36}) {
        char* end = nullptr;
        const u64 value = parse_unsigned(s, &end, base);
        if (end < s || end > last) std::abort();
        (void)parse_signed(s, &end, base);
        if (end < s || end > last) std::abort();

        u64 strict = 0;
        const int status = parse_unsigned_checked(s, static_cast<unsigned>(base), &strict);
        if (status != 0 && status != -22 && status != -34) std::abort();
        if (status == 0 && base > 16) std::abort();
        if (status == 0 && strict != parse_unsigned(s + (*s == '+'), nullptr, base)) std::abort();
        if (status == 0 && *s != '+' && strict != value) std::abort();
    }

    char* end = nullptr;
    (void)parse_size_suffixed(s, &end);
    if (end < s || end > last) std::abort();
    return 0;
}
