#include "tests/coco/tdx_test_support.hpp"

#include "coco/accept_memory.hpp"
#include "extract/messages.hpp"
#include "tests/fakes/fake_cpu.hpp"
#include "tests/fakes/fake_tdx.hpp"

namespace tdx_test {

std::vector<std::string> warnings;

void fresh_platform(bool tdx_guest) {
    fake::fake_cpu.reset();
    fake::fake_tdx.reset();
    warnings.clear();
    cc_platform_probed = 0;
    tdx_guest_detected = 0;
    if (tdx_guest) fake::fake_cpu.set_cpuid(0x21, 0, tdx_signature);
}

}  // namespace tdx_test

void report_warning(const char *message) { tdx_test::warnings.emplace_back(message); }
void fatal_error(const char *message) { throw tdx_test::fatal_stop{message}; }
