/*
 * Sends each fake VMGEXIT either to the page model or to the MSR-protocol callback, depending on
 * whether the MSR value equals a nonzero active_ghcb.
 */
#include "tests/coco/fake_ghcb.hpp"

#include "tests/coco/fake_hypervisor.hpp"

namespace fake {

fake_ghcb_model fake_ghcb;

void fake_ghcb_model::reset() { *this = fake_ghcb_model{}; }

void install_ghcb_hypervisor() {
    fake_hypervisor.answer = [](u64 msr) -> u64 {
        if (active_ghcb != 0 && msr == active_ghcb) {
            auto* page = reinterpret_cast<GHCB*>(msr);
            // Copied before the reply is written, so tests see the guest's request.
            fake_ghcb.exits.push_back(*page);
            // A hypervisor always writes the result; success unless told otherwise.
            page->sw_exitinfo1 = 0;
            if (fake_ghcb.on_exit) fake_ghcb.on_exit(page);
            return msr;
        }
        return fake_ghcb.msr_answer ? fake_ghcb.msr_answer(msr) : 0;
    };
}

}  // namespace fake
