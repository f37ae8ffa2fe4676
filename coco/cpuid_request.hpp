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

// Functions 4 to 0x24 whose answer depends on the subfunction, as bits of
// the function number, and the extended cache topology besides.
constexpr u64 subfunction_dependent_functions = 0x10'E195'A890;
constexpr u32 extended_cache_topology = 0x8000'001D;

constexpr bool cpuid_depends_on_subfunction(u32 function) {
    if (function == extended_cache_topology) return true;
    if (function < 4 || function > 0x24) return false;
    return (subfunction_dependent_functions >> function) & 1;
}
