/*
 * Plays the hypervisor, the RMP and the SVSM for SEV guest code that runs in a host test. The
 * arch::host functions and ghcb_vmgexit at the end lead into the global fake_sev. There vmgexit
 * takes the request from the fake processor's GHCB MSR and either answers in that MSR or serves
 * the GHCB page it points to. A request to run VMPL0 goes on to run_svsm, whose page validations
 * change the same rmp map as the guest's own PVALIDATE. Refusals come back as codes in the MSR,
 * page or registers, while steps that would stop a real guest throw cpu_fault.
 */
#include "tests/fakes/fake_sev.hpp"

#include <cstddef>
#include <cstring>
#include <string>

#include "coco/ghcb_msr.hpp"
#include "tests/fakes/fake_cpu.hpp"

namespace fake {

sev_platform fake_sev;

namespace {

constexpr u64 page_mask = ~u64{0xFFF};
constexpr u64 large_page_mask = ~u64{0x1F'FFFF};
constexpr u64 status_es = 1u << 1;
constexpr u64 status_snp = 1u << 2;

constexpr u64 exit_rdtsc = 0x6E;
constexpr u64 exit_cpuid = 0x72;
constexpr u64 exit_ioio = 0x7B;
constexpr u64 exit_rdtscp = 0x87;
constexpr u64 exit_termination = 0x8000'FFFE;

// An absent MSR counts as 0 here, so SNP instructions fault. vmgexit looks the MSR up itself
// because it treats absent and zero differently.
u64 sev_status() {
    const auto it = fake_cpu.msrs.find(sev_status_msr_number);
    return it == fake_cpu.msrs.end() ? 0 : it->second;
}

std::string hex(u64 value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

// What the machine under the hypervisor answers; the guest's own CPUID log
// does not see these lookups.
arch::cpuid_result host_cpuid(u32 leaf, u32 subleaf) {
    const auto it = fake_cpu.cpuid_answers.find({leaf, subleaf});
    return it == fake_cpu.cpuid_answers.end() ? arch::cpuid_result{} : it->second;
}

u32 port_in(u16 port, int width) {
    if (fake_cpu.port_in) return fake_cpu.port_in(port, width);
    return 0xFFFF'FFFFu >> (32 - 8 * width);
}

void port_out(u32 value, u16 port, int width) {
    if (fake_cpu.port_out) fake_cpu.port_out(value, port, width);
}

// Returns the value before the step: from 100 with a step of 10, two calls give 100 and 110.
u64 next_tsc() {
    const u64 now = fake_cpu.tsc;
    fake_cpu.tsc += fake_cpu.tsc_step;
    return now;
}

}  // namespace

page_state sev_platform::state(u64 address) const {
    const auto it = rmp.find(address & page_mask);
    return it == rmp.end() ? page_state::private_validated : it->second;
}

void sev_platform::set_state(u64 start, u64 end, page_state s) {
    // The start is rounded down and a partly covered last page is included: 0x1800 to 0x2001 sets
    // pages 0x1000 and 0x2000.
    for (u64 page = start & page_mask; page < end; page += 0x1000) rmp[page] = s;
}

arch::pvalidate_result sev_platform::pvalidate(u64 address, bool large, bool validate, bool by_svsm) {
    if (!(sev_status() & status_snp)) throw cpu_fault("#UD: PVALIDATE outside an SEV-SNP guest");
    if (!by_svsm && guest_vmpl != 0) throw cpu_fault("#GP: PVALIDATE below VMPL0");
    // Recorded after the two faults above but before the checks below, so the list also holds
    // attempts that end in an error code.
    pvalidated.push_back({address, validate, by_svsm});
    if ((address & ~page_mask) != 0) return {rmp_fail_input, false};
    // With 0x200000 in large_pages, a 4 KiB request for 0x3FF000 masks to that base and is
    // refused.
    if (!large && large_pages.count(address & large_page_mask) != 0) return {rmp_fail_size_mismatch, false};
    const page_state now = state(address);
    // The RMP check fails: the processor leaves the guest for the hypervisor,
    // which cannot make such an access succeed.
    if (now == page_state::shared) throw cpu_fault("RMP violation: PVALIDATE of shared page " + hex(address));
    const bool validated = now == page_state::private_validated;
    // The true is the carry flag, which tells the caller that the page was already in the state
    // asked for. EAX is 0 all the same, so a caller that checks EAX alone misses a double
    // validation.
    if (validated == validate) return {0, true};
    rmp[address & page_mask] = validate ? page_state::private_validated : page_state::private_unvalidated;
    return {0, false};
}

void sev_platform::vmgexit(arch::svsm_registers* registers) {
    u64& msr = fake_cpu.msrs[ghcb_msr_number];
    const u64 request = msr;
    // Outside an SEV-ES guest the GHCB MSR is not the guest's to write and
    // VMGEXIT is a plain VMMCALL: no request reaches the hypervisor. Tests
    // that leave SEV_STATUS out drive the protocol routines on their own, as
    // an SEV-ES guest runs them.
    const auto status = fake_cpu.msrs.find(sev_status_msr_number);
    if (status != fake_cpu.msrs.end() && !(status->second & status_es)) {
        throw cpu_fault("GHCB MSR protocol outside an SEV-ES guest: " + hex(request));
    }
    // Logged before the checks that follow, so a request that faults can still be found in the
    // list.
    requests.push_back(request);
    // After a termination only another MSR termination request gets through. Exits by GHCB page
    // fault too, since their code bits are clear.
    if (!terminations.empty() && (request & ghcb_code_mask) != ghcb_terminate_request) {
        throw cpu_fault("the guest ran on after asking to be ended: " + hex(request));
    }
    // A request whose code bits are clear is the address of a GHCB page.
    if ((request & ghcb_code_mask) == 0) {
        // The MSR keeps the page address, so the guest can exit through the same page again
        // without writing it anew.
        page_exit(request);
        return;
    }
    const u64 honest = msr_protocol(request, registers);
    // The honest request has already taken effect when msr_reply runs: a replaced reply to a
    // page-state change does not undo the change in rmp.
    msr = msr_reply ? msr_reply(request, honest) : honest;
}

u64 sev_platform::msr_protocol(u64 request, arch::svsm_registers* registers) {
    switch (request & ghcb_code_mask) {
    case ghcb_sev_info_request: {
        const u64 cbit = host_cpuid(0x8000'001F, 0).ebx & 0x3F;
        // With versions 1 to 2 and C-bit 51 (0x33), the reply is 0x0002'0001'3300'0000 plus the
        // reply code.
        return u64{protocol_max} << 48 | u64{protocol_min} << 32 | cbit << 24 | ghcb_sev_info_reply;
    }
    case ghcb_cpuid_request: {
        const arch::cpuid_result r = host_cpuid(static_cast<u32>(request >> 32), 0);
        const u32 values[4] = {r.eax, r.ebx, r.ecx, r.edx};
        // Bits 30 and 31 of the request pick one register, 0 for EAX up to 3 for EDX, so a full
        // leaf takes four requests.
        return u64{values[(request >> 30) & 3]} << 32 | ghcb_cpuid_reply;
    }
    case ghcb_gpa_register_request:
        registered_ghcb = request & page_mask;
        return registered_ghcb | ghcb_gpa_register_reply;
    case ghcb_page_state_request: {
        const u64 page = request & 0x000F'FFFF'FFFF'F000;
        const u64 operation = (request >> 52) & 0xF;
        if (!psc_accepted || (operation != 1 && operation != 2)) return u64{1} << 32 | ghcb_page_state_reply;
        // A page made private becomes unvalidated even if it was validated before, so the guest
        // has to PVALIDATE it again. A refusal puts error 1 in the reply's upper half.
        if (!psc_lies) rmp[page] = operation == 1 ? page_state::private_unvalidated : page_state::shared;
        return ghcb_page_state_reply;
    }
    case ghcb_run_vmpl_request: {
        // Only a guest below VMPL0 has anyone there to run.
        if (guest_vmpl == 0 || ((request >> 32) & 0xFF) != 0) return u64{1} << 32 | ghcb_run_vmpl_reply;
        // ghcb_vmgexit passes null, so this request has to come through svsm_vmgexit.
        if (registers == nullptr) throw cpu_fault("run at VMPL0 without the SVSM call's registers");
        run_svsm(registers);
        // This reports only that VMPL0 was run. The outcome of the call itself is in the
        // registers' RAX.
        return ghcb_run_vmpl_reply;
    }
    case ghcb_hv_features_request:
        return features << 12 | ghcb_hv_features_reply;
    case ghcb_terminate_request:
        // The reason set is in bits 12 to 15 and the code in bits 16 to 23: 0x3'1000 gives set 1,
        // code 3.
        terminations.push_back({static_cast<u32>((request >> 12) & 0xF), static_cast<u32>((request >> 16) & 0xFF), 0});
        return request;
    default:
        throw cpu_fault("the hypervisor ends the guest: unknown MSR protocol request " + hex(request));
    }
}

void sev_platform::page_exit(u64 page_address) {
    const bool snp = (sev_status() & status_snp) != 0;
    // SNP guests must have registered this very page and then made it shared. An SEV-ES guest
    // without SNP has neither duty.
    if (snp && page_address != registered_ghcb) {
        throw cpu_fault("the hypervisor ends the guest: exit through unregistered GHCB page " + hex(page_address));
    }
    if (snp && state(page_address) != page_state::shared) {
        throw cpu_fault("exit through a private GHCB page: the hypervisor reads only ciphertext");
    }
    GHCB& page = *reinterpret_cast<GHCB*>(static_cast<uptr>(page_address));
    exits.push_back(page);
    // Inputs are read from this copy, because the reply below clears the page's valid bits and
    // overwrites its fields.
    GHCB in = page;
    auto valid = [&in](usize offset) { return ghcb_valid_test(&in, offset); };
    // Stores a field and marks it valid together, so the guest can tell returned registers from
    // leftovers.
    auto answer = [&page](usize offset, u64 value) {
        std::memcpy(reinterpret_cast<u8*>(&page) + offset, &value, sizeof value);
        ghcb_valid_set(&page, offset);
    };
    auto fail = [&page](u64 error) {
        page.sw_exitinfo1 = 2;
        page.sw_exitinfo2 = error;
    };
    // The reply carries only what the hypervisor writes back.
    page.valid_bitmap[0] = page.valid_bitmap[1] = 0;
    // Zero means success and stands unless fail() puts 2 here with an error code beside it.
    page.sw_exitinfo1 = 0;

    if (in.ghcb_usage != 0) {
        fail(ghcb_error_invalid_usage);
    } else if (!valid(offsetof(GHCB, sw_exitcode)) || !valid(offsetof(GHCB, sw_exitinfo1)) ||
               !valid(offsetof(GHCB, sw_exitinfo2))) {
        fail(ghcb_error_missing_input);
    } else if (in.sw_exitcode == exit_cpuid) {
        if (!valid(offsetof(GHCB, rax)) || !valid(offsetof(GHCB, rcx))) {
            fail(ghcb_error_missing_input);
        } else {
            const arch::cpuid_result r = host_cpuid(static_cast<u32>(in.rax), static_cast<u32>(in.rcx));
            answer(offsetof(GHCB, rax), r.eax);
            answer(offsetof(GHCB, rbx), r.ebx);
            answer(offsetof(GHCB, rcx), r.ecx);
            answer(offsetof(GHCB, rdx), r.edx);
        }
    } else if (in.sw_exitcode == exit_ioio) {
        const u64 info = in.sw_exitinfo1;
        const u16 port = static_cast<u16>(info >> 16);
        // For example, 0x03F8'0011 is a one-byte IN from port 0x3F8: the port in the upper half,
        // the size in bits 4 to 6, the direction in bit 0.
        const int width = (info & 0x10) ? 1 : (info & 0x20) ? 2 : (info & 0x40) ? 4 : 0;
        const bool is_in = (info & 1) != 0;
        if (width == 0) {
            fail(ghcb_error_invalid_input);
        } else if (info & 0x4) {
            // String I/O moves its elements through the shared buffer, which
            // SW_SCRATCH must name and which must hold them all.
            const u64 buffer = page_address + offsetof(GHCB, shared_buffer);
            const u64 count = in.sw_exitinfo2;
            if (!valid(offsetof(GHCB, sw_scratch)) || in.sw_scratch != buffer ||
                count * static_cast<u64>(width) > sizeof page.shared_buffer) {
                fail(ghcb_error_invalid_input);
            } else {
                for (u64 i = 0; i < count; ++i) {
                    u8* element = page.shared_buffer + i * width;
                    // Cleared for each element, so a one- or two-byte copy leaves no stale upper
                    // bytes in the value sent to the port.
                    u32 value = 0;
                    if (is_in) {
                        value = port_in(port, width);
                        std::memcpy(element, &value, width);
                    } else {
                        std::memcpy(&value, element, width);
                        port_out(value, port, width);
                    }
                }
            }
        } else if (is_in) {
            answer(offsetof(GHCB, rax), port_in(port, width));
        } else if (!valid(offsetof(GHCB, rax))) {
            fail(ghcb_error_missing_input);
        } else {
            // Bits above the width are dropped: RAX 0x1234 with width 1 writes 0x34.
            port_out(static_cast<u32>(in.rax & (0xFFFF'FFFFu >> (32 - 8 * width))), port, width);
        }
    } else if (in.sw_exitcode == exit_rdtsc || in.sw_exitcode == exit_rdtscp) {
        const u64 tsc = next_tsc();
        answer(offsetof(GHCB, rax), tsc & 0xFFFF'FFFF);
        answer(offsetof(GHCB, rdx), tsc >> 32);
        if (in.sw_exitcode == exit_rdtscp) answer(offsetof(GHCB, rcx), 0);
    } else if (in.sw_exitcode == exit_termination) {
        // Packed differently from the MSR form: here the set is in bits 0 to 3 and the code in
        // bits 4 to 11, so 0x31 is set 1, code 3.
        terminations.push_back({static_cast<u32>(in.sw_exitinfo1 & 0xF),
                                static_cast<u32>((in.sw_exitinfo1 >> 4) & 0xFF), in.sw_exitinfo2});
    } else {
        fail(ghcb_error_invalid_input);
    }
    // Runs after refused exits as well, so a test can also alter an error reply.
    if (exit_reply) exit_reply(&page);
}

void sev_platform::run_svsm(arch::svsm_registers* registers) {
    ++svsm_calls;
    auto* pending = reinterpret_cast<volatile u8*>(static_cast<uptr>(svsm_calling_area));
    // The SVSM runs only what its own calling area says is pending.
    if (svsm_calling_area == 0 || *pending != 1) return;
    if (!svsm_answers.empty()) {
        // A prepared answer uses up the call: the flag is cleared but the list is not read, so its
        // entries remain to be done on a retry.
        registers->rax = svsm_answers.front();
        svsm_answers.erase(svsm_answers.begin());
        *pending = 0;
        return;
    }
    u64 result = 0;
    // Protocol 0 (core), call 1: validate or rescind the pages of a list.
    if (registers->rax != 1) {
        result = svsm_unsupported_call;
    } else {
        auto* list = reinterpret_cast<u8*>(static_cast<uptr>(registers->rcx));
        u16 count = 0;
        u16 next = 0;
        // The header takes 8 bytes and an entry 8 more, so 511 entries fill 4096 bytes exactly.
        // Work starts at next, which lets a repeated call resume partway.
        std::memcpy(&count, list, 2);
        std::memcpy(&next, list + 2, 2);
        // The list with its header must fit in one page.
        if (count == 0 || count > 511 || next >= count) result = svsm_invalid_parameter;
        for (; result == 0 && next < count; ++next) {
            u64 entry = 0;
            std::memcpy(&entry, list + 8 + 8 * next, 8);
            if ((entry & 3) != 0) {
                result = svsm_invalid_parameter;
                break;
            }
            // Bit 2 asks for validation and bit 3 accepts an unchanged page: 0x5004 validates page
            // 0x5000 and fails if it already was, while 0x500C passes.
            const arch::pvalidate_result r = pvalidate(entry & page_mask, false, (entry >> 2) & 1, true);
            if (r.eax != 0) {
                // A size mismatch, EAX 6, becomes 0x8000'1006, which is
                // svsm_pvalidate_fail_size_mismatch.
                result = 0x8000'1000 | r.eax;
            } else if (r.carry && !(entry & 8)) {
                result = svsm_pvalidate_fail_unchanged;
            } else {
                // Success alone reaches the loop's increment. A failure breaks out with next still
                // at the failing entry.
                continue;
            }
            break;
        }
        // Written back on failure too, so the guest can see which entry stopped the call; after
        // full success next equals count.
        std::memcpy(list + 2, &next, 2);
    }
    registers->rax = result;
    if (!svsm_leaves_pending) *pending = 0;
}

}  // namespace fake

namespace arch::host {

pvalidate_result pvalidate(u64 address, bool large, bool validate) {
    return fake::fake_sev.pvalidate(address, large, validate, false);
}

u32 rmpadjust(u64 address, u64, u64) {
    if (!(fake::sev_status() & fake::status_snp)) throw fake::cpu_fault("#UD: RMPADJUST outside an SEV-SNP guest");
    // Recorded before the VMPL is checked, so refused attempts are listed as well.
    fake::fake_sev.rmpadjusted.push_back(address);
    // Only VMPL0 may grant another VMPL permissions.
    return fake::fake_sev.guest_vmpl == 0 ? 0 : fake::rmp_fail_permission;
}

u64 xgetbv(u32) { return fake::fake_sev.xcr0; }

u64 read_rflags() { return fake::fake_sev.rflags; }

void svsm_vmgexit(svsm_registers* registers) { fake::fake_sev.vmgexit(registers); }

}  // namespace arch::host

extern "C" void ghcb_vmgexit() { fake::fake_sev.vmgexit(nullptr); }
