#pragma once
// The hypervisor on the other side of VMGEXIT: it takes the request that the
// guest left in the GHCB MSR of the fake CPU and puts its answer there.
#include <cstdint>
#include <functional>
#include <vector>

#include "image/types.hpp"

namespace fake {

struct fake_hypervisor_model {
    void reset() { *this = fake_hypervisor_model{}; }

    // Unset: the MSR reads back 0, a reply no request accepts.
    std::function<u64(u64 request)> answer;
    std::vector<u64> requests;
};

extern fake_hypervisor_model fake_hypervisor;

}  // namespace fake
