#pragma once
// What the GHCB page and the #VC handlers ask of the rest of the image,
// answered by the tests: page-table changes, fatal halts and feature flags.
#include <string>
#include <vector>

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
};

extern vc_platform_model vc_platform;

}  // namespace fake
