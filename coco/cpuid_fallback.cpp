// The CPUID-table lookup's callback for the time before a GHCB page exists.
// Kept apart from the lookup: whoever brings a lookup of their own (the #VC
// tests do) still links this one.
#include "coco/cpuid_table.hpp"
#include "coco/ghcb_msr.hpp"

int cpuid_fallback_msr(void*, cpuid_request* request) {
    if (ghcb_msr_cpuid(request) != 0) ghcb_msr_terminate(term_cpuid_hv.reason_set, term_cpuid_hv.reason_code);
    return 0;
}
