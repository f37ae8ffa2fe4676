/*
 * Runs the unpacker on a payload held in host memory and turns both of its endings, a normal
 * return and a fatal halt, into one outcome. A test calls carry and reset_heap before unpack, and
 * keeps the payload vector alive and unchanged meanwhile.
 */
#include "tests/unpack/unpack_harness.hpp"

#include <csetjmp>

#include "extract/unpack_deps.hpp"

host_kernel_payload host_payload;

namespace harness {

extern std::jmp_buf *fatal_landing;
extern const char *fatal_message;

namespace {
std::vector<std::string> *reported_to;
void record_report(const char *message) { reported_to->push_back(message); }
}  // namespace

void carry(const std::vector<u8> &payload, u32 unpacked_image_length, u64 relocatable_span) {
    host_payload = {payload.data(), static_cast<u32>(payload.size()), unpacked_image_length, relocatable_span};
}

void reset_heap() {
    heap_start = reinterpret_cast<u64>(decompressor_heap);
    heap_limit = heap_start + sizeof decompressor_heap;
    heap_cursor = 0;
    heap_live_count = 0;
}

outcome unpack(u8 *output, u64 virtual_base) {
    outcome o{};
    reported_to = &o.reported;
    std::jmp_buf landing;
    fatal_landing = &landing;
    // fatal_error jumps here through fatal_landing, so setjmp returns a second time, with 1.
    if (setjmp(landing) == 0) {
        o.result = unpack_kernel_image(output, virtual_base, record_report);
    } else {
        o.fatal = fatal_message;
    }
    fatal_landing = nullptr;
    return o;
}

}  // namespace harness
