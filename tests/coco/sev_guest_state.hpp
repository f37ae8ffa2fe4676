#pragma once
// The guest-support state that the image keeps in its own data, as a fresh
// boot finds it: for tests that run the SEV start-up more than once.
#include <cstring>

#include "coco/ghcb_msr.hpp"
#include "coco/ghcb_page.hpp"
#include "coco/sev_boot.hpp"
#include "coco/sev_probe.hpp"
#include "coco/snp_pages.hpp"

inline void reset_sev_guest_state() {
    sev_status_copy = 0;
    encryption_mask = 0;
    physical_address_mask = 0x000F'FFFF'FFFF'FFFF;
    ghcb_protocol_version = 0;
    snp_touch_after_validate = 0;
    std::memset(&snp_cpuid_copy, 0, sizeof snp_cpuid_copy);
    cpuid_std_max = cpuid_hv_max = cpuid_ext_max = 0;
    svsm_vmpl = 0;
    svsm_ca_address = 0;
    snp_accept_probed = 0;
    active_ghcb = 0;
}
