// Until the CPUID table of an SEV-SNP guest is kept, there is no table: the
// #VC handlers then ask the hypervisor directly. Weak, so that the real
// lookup replaces these wherever both are linked.
#include "coco/cpuid_table.hpp"
#include "coco/ghcb_msr.hpp"

[[gnu::weak]] int cpuid_table_lookup(cpuid_hv_callback, void*, cpuid_request*) { return -95; }

[[gnu::weak]] int cpuid_fallback_msr(void*, cpuid_request* request) {
    if (ghcb_msr_cpuid(request) != 0) {
        ghcb_msr_terminate(term_cpuid_hv.reason_set, term_cpuid_hv.reason_code);
    }
    return 0;
}
