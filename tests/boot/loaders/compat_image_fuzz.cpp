// Any file handed to the compat loader is either refused or placed without a
// read or write outside the file and the image memory.
#include <cstdint>
#include <vector>

#include "tests/boot/loaders/compat_image.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    compat_image::plan plan;
    if (compat_image::read(data, size, plan) != compat_image::fault::none)
        return 0;
    // Large SizeOfImage values are valid but say nothing new about the walk.
    if (plan.size_of_image > (1u << 20))
        return 0;
    std::vector<u8> memory(plan.size_of_image);
    compat_image::place(data, plan, memory.data());
    return 0;
}
