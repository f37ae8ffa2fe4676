/*
 * Answers the page-table, halt and CPU-flag calls in place of the image: each page change is
 * logged with its address and returns the result the test chose.
 */
#include "tests/coco/vc_platform.hpp"

#include "coco/vc.hpp"
#include "extract/cpu_flags.hpp"
#include "extract/messages.hpp"
#include "startup/ident_map.hpp"

namespace fake {
vc_platform_model vc_platform;
}

using fake::vc_platform;

int page_clear_encryption(u64 address) {
    vc_platform.page_calls.emplace_back("clear_encryption", address);
    return vc_platform.clear_encryption_result;
}
int page_set_encryption(u64 address) {
    vc_platform.page_calls.emplace_back("set_encryption", address);
    return vc_platform.set_encryption_result;
}
int page_clear_present(u64 address) {
    vc_platform.page_calls.emplace_back("clear_present", address);
    return vc_platform.clear_present_result;
}

// Throwing lets a test catch the halt and keeps control from returning to the caller.
void fatal_error(const char* message) { throw fake::fatal_halt{message}; }

bool cpu_flags_test(int bit) {
    ++vc_platform.rdrand_tests;
    return bit == cpu_feature_rdrand && vc_platform.has_rdrand;
}

