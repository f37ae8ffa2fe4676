// The inspector reads files from anywhere: any bytes must end in facts or a
// clear error, and whatever it read must survive printing and checking.
#include <cstddef>
#include <cstdint>
#include <span>

#include "tools/inspector.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const u8> file(data, size);
    try {
        const inspector::image_facts image = inspector::read_image(file, 8u << 20);
        (void)inspector::describe(image);
        (void)inspector::check_image(image, file);
    } catch (const inspector::inspect_error&) {
    }
    return 0;
}
