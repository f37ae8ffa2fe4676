// Answers from the kept CPUID page. The firmware vouched for its contents;
// what depends on this very processor (APIC IDs, OS-enabled bits, the XSAVE
// size for the enabled components) is fixed up on the way out.
#include "coco/cpuid_table.hpp"

#include "arch/cpu.hpp"
#include "arch/sev_cpu.hpp"
#include "coco/ghcb_msr.hpp"
#include "coco/sev_boot.hpp"

namespace {

constexpr u32 fn_features = 1;
constexpr u32 fn_extended_features = 7;
constexpr u32 fn_topology = 0xB;
constexpr u32 fn_xsave = 0xD;
constexpr u32 fn_extended_apic = 0x8000'001E;
constexpr u64 cr4_pke = u64{1} << 22;
constexpr u32 ia32_xss_msr = 0xDA0;
constexpr u32 xsave_legacy_and_header = 0x240;

bool entry_matches(const snp_cpuid_entry& entry, u32 function, u32 subfunction) {
    if (entry.eax_in != function) return false;
    // Sub-leaves are compared only where they matter; elsewhere callers may leave any value in the
    // subfunction and still match.
    if (cpuid_depends_on_subfunction(function) && entry.ecx_in != subfunction) return false;
    // The sizes of XSAVE sub-leaves 0 and 1 hold only for the baseline state.
    if (function == fn_xsave && entry.ecx_in <= 1) {
        if (entry.xcr0_in != 1 && entry.xcr0_in != 3) return false;
        if (entry.xss_in != 0) return false;
    }
    return true;
}

bool answered_by_table(cpuid_request* request) {
    // The first matching entry wins, and the second bound keeps an oversized count from reading
    // past the array. On a miss the request is left untouched.
    for (u32 i = 0; i < snp_cpuid_copy.count && i < snp_cpuid_max_entries; ++i) {
        const snp_cpuid_entry& entry = snp_cpuid_copy.entries[i];
        if (!entry_matches(entry, request->function, request->subfunction)) continue;
        request->eax = entry.eax;
        request->ebx = entry.ebx;
        request->ecx = entry.ecx;
        request->edx = entry.edx;
        return true;
    }
    return false;
}

// A function the table has no entry for is still a real one below the
// range's maximum; above it the processor would answer zeros.
bool within_a_range(u32 function) {
    if (function <= cpuid_std_max) return true;
    // The gaps must be ruled out in ascending order: 0x30000000 would otherwise pass the next
    // test, being below the hypervisor maximum.
    if (function < 0x4000'0000) return false;
    if (function <= cpuid_hv_max) return true;
    if (function < 0x8000'0000) return false;
    return function <= cpuid_ext_max;
}

cpuid_request ask(cpuid_hv_callback callback, void* context, u32 function, u32 subfunction) {
    cpuid_request answer{function, subfunction, 0, 0, 0, 0};
    // The callback's status is dropped; registers it does not fill stay zero.
    callback(context, &answer);
    return answer;
}

int xsave_size(u32 subfunction, u32 eax, u32* size) {
    // XGETBV faults unless CR4.OSXSAVE is set, so without it only x87 state, bit 0, counts as
    // enabled.
    u64 enabled = (arch::read_cr4() & arch::cr4_osxsave) ? arch::xgetbv(0) : 1;
    bool compacted = false;
    if (subfunction == 1) {
        if (eax & (1u << 3)) {
            // XSAVES also stores the supervisor components enabled in IA32_XSS, so they join the
            // sum; XSAVEC below compacts the XCR0 components alone.
            enabled |= arch::rdmsr(ia32_xss_msr);
            compacted = true;
        } else if (eax & (1u << 1)) {
            compacted = true;
        } else {
            return -22;
        }
    }
    u32 total = xsave_legacy_and_header;
    u64 counted = 0;
    for (u32 i = 0; i < snp_cpuid_copy.count && i < snp_cpuid_max_entries; ++i) {
        const snp_cpuid_entry& entry = snp_cpuid_copy.entries[i];
        // Sub-leaves 0 and 1 describe no component, and the limit of 63 keeps the shift below
        // defined.
        if (entry.eax_in != fn_xsave || entry.ecx_in < 2 || entry.ecx_in > 63) continue;
        const u64 component = u64{1} << entry.ecx_in;
        // Duplicate entries must not be added twice to a compacted size.
        if (!(enabled & component) || (counted & component)) continue;
        counted |= component;
        // The compacted form adds up sizes, the standard form takes the furthest end. With XCR0
        // 0x207 and entries of 256 bytes at 576 and 8 bytes at 2688, the results are 576 + 256 + 8
        // = 840 and 2696.
        if (compacted) {
            total += entry.eax;
        } else if (entry.ebx + entry.eax > total) {
            total = entry.ebx + entry.eax;
        }
    }
    // A component the table cannot size would leave the area too small.
    if (counted != (enabled & ~u64{3})) return -22;
    *size = total;
    return 0;
}

}  // namespace

int cpuid_table_lookup(cpuid_hv_callback callback, void* context, cpuid_request* request) {
    if (snp_cpuid_copy.count == 0) return -95;
    const u32 f = request->function;
    if (!answered_by_table(request)) {
        // A function inside a range but absent from the table goes on with zeros, so the fixups
        // below still apply to it; one outside returns the zeros as they are.
        request->eax = request->ebx = request->ecx = request->edx = 0;
        if (!within_a_range(f)) return 0;
    }

    if (f == fn_features) {
        const cpuid_request hv = ask(callback, context, f, request->subfunction);
        // The top byte is the initial APIC ID: table 0x00100800 and hypervisor 0x03000000 give
        // 0x03100800. EDX bit 9, the APIC enable state, comes from the hypervisor too.
        request->ebx = (request->ebx & 0x00FF'FFFF) | (hv.ebx & 0xFF00'0000);
        request->edx = (request->edx & ~(1u << 9)) | (hv.edx & (1u << 9));
        if (arch::read_cr4() & arch::cr4_osxsave) request->ecx |= 1u << 27;
    } else if (f == fn_extended_features) {
        // OSPKE mirrors CR4.PKE of the running processor, so the table's bit is dropped first.
        request->ecx &= ~(1u << 4);
        if (arch::read_cr4() & cr4_pke) request->ecx |= 1u << 4;
    } else if (f == fn_topology) {
        // EDX holds the x2APIC ID whatever the sub-leaf. Asking for sub-leaf 0 matters because the
        // MSR protocol refuses any other here, and cpuid_fallback_msr would then end the guest.
        request->edx = ask(callback, context, f, 0).edx;
    } else if (f == fn_xsave && request->subfunction <= 1) {
        u32 size = 0;
        // EAX must already hold the table's answer, since for sub-leaf 1 it tells which compacted
        // form exists. On failure the request keeps the table's values.
        if (xsave_size(request->subfunction, request->eax, &size) != 0) return -22;
        request->ebx = size;
    } else if (f == fn_extended_apic) {
        const cpuid_request hv = ask(callback, context, f, request->subfunction);
        request->eax = hv.eax;
        // Only the low bytes, the core and node IDs, are replaced; the remaining bits stay as the
        // table gave them.
        request->ebx = (request->ebx & ~0xFFu) | (hv.ebx & 0xFF);
        request->ecx = (request->ecx & ~0xFFu) | (hv.ecx & 0xFF);
    }
    return 0;
}

int cpuid_fallback_msr(void*, cpuid_request* request) {
    if (ghcb_msr_cpuid(request) != 0) ghcb_msr_terminate(term_cpuid_hv.reason_set, term_cpuid_hv.reason_code);
    return 0;
}
