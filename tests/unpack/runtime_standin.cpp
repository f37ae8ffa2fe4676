// Until the runtime lands: the boot heap, and a fatal halt a test can catch.
#include <csetjmp>

#include "extract/unpack_deps.hpp"
#include "tests/unpack/unpack_harness.hpp"

alignas(8) u8 decompressor_heap[0x30000];
u64 heap_start;
u64 heap_limit;
u64 heap_cursor;
u32 heap_live_count;

void *heap_alloc(i32 size) {
    if (size < 0) return nullptr;
    u64 p = heap_cursor != 0 ? heap_cursor : heap_start;
    p = (p + 7) & ~u64{7};
    heap_cursor = p + static_cast<u64>(size);
    if (heap_limit != 0 && heap_cursor >= heap_limit) return nullptr;
    heap_live_count += 1;
    return reinterpret_cast<void *>(p);
}

namespace harness {
std::jmp_buf *fatal_landing;
const char *fatal_message;
}  // namespace harness

void fatal_error(const char *message) {
    harness::fatal_message = message;
    std::longjmp(*harness::fatal_landing, 1);
}
