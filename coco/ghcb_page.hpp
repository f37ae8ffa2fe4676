#pragma once
// The shared page through which an SEV-ES guest hands the hypervisor what an
// intercepted instruction needs, and gets the answer back. The decompressor
// owns one such page from its first #VC until it leaves for the kernel.
#include <cstddef>

#include "coco/cpuid_request.hpp"
#include "coco/insn_decoder.hpp"
#include "image/types.hpp"
#include "startup/exception_frame.hpp"

struct [[gnu::packed]] GHCB {
    u8 reserved_000[0x1F8];
    u64 rax;
    u8 reserved_200[0x108];
    u64 rcx;
    u64 rdx;
    u64 rbx;
    u8 reserved_320[0x70];
    u64 sw_exitcode;
    u64 sw_exitinfo1;
    u64 sw_exitinfo2;
    u64 sw_scratch;
    u8 reserved_3b0[0x38];
    u64 xcr0;
    u64 valid_bitmap[2];
    u8 reserved_400[0x400];
    u8 shared_buffer[2032];
    u8 reserved_ff0[0xA];
    u16 protocol_version;
    u32 ghcb_usage;
};
static_assert(offsetof(GHCB, rax) == 0x1F8);
static_assert(offsetof(GHCB, rcx) == 0x308);
static_assert(offsetof(GHCB, rdx) == 0x310);
static_assert(offsetof(GHCB, rbx) == 0x318);
static_assert(offsetof(GHCB, sw_exitcode) == 0x390);
static_assert(offsetof(GHCB, sw_exitinfo1) == 0x398);
static_assert(offsetof(GHCB, sw_exitinfo2) == 0x3A0);
static_assert(offsetof(GHCB, sw_scratch) == 0x3A8);
static_assert(offsetof(GHCB, xcr0) == 0x3E8);
static_assert(offsetof(GHCB, valid_bitmap) == 0x3F0);
static_assert(offsetof(GHCB, shared_buffer) == 0x800);
static_assert(offsetof(GHCB, protocol_version) == 0xFFA);
static_assert(offsetof(GHCB, ghcb_usage) == 0xFFC);
static_assert(sizeof(GHCB) == 4096);

// A field is valid for the other side when bit (offset / 8) of the bitmap is set.
constexpr u32 ghcb_valid_bit(usize field_offset) { return static_cast<u32>(field_offset / 8); }
inline void ghcb_valid_set(GHCB* ghcb, usize field_offset) {
    u32 bit = ghcb_valid_bit(field_offset);
    ghcb->valid_bitmap[bit / 64] |= 1ull << (bit % 64);
}
[[nodiscard]] inline bool ghcb_valid_test(const GHCB* ghcb, usize field_offset) {
    u32 bit = ghcb_valid_bit(field_offset);
    return (ghcb->valid_bitmap[bit / 64] >> (bit % 64)) & 1;
}

// What one #VC works with; zeroed on every entry of the second-stage handler.
struct vc_context {
    exception_frame* frame;
    insn_record insn;
    u64 forwarded_vector;
    u64 forwarded_error_code;
};

// The one value every caller of an exit tests: only 0 is success.
constexpr int ghcb_result_ok = 0;
constexpr int ghcb_result_hv_error = 2;
constexpr int ghcb_result_decode_failed = 3;
constexpr int ghcb_result_exception = 4;

// SVM exit codes the image asks the hypervisor to carry out.
constexpr u64 svm_exit_rdtsc = 0x6E;
constexpr u64 svm_exit_cpuid = 0x72;
constexpr u64 svm_exit_ioio = 0x7B;
constexpr u64 svm_exit_rdtscp = 0x87;

struct ghcb_cpuid_context {
    GHCB* ghcb;
    vc_context* vc;
};

extern GHCB boot_ghcb_page;
// The page's address while it is shared with the hypervisor, else 0. In
// initialised data, like the rest of the SEV state.
extern u64 active_ghcb;

[[nodiscard]] bool ghcb_setup_boot();
void ghcb_gpa_register(u64 page_address);
[[nodiscard]] int ghcb_exit_call(GHCB* ghcb, vc_context* context, u64 exit_code, u64 exit_info1,
                                 u64 exit_info2);
[[nodiscard]] int ghcb_exit_result(GHCB* ghcb, vc_context* context);
// What the hypervisor must know of the guest's XSAVE state to answer CPUID.
u64 ghcb_xcr0_for_cpuid();
// The hypervisor callback of the CPUID-table lookup; context is a ghcb_cpuid_context.
int cpuid_via_ghcb(void* context, cpuid_request* request);
bool sev_es_require_rdrand();

extern "C" {
[[nodiscard]] bool addr_in_ghcb_page(u64 address);
void ghcb_teardown_boot();
}
