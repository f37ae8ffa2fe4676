// #VC handling of the 64-bit stages. An SEV-ES guest's registers are hidden
// from the hypervisor, so each intercepted instruction is carried out here
// with just the inputs it needs handed over, and its results taken back.
// Whatever cannot be handled ends the guest: nothing is printed, since the
// console itself may be what faulted.
#include "coco/vc.hpp"

#include "coco/cpuid_table.hpp"
#include "coco/ghcb_msr.hpp"
#include "coco/ghcb_page.hpp"
#include "coco/sev_status.hpp"
#include "extract/memory.hpp"

namespace {

constexpr u64 sev_status_secure_tsc = 1u << 11;
constexpr u64 rflags_direction = 1u << 10;
constexpr int cpuid_no_table = -95;

[[noreturn]] void vc_terminate() {
    ghcb_msr_terminate(term_general.reason_set, term_general.reason_code);
}

// Later code trusts these two answers to decide that SEV is present; a
// hypervisor that denies it here would be lying about the guest it runs.
void check_sev_leaves(u32 function, u32 eax) {
    if (function == 0x8000'0000 && eax < 0x8000'001F) vc_terminate();
    if (function == 0x8000'001F && !(eax & 2)) vc_terminate();
}

bool reply_has(const GHCB* ghcb, usize field_offset) { return ghcb_valid_test(ghcb, field_offset); }

void advance_rip(vc_context* context) { context->frame->rip += context->insn.insn_length; }

// Exception intercepts: the image forwards nothing into itself.
bool is_exception_exit(u64 exit_code) { return exit_code >= 0x40 && exit_code <= 0x5F; }

void emulate_cpuid(GHCB* ghcb, vc_context* context) {
    const insn_part& opcode = context->insn.opcode_part;
    if (opcode.byte_count != 2 || opcode.bytes[0] != 0x0F || opcode.bytes[1] != 0xA2) vc_terminate();
    exception_frame* frame = context->frame;
    cpuid_request request{};
    request.function = static_cast<u32>(frame->rax);
    request.subfunction = static_cast<u32>(frame->rcx);
    ghcb_cpuid_context callback_context{ghcb, context};
    const int result = cpuid_table_lookup(cpuid_via_ghcb, &callback_context, &request);
    if (result == 0) {
        frame->rax = request.eax;
        frame->rbx = request.ebx;
        frame->rcx = request.ecx;
        frame->rdx = request.edx;
    } else if (result == cpuid_no_table) {
        ghcb->rax = frame->rax;
        ghcb_valid_set(ghcb, offsetof(GHCB, rax));
        ghcb->rcx = frame->rcx;
        ghcb_valid_set(ghcb, offsetof(GHCB, rcx));
        ghcb->xcr0 = ghcb_xcr0_for_cpuid();
        ghcb_valid_set(ghcb, offsetof(GHCB, xcr0));
        if (ghcb_exit_call(ghcb, context, svm_exit_cpuid, 0, 0) != ghcb_result_ok) vc_terminate();
        if (!reply_has(ghcb, offsetof(GHCB, rax)) || !reply_has(ghcb, offsetof(GHCB, rbx)) ||
            !reply_has(ghcb, offsetof(GHCB, rcx)) || !reply_has(ghcb, offsetof(GHCB, rdx))) {
            vc_terminate();
        }
        frame->rax = ghcb->rax;
        frame->rbx = ghcb->rbx;
        frame->rcx = ghcb->rcx;
        frame->rdx = ghcb->rdx;
    } else {
        vc_terminate();
    }
    advance_rip(context);
}

// IOIO exit information (AMD's IOIO intercept layout).
constexpr u64 ioio_type_in = 1u << 0;
constexpr u64 ioio_string = 1u << 2;
constexpr u64 ioio_rep = 1u << 3;
constexpr u64 ioio_size8 = 1u << 4;
constexpr u64 ioio_size16 = 1u << 5;
constexpr u64 ioio_size32 = 1u << 6;
constexpr u64 ioio_segment_ds = 3u << 10;

u64 ioio_address_bits(u8 address_size) {
    switch (address_size) {
    case 2: return 1u << 7;
    case 4: return 1u << 8;
    default: return 1u << 9;
    }
}

void copy_element(void* to, const void* from, u64 size) { memcpy(to, from, size); }

void emulate_string_io(GHCB* ghcb, vc_context* context, u64 exit_info1, bool in, bool rep) {
    exception_frame* frame = context->frame;
    const u64 size = (exit_info1 >> 4) & 7;  // the size bits 8/16/32 read as 1, 2, 4
    const bool backwards = (frame->rflags & rflags_direction) != 0;
    const u64 capacity = sizeof(ghcb->shared_buffer) / size;
    const u64 count = rep ? (frame->rcx < capacity ? frame->rcx : capacity) : 1;
    u8* buffer = ghcb->shared_buffer;
    if (!in) {
        for (u64 i = 0; i < count; ++i) {
            const u64 source = backwards ? frame->rsi - i * size : frame->rsi + i * size;
            copy_element(buffer + i * size, reinterpret_cast<const void*>(source), size);
        }
    }
    ghcb->sw_scratch = reinterpret_cast<uptr>(buffer);
    ghcb_valid_set(ghcb, offsetof(GHCB, sw_scratch));
    if (ghcb_exit_call(ghcb, context, svm_exit_ioio, exit_info1, count) != ghcb_result_ok) {
        vc_terminate();
    }
    const u64 moved = count * size;
    if (in) {
        for (u64 i = 0; i < count; ++i) {
            const u64 target = backwards ? frame->rdi - i * size : frame->rdi + i * size;
            copy_element(reinterpret_cast<void*>(target), buffer + i * size, size);
        }
        frame->rdi = backwards ? frame->rdi - moved : frame->rdi + moved;
    } else {
        frame->rsi = backwards ? frame->rsi - moved : frame->rsi + moved;
    }
    if (rep) {
        frame->rcx -= count;
        // The rest runs when the instruction executes again and faults anew.
        if (frame->rcx != 0) return;
    }
    advance_rip(context);
}

void emulate_ioio(GHCB* ghcb, vc_context* context) {
    insn_record& insn = context->insn;
    exception_frame* frame = context->frame;
    const u8 opcode = insn.opcode_part.bytes[0];
    const u64 sized = insn.operand_size == 2 ? ioio_size16 : ioio_size32;
    u64 info = 0;
    u64 port = frame->rdx & 0xFFFF;
    switch (opcode) {
    case 0xE4: info = ioio_type_in | ioio_size8; port = insn.imm_part.bytes[0]; break;
    case 0xE5: info = ioio_type_in | sized; port = insn.imm_part.bytes[0]; break;
    case 0xE6: info = ioio_size8; port = insn.imm_part.bytes[0]; break;
    case 0xE7: info = sized; port = insn.imm_part.bytes[0]; break;
    case 0xEC: info = ioio_type_in | ioio_size8; break;
    case 0xED: info = ioio_type_in | sized; break;
    case 0xEE: info = ioio_size8; break;
    case 0xEF: info = sized; break;
    case 0x6C: info = ioio_type_in | ioio_string | ioio_size8; break;
    case 0x6D: info = ioio_type_in | ioio_string | sized; break;
    case 0x6E: info = ioio_string | ioio_segment_ds | ioio_size8; break;
    case 0x6F: info = ioio_string | ioio_segment_ds | sized; break;
    default: vc_terminate();
    }
    const bool rep = insn_rep_prefixed(&insn);
    if (rep) info |= ioio_rep;
    info |= ioio_address_bits(insn.address_size);
    info |= port << 16;

    const bool in = (info & ioio_type_in) != 0;
    if (info & ioio_string) {
        emulate_string_io(ghcb, context, info, in, rep);
        return;
    }
    const u64 mask = (info & ioio_size8) ? 0xFF : (info & ioio_size16) ? 0xFFFF : 0xFFFF'FFFF;
    ghcb->rax = in ? 0 : frame->rax & mask;
    ghcb_valid_set(ghcb, offsetof(GHCB, rax));
    if (ghcb_exit_call(ghcb, context, svm_exit_ioio, info, 0) != ghcb_result_ok) vc_terminate();
    if (in) {
        if (!reply_has(ghcb, offsetof(GHCB, rax))) vc_terminate();
        // A 32-bit result zero-extends like any 32-bit register write; the
        // narrower ones leave the rest of RAX alone.
        if (mask == 0xFFFF'FFFF) {
            frame->rax = ghcb->rax & mask;
        } else {
            frame->rax = (frame->rax & ~mask) | (ghcb->rax & mask);
        }
    }
    advance_rip(context);
}

void emulate_rdtsc(GHCB* ghcb, vc_context* context, u64 exit_code) {
    // A Secure-TSC guest must never take the hypervisor's word for the time.
    if (sev_status_copy & sev_status_secure_tsc) vc_terminate();
    if (ghcb_exit_call(ghcb, context, exit_code, 0, 0) != ghcb_result_ok) vc_terminate();
    const bool with_aux = exit_code == svm_exit_rdtscp;
    if (!reply_has(ghcb, offsetof(GHCB, rax)) || !reply_has(ghcb, offsetof(GHCB, rdx)) ||
        (with_aux && !reply_has(ghcb, offsetof(GHCB, rcx)))) {
        vc_terminate();
    }
    exception_frame* frame = context->frame;
    frame->rax = ghcb->rax;
    frame->rdx = ghcb->rdx;
    if (with_aux) frame->rcx = ghcb->rcx;
    advance_rip(context);
}

}  // namespace

int vc_fetch_and_decode(vc_context* context) {
    u8 bytes[insn_max_length];
    memcpy(bytes, reinterpret_cast<const void*>(context->frame->rip), sizeof(bytes));
    insn_record& insn = context->insn;
    insn_setup(&insn, bytes, sizeof(bytes), true);
    if (insn_read_immediates(&insn) != 0) return ghcb_result_decode_failed;
    insn.insn_length = static_cast<u8>(insn.read_cursor - insn.buffer_start);
    const bool complete = insn.opcode_part.is_read && insn.modrm_part.is_read &&
                          insn.sib_part.is_read && insn.disp_part.is_read && insn.imm_part.is_read;
    return complete ? ghcb_result_ok : ghcb_result_decode_failed;
}

extern "C" void vc_handle_cpuid_early(exception_frame* frame, u64 exit_code) {
    const auto* code = reinterpret_cast<const u8*>(frame->rip);
    if (code[0] != 0x0F || code[1] != 0xA2 || exit_code != svm_exit_cpuid) vc_terminate();
    cpuid_request request{};
    request.function = static_cast<u32>(frame->rax);
    request.subfunction = static_cast<u32>(frame->rcx);
    const int result = cpuid_table_lookup(cpuid_fallback_msr, nullptr, &request);
    if (result == cpuid_no_table) {
        if (ghcb_msr_cpuid(&request) != 0) vc_terminate();
    } else if (result != 0) {
        vc_terminate();
    }
    frame->rax = request.eax;
    frame->rbx = request.ebx;
    frame->rcx = request.ecx;
    frame->rdx = request.edx;
    check_sev_leaves(request.function, request.eax);
    frame->rip += 2;
}

extern "C" void vc_handle_boot(exception_frame* frame, u64 exit_code) {
    if (active_ghcb == 0 && !ghcb_setup_boot()) vc_terminate();
    auto* ghcb = reinterpret_cast<GHCB*>(active_ghcb);
    ghcb->sw_exitcode = 0;
    ghcb->valid_bitmap[0] = 0;
    ghcb->valid_bitmap[1] = 0;

    vc_context context{};
    context.frame = frame;
    if (is_exception_exit(exit_code)) vc_terminate();
    if (vc_fetch_and_decode(&context) != ghcb_result_ok) vc_terminate();

    switch (exit_code) {
    case svm_exit_cpuid: emulate_cpuid(ghcb, &context); break;
    case svm_exit_ioio: emulate_ioio(ghcb, &context); break;
    case svm_exit_rdtsc:
    case svm_exit_rdtscp: emulate_rdtsc(ghcb, &context, exit_code); break;
    default: vc_terminate();
    }
}
