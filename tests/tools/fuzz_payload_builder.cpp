// The builder reads kernels from outside: any bytes must end in a payload or
// a refusal, never a crash.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tools/payload_builder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const u8> elf(data, size);
    try {
        const payload::kernel_payload p = payload::build_payload(elf, payload::derive_relocations(elf), 1);
        (void)p;
    } catch (const payload::refusal&) {
    }
    try {
        (void)payload::parse_relocation_table(elf);
    } catch (const payload::refusal&) {
    }
    return 0;
}
