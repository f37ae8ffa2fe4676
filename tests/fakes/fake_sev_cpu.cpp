#include "tests/fakes/fake_sev_cpu.hpp"

#include <string>

#include "coco/ghcb_msr.hpp"
#include "tests/fakes/fake_cpu.hpp"

namespace fake {
fake_sev_cpu_model fake_sev_cpu;
}

namespace {

// The processor knows PVALIDATE and RMPADJUST only inside an SEV-SNP guest;
// anywhere else they are undefined opcodes.
void require_snp(const char* instruction) {
    const auto& msrs = fake::fake_cpu.msrs;
    const auto status = msrs.find(sev_status_msr_number);
    if (status == msrs.end() || !(status->second & 0x4)) {
        throw fake::cpu_fault(std::string("#UD: ") + instruction + " outside an SEV-SNP guest");
    }
}

}  // namespace

namespace arch::host {

pvalidate_result pvalidate(u64 address, bool, bool validate) {
    require_snp("PVALIDATE");
    fake::fake_sev_cpu.pvalidated.push_back({address, validate});
    return fake::fake_sev_cpu.pvalidate_answer;
}

u32 rmpadjust(u64 address, u64, u64) {
    require_snp("RMPADJUST");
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
