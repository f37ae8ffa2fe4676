#pragma once
// What the image knows of AMD memory encryption in this guest.
#include "image/types.hpp"

// 0 = no SEV. Bit 0 SEV enabled, bit 1 SEV-ES, bit 2 SEV-SNP, as SEV_STATUS
// reports them. Kept in initialised data: the 32-bit entry writes it before
// the copy, and the copy's clearing of zero-initialised data must not lose it.
extern u64 sev_status_copy;

constexpr u64 sev_status_es_active = 1u << 1;
