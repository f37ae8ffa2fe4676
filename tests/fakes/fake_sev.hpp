#pragma once
// The platform of an SEV-ES or SEV-SNP guest as the image meets it: the
// hypervisor behind VMGEXIT, which speaks the GHCB MSR protocol and carries
// out exits made through a GHCB page; the reverse map (RMP) that holds the
// state of every page; the guest instructions PVALIDATE and RMPADJUST; and an
// SVSM at VMPL0 for a guest that runs below it. Every part answers as the AMD
// GHCB, SEV-SNP and SVSM specifications document, refusals included: a
// request or instruction the real platform would refuse is refused here, and
// one the real guest could never make stops the test (cpu_fault).
//
// What the hypervisor reports for CPUID, what its ports hold and what the
// time-stamp counter reads come from the fake processor (fake_cpu.hpp): that
// is the machine the hypervisor runs the guest on. SEV_STATUS is the fake
// processor's MSR 0xC0010131.
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "arch/sev_cpu.hpp"
#include "coco/ghcb_page.hpp"
#include "image/types.hpp"

namespace fake {

enum class page_state : u8 {
    shared,               // the hypervisor's: readable by it, not validated
    private_unvalidated,  // assigned to the guest, not yet validated
    private_validated,
};

struct pvalidate_event {
    u64 address;
    bool validate;
    bool by_svsm;  // the SVSM validated on the guest's behalf
};

// One termination the guest asked for, through the MSR or the GHCB page.
struct termination {
    u32 reason_set;
    u32 reason_code;
    u64 refused_features;  // the page's SW_EXITINFO2; 0 for the MSR form
};

// SVSM answers (RAX) that the SVSM protocol defines.
constexpr u64 svsm_incomplete = 0x8000'0000;
constexpr u64 svsm_unsupported_call = 0x8000'0002;
constexpr u64 svsm_invalid_parameter = 0x8000'0005;
constexpr u64 svsm_busy = 0x8000'0007;
constexpr u64 svsm_pvalidate_fail_input = 0x8000'1001;
constexpr u64 svsm_pvalidate_fail_size_mismatch = 0x8000'1006;
constexpr u64 svsm_pvalidate_fail_unchanged = 0x8000'1010;

// PVALIDATE and RMPADJUST results (EAX).
constexpr u32 rmp_fail_input = 1;
constexpr u32 rmp_fail_permission = 2;
constexpr u32 rmp_fail_size_mismatch = 6;

// GHCB exit error codes (SW_EXITINFO2 when SW_EXITINFO1 is 2).
constexpr u64 ghcb_error_not_registered = 1;
constexpr u64 ghcb_error_invalid_usage = 2;
constexpr u64 ghcb_error_missing_input = 4;
constexpr u64 ghcb_error_invalid_input = 5;

class sev_platform {
public:
    void reset() { *this = sev_platform{}; }

    // ---- The hypervisor ----
    u16 protocol_min = 1;
    u16 protocol_max = 2;
    u64 features = 0x1;  // bit 0 SEV-SNP, bit 5 the SVSM's needs
    // A page-state change is carried out and acknowledged; unset, it is
    // refused (reply error 1); `psc_lies` acknowledges it without doing it.
    bool psc_accepted = true;
    bool psc_lies = false;
    // Sees each MSR request with the honest reply and returns the reply the
    // guest gets: for malformed and refused answers.
    std::function<u64(u64 request, u64 honest_reply)> msr_reply;
    // Runs after the honest answer to an exit through the GHCB page, and may
    // change anything on the page.
    std::function<void(GHCB* page)> exit_reply;

    // ---- The reverse map ----
    // Pages not listed are private and validated: the memory the firmware
    // validated for the image before it ran.
    std::map<u64, page_state> rmp;
    // 2 MiB pages of the map (their 2 MiB-aligned bases): a 4 KiB PVALIDATE
    // inside one fails with a size mismatch.
    std::set<u64> large_pages;
    page_state state(u64 address) const;
    void set_state(u64 start, u64 end, page_state state);

    // ---- The guest's privilege ----
    // 0: the guest runs at VMPL0. Otherwise an SVSM runs at VMPL0, RMPADJUST
    // fails and only the SVSM may validate pages.
    u8 guest_vmpl = 0;
    // The calling area the SVSM watches (from the secrets page or the
    // calling-area MSR, which tests set up to name it).
    u64 svsm_calling_area = 0;
    // Answers the SVSM gives before it runs a call (busy, incomplete, an
    // error), one per call; then it runs the call honestly.
    std::vector<u64> svsm_answers;
    // The SVSM runs the call but leaves the calling area's pending flag set.
    bool svsm_leaves_pending = false;

    // ---- Processor state read by the SEV instructions ----
    u64 xcr0 = 1;
    u64 rflags = arch::rflags_interrupt;

    // ---- What happened, in order ----
    std::vector<u64> requests;  // the GHCB MSR at each VMGEXIT
    std::vector<GHCB> exits;    // the page as the guest left it, at each exit through it
    std::vector<termination> terminations;
    std::vector<pvalidate_event> pvalidated;
    std::vector<u64> rmpadjusted;
    u64 registered_ghcb = 0;  // the GHCB page the guest registered (SEV-SNP)
    int svsm_calls = 0;

    // The hypervisor's side of VMGEXIT; the SVSM sees `registers` when the
    // exit asks to run at VMPL0.
    void vmgexit(arch::svsm_registers* registers);
    arch::pvalidate_result pvalidate(u64 address, bool large, bool validate, bool by_svsm);

private:
    u64 msr_protocol(u64 request, arch::svsm_registers* registers);
    void page_exit(u64 page_address);
    void run_svsm(arch::svsm_registers* registers);
};

extern sev_platform fake_sev;

}  // namespace fake
