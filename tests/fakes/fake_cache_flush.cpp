// The start-up's cache flush as the host has it, apart from the trap stubs:
// the page-table code that calls it needs none of the handlers they name.
#include "startup/ident_map.hpp"
#include "tests/fakes/fake_cpu.hpp"

// Nothing is cached on the host that could come back with another key; the
// fake processor only notes the flush, so that tests see its order.
extern "C" void flush_page_from_caches(u64 page) {
    fake::fake_cpu.log.push_back({fake::cpu_op::flush_page, page, 0});
}
