#pragma once
// One CPUID question and, once answered, the four result registers; the
// currency of every CPUID source of the guest (table, MSR protocol, GHCB).
#include "image/types.hpp"

struct cpuid_request {
    u32 function;
    u32 subfunction;
    u32 eax;
    u32 ebx;
    u32 ecx;
    u32 edx;
};
