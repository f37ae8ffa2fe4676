/*
 * Plays the VMGEXIT instruction: logs the request in the fake GHCB MSR, then overwrites it with
 * the answer.
 */
#include "tests/coco/fake_hypervisor.hpp"

#include "coco/ghcb_msr.hpp"
#include "tests/fakes/fake_cpu.hpp"

namespace fake {
fake_hypervisor_model fake_hypervisor;
}

extern "C" void ghcb_vmgexit() {
    u64& msr = fake::fake_cpu.msrs[ghcb_msr_number];
    fake::fake_hypervisor.requests.push_back(msr);
    msr = fake::fake_hypervisor.answer ? fake::fake_hypervisor.answer(msr) : 0;
}
