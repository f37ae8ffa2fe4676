#include "tests/fakes/fake_sev_cpu.hpp"

#include "coco/ghcb_msr.hpp"
#include "tests/fakes/fake_cpu.hpp"

namespace fake {
fake_sev_cpu_model fake_sev_cpu;
}

namespace arch::host {

pvalidate_result pvalidate(u64 address, bool, bool validate) {
    fake::fake_sev_cpu.pvalidated.push_back({address, validate});
    return fake::fake_sev_cpu.pvalidate_answer;
}

u32 rmpadjust(u64 address, u64, u64) {
    fake::fake_sev_cpu.rmpadjusted.push_back(address);
    return fake::fake_sev_cpu.rmpadjust_answer;
}

u64 xgetbv(u32) { return fake::fake_sev_cpu.xcr0; }

u64 read_rflags() { return fake::fake_sev_cpu.rflags; }

void svsm_vmgexit(svsm_registers* registers) {
    ++fake::fake_sev_cpu.svsm_calls;
    if (fake::fake_sev_cpu.svsm) fake::fake_sev_cpu.svsm(*registers);
    // The same exit also answers the request left in the GHCB MSR.
    ghcb_vmgexit();
}

}  // namespace arch::host
