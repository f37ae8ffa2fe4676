#pragma once
// What the GHCB page and the #VC handlers ask of the rest of the image,
// answered by the tests: page-table changes, fatal halts, feature flags,
// XCR0 and the CPUID table.
#include <functional>
#include <string>
#include <vector>

#include "coco/cpuid_table.hpp"
#include "image/types.hpp"

namespace fake {

struct fatal_halt {
    std::string message;
};

struct vc_platform_model {
    void reset() { *this = vc_platform_model{}; }

    int clear_encryption_result = 0;
    int set_encryption_result = 0;
    int clear_present_result = 0;
    std::vector<std::pair<std::string, u64>> page_calls;
    bool has_rdrand = true;
    int rdrand_tests = 0;
    u64 xcr0 = 0x7;
    // Unset: no table (-95), like a guest without one.
    std::function<int(cpuid_hv_callback, void*, cpuid_request*)> table_lookup;
};

extern vc_platform_model vc_platform;

}  // namespace fake
