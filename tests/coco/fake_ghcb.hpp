#pragma once
// The hypervisor's side of exits made through a GHCB page: a VMGEXIT whose
// MSR holds the address of the active page is an exit through that page;
// anything else is an MSR-protocol request for the plain fake hypervisor.
#include <functional>
#include <vector>

#include "coco/ghcb_page.hpp"

namespace fake {

struct fake_ghcb_model {
    void reset();

    // Answers an exit by writing into the page, after SW_EXITINFO1 was set
    // to 0 (success); unset leaves the rest untouched.
    std::function<void(GHCB* page)> on_exit;
    // Answers MSR-protocol requests; unset reads back 0.
    std::function<u64(u64 request)> msr_answer;
    // The page as the guest left it at each exit.
    std::vector<GHCB> exits;
};

extern fake_ghcb_model fake_ghcb;

// Points fake_hypervisor at fake_ghcb; call after resetting fake_hypervisor.
void install_ghcb_hypervisor();

}  // namespace fake
