#pragma once
// An SEV guest for the start-up code: a processor whose CPUID and SEV_STATUS
// the test picks, the fake SEV platform (protocol versions 1 and 2, the
// SEV-SNP feature, page-state changes carried out), and the guest state
// cleared between cases.
#include <gtest/gtest.h>

#include <cstring>

#include "coco/ghcb_msr.hpp"
#include "coco/sev_boot.hpp"
#include "coco/sev_probe.hpp"
#include "coco/ghcb_page.hpp"
#include "coco/snp_pages.hpp"
#include "tests/coco/sev_guest_state.hpp"
#include "tests/fakes/fake_cpu.hpp"
#include "tests/fakes/fake_sev.hpp"

constexpr u64 sev_enabled = 0x1;
constexpr u64 sev_es = 0x3;
constexpr u64 sev_snp = 0x7;

constexpr u64 terminate_request(u32 set, u32 code) { return ghcb_msr_terminate_encode(set, code); }

class snp_guest : public ::testing::Test {
protected:
    void SetUp() override {
        fake::fake_cpu.reset();
        fake::fake_sev.reset();
        reset_sev_guest_state();
    }

    // A processor with SEV: encryption bit 51, EBX bit 31 as `no_touch`.
    void sev_processor(u64 status, bool no_touch = true, u32 eax_extra = 0) {
        fake::fake_cpu.set_cpuid(0x8000'0000, 0, {0x8000'001F, 0, 0, 0});
        fake::fake_cpu.set_cpuid(0x8000'001F, 0, {0x2 | eax_extra, 51u | (no_touch ? 1u << 31 : 0), 0, 0});
        fake::fake_cpu.msrs[sev_status_msr_number] = status;
        fake::fake_cpu.msrs[ghcb_msr_number] = 0;
    }

    const std::vector<u64>& requests() const { return fake::fake_sev.requests; }
    u64 last_request() const { return requests().empty() ? 0 : requests().back(); }
};
