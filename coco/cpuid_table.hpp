#pragma once
// The CPUID answers an SEV-SNP guest trusts: the firmware's CPUID page, copied
// into the image, with the few registers that only the running processor or
// the hypervisor can know fixed up through a callback.
#include "coco/cpuid_request.hpp"
#include "image/types.hpp"

// Fills the request's four registers with the hypervisor's answer for its
// function and subfunction. The lookup does not examine the result.
using cpuid_hv_callback = int (*)(void* context, cpuid_request* request);

// 0, -95 when there is no table, -22 when the XSAVE size cannot be computed.
[[nodiscard]] int cpuid_table_lookup(cpuid_hv_callback callback, void* context,
                                     cpuid_request* request);

// The callback for the time before a GHCB page exists: the MSR protocol.
// Terminates the guest when the hypervisor does not answer; else 0.
int cpuid_fallback_msr(void* context, cpuid_request* request);
