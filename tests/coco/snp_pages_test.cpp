#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "coco/svsm.hpp"
#include "tests/coco/snp_fixture.hpp"

namespace {

constexpr u64 saved_ghcb_msr = 0xABC0'0000'1000;

class snp_pages : public snp_guest {
protected:
    void SetUp() override {
        snp_guest::SetUp();
        sev_processor(sev_snp);
        sev_status_copy = sev_snp;
        fake::fake_cpu.msrs[ghcb_msr_number] = saved_ghcb_msr;
    }

    // The page-state requests in order, then the validations in order.
    std::vector<std::string> steps() {
        std::vector<std::string> out;
        for (u64 request : requests()) {
            if ((request & ghcb_code_mask) != ghcb_page_state_request) continue;
            out.push_back(((request >> 52 & 0xF) == 1 ? "private " : "shared ") + hex(request & ~u64{0xFFF} & ((u64{1} << 52) - 1)));
        }
        for (const auto& p : fake::fake_sev.pvalidated) {
            out.push_back((p.validate ? "validate " : "rescind ") + hex(p.address));
        }
        return out;
    }
    static std::string hex(u64 v) {
        char text[24];
        std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(v));
        return text;
    }
};

TEST_F(snp_pages, private_changes_state_before_validating_shared_after_rescinding) {
    snp_page_make_private(0x1234'5000);
    ASSERT_EQ(requests().size(), 1u);
    EXPECT_EQ(requests()[0], 0x0010'0000'1234'5014u);
    ASSERT_EQ(fake::fake_sev.pvalidated.size(), 1u);
    EXPECT_TRUE(fake::fake_sev.pvalidated[0].validate);
    EXPECT_EQ(fake::fake_sev.state(0x1234'5000), fake::page_state::private_validated);
    EXPECT_EQ(fake::fake_cpu.msrs[ghcb_msr_number], saved_ghcb_msr);

    // The validation must come before the hypervisor hears of the change:
    // watch the log of MSR writes against the validations.
    fake::fake_sev.requests.clear();
    fake::fake_sev.pvalidated.clear();
    usize validations_before_request = 99;
    fake::fake_sev.msr_reply = [&](u64, u64 honest) {
        validations_before_request = fake::fake_sev.pvalidated.size();
        return honest;
    };
    snp_page_make_shared(0x1234'5000);
    EXPECT_EQ(validations_before_request, 1u);
    ASSERT_EQ(requests().size(), 1u);
    EXPECT_EQ(requests()[0], 0x0020'0000'1234'5014u);
    EXPECT_FALSE(fake::fake_sev.pvalidated[0].validate);
    EXPECT_EQ(fake::fake_sev.state(0x1234'5000), fake::page_state::shared);
    EXPECT_EQ(fake::fake_cpu.msrs[ghcb_msr_number], saved_ghcb_msr);
}

TEST_F(snp_pages, the_private_step_asks_the_hypervisor_first) {
    usize validations_before_request = 99;
    fake::fake_sev.msr_reply = [&](u64, u64 honest) {
        validations_before_request = fake::fake_sev.pvalidated.size();
        return honest;
    };
    snp_page_make_private(0x5000);
    EXPECT_EQ(validations_before_request, 0u);
}

TEST_F(snp_pages, without_snp_pages_are_left_alone) {
    sev_status_copy = sev_es;
    snp_page_make_private(0x5000);
    snp_page_make_shared(0x5000);
    EXPECT_TRUE(requests().empty());
    EXPECT_TRUE(fake::fake_sev.pvalidated.empty());
}

TEST_F(snp_pages, failures_terminate) {
    struct Case {
        const char* name;
        void (*hypervisor)();
        u64 request;
    };
    const Case cases[] = {
        {"state change refused", [] { fake::fake_sev.psc_accepted = false; }, terminate_request(1, 1)},
        {"state change reply code",
         [] {
             fake::fake_sev.msr_reply = [](u64 request, u64 honest) {
                 return (request & ghcb_code_mask) == ghcb_page_state_request ? 0x016 : honest;
             };
         },
         terminate_request(1, 1)},
        // The map holds the page as part of a 2 MiB page: PVALIDATE fails.
        {"pvalidate error", [] { fake::fake_sev.large_pages = {0}; }, terminate_request(1, 2)},
        // Acknowledged but not carried out: the page is still validated.
        {"page already in that state", [] { fake::fake_sev.psc_lies = true; }, terminate_request(1, 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        c.hypervisor();
        EXPECT_THROW(snp_page_make_private(0x7000), fake::cpu_halted);
        EXPECT_EQ(last_request(), c.request);
    }
}

TEST_F(snp_pages, a_range_is_handled_page_by_page) {
    struct Case {
        u64 start, end;
        std::vector<std::string> steps;
    };
    const Case cases[] = {
        {0x1000, 0x1000, {}},
        {0x1000, 0x3000, {"private 1000", "private 2000", "validate 1000", "validate 2000"}},
        // A start inside a page covers that page and no more than the end needs.
        {0x1800, 0x2800, {"private 1000", "private 2000", "validate 1000", "validate 2000"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        SetUp();
        snp_range_make_private(c.start, c.end);
        EXPECT_EQ(steps(), c.steps);
    }
}

// The other tests validate pages at addresses the host cannot read, with
// snp_touch_after_validate clear: a touch there would crash them. This one
// gives the touch a page it may read.
TEST_F(snp_pages, a_validated_page_is_touched_when_the_processor_needs_it) {
    alignas(4096) static u8 page[4096];
    snp_touch_after_validate = 1;
    snp_page_make_private(reinterpret_cast<uptr>(page));
    snp_page_make_shared(reinterpret_cast<uptr>(page));
    EXPECT_EQ(fake::fake_sev.pvalidated.size(), 2u);
}

// A guest at VMPL2 under an SVSM at VMPL0, whose calling area the secrets
// page named.
class svsm_pages : public snp_pages {
protected:
    void SetUp() override {
        snp_pages::SetUp();
        std::memset(area, 0, sizeof area);
        svsm_vmpl = 2;
        svsm_ca_address = reinterpret_cast<uptr>(area);
        fake::fake_sev.guest_vmpl = 2;
        fake::fake_sev.svsm_calling_area = svsm_ca_address;
    }

    u64 area_word(u32 offset) const {
        u64 v;
        std::memcpy(&v, area + offset, sizeof v);
        return v;
    }

    alignas(4096) static inline u8 area[4096];
};

TEST_F(svsm_pages, validation_goes_through_the_calling_area_and_retries) {
    fake::fake_sev.svsm_answers = {fake::svsm_busy, fake::svsm_busy, fake::svsm_incomplete};
    snp_page_make_private(0x9000);
    EXPECT_EQ(fake::fake_sev.svsm_calls, 4);
    // The SVSM validated the page; the guest, below VMPL0, could not.
    ASSERT_EQ(fake::fake_sev.pvalidated.size(), 1u);
    EXPECT_TRUE(fake::fake_sev.pvalidated[0].by_svsm);
    EXPECT_EQ(fake::fake_sev.pvalidated[0].address, 0x9000u);
    EXPECT_EQ(fake::fake_sev.state(0x9000), fake::page_state::private_validated);
    // A list of one entry, which the SVSM has worked through.
    EXPECT_EQ(area_word(8) & 0xFFFF'FFFF, 0x0001'0001u);
    EXPECT_EQ(area_word(0x10), 0x9000u | 4);
    EXPECT_EQ(area[0], 0);
    // Each call ran at VMPL0 through the MSR, which is then put back.
    EXPECT_EQ(std::count(requests().begin(), requests().end(), ghcb_run_vmpl_request), 4);
    EXPECT_EQ(fake::fake_cpu.msrs[ghcb_msr_number], saved_ghcb_msr);
    // Interrupts off for the call, back on after it.
    EXPECT_EQ(fake::fake_cpu.count(fake::cpu_op::cli), 1);
    EXPECT_EQ(fake::fake_cpu.count(fake::cpu_op::sti), 1);

    snp_page_make_shared(0xA000);
    EXPECT_EQ(area_word(0x10), 0xA000u);
    EXPECT_EQ(fake::fake_sev.state(0xA000), fake::page_state::shared);
}

// Busy is an answer for now, not for ever: a guest whose SVSM never gets to
// its call is ended, not held.
TEST_F(svsm_pages, an_svsm_that_stays_busy_ends_the_guest) {
    fake::fake_sev.svsm_answers.assign(100'000, fake::svsm_busy);
    EXPECT_THROW(snp_page_make_private(0x9000), fake::cpu_halted);
    EXPECT_EQ(last_request(), terminate_request(1, 2));
    EXPECT_EQ(fake::fake_sev.svsm_calls, 1000);
    EXPECT_EQ(fake::fake_sev.state(0x9000), fake::page_state::private_unvalidated);
}

TEST_F(svsm_pages, interrupts_stay_off_when_they_were_off) {
    fake::fake_sev.rflags = 0;
    snp_page_make_private(0x9000);
    EXPECT_EQ(fake::fake_cpu.count(fake::cpu_op::sti), 0);
}

TEST_F(svsm_pages, a_failed_call_terminates) {
    struct Case {
        const char* name;
        void (*platform)();
    };
    const Case cases[] = {
        {"SVSM error", [] { fake::fake_sev.svsm_answers = {fake::svsm_invalid_parameter}; }},
        {"call left pending", [] { fake::fake_sev.svsm_leaves_pending = true; }},
        {"page already validated", [] { fake::fake_sev.psc_lies = true; }},
        {"VMPL run refused",
         [] {
             fake::fake_sev.msr_reply = [](u64 request, u64 honest) {
                 return (request & ghcb_code_mask) == ghcb_run_vmpl_request ? honest | u64{1} << 32 : honest;
             };
         }},
        {"VMPL reply code",
         [] {
             fake::fake_sev.msr_reply = [](u64 request, u64 honest) {
                 return (request & ghcb_code_mask) == ghcb_run_vmpl_request ? 0x015 : honest;
             };
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        c.platform();
        EXPECT_THROW(snp_page_make_private(0x9000), fake::cpu_halted);
        EXPECT_EQ(last_request(), terminate_request(1, 2));
        EXPECT_EQ(fake::fake_sev.svsm_calls, 1);
    }
}

TEST_F(snp_pages, the_acceptance_probe_latches_only_on_snp) {
    fake::fake_cpu.reset();
    fake::fake_cpu.set_cpuid(0x8000'0000, 0, {0x8000'001E, 0, 0, 0});
    EXPECT_FALSE(snp_active_for_accept());
    EXPECT_FALSE(snp_active_for_accept());
    EXPECT_EQ(fake::fake_cpu.count(fake::cpu_op::cpuid), 2);

    sev_processor(sev_es);
    EXPECT_FALSE(snp_active_for_accept());
    EXPECT_EQ(snp_accept_probed, 0);

    SetUp();
    sev_processor(sev_snp, false, 1u << 28);
    fake::fake_cpu.msrs[svsm_calling_area_msr] = 0x8000'0000;
    EXPECT_TRUE(snp_active_for_accept());
    EXPECT_EQ(snp_touch_after_validate, 1);
    EXPECT_EQ(svsm_vmpl, 0xFF);
    EXPECT_EQ(svsm_ca_address, 0x8000'0000u);
    fake::fake_cpu.log.clear();
    EXPECT_TRUE(snp_active_for_accept());
    EXPECT_TRUE(fake::fake_cpu.log.empty());
}

}  // namespace
