/*
 * Trap entry stubs of the decompressor's interrupt table. Each saves the
 * general registers below the processor's frame (with the error code, the
 * record exception_frame), calls its handler with the frame and the error
 * code, and returns with the registers as the handler left them.
 */
#include "orvan_asm_constants.h"
    .code64

.macro trap_stub name, handler, push_error_code=0
    .section .text.\name, "ax"
    .globl \name
\name:
    .if \push_error_code
    pushq $0
    .endif
    pushq %rdi
    pushq %rsi
    pushq %rdx
    pushq %rcx
    pushq %rax
    pushq %r8
    pushq %r9
    pushq %r10
    pushq %r11
    pushq %rbx
    pushq %rbp
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    movq %rsp, %rdi
    movq frame_error_code(%rsp), %rsi
    /* The interrupted code's stack may sit at any alignment. */
    movq %rsp, %rbx
    andq $-16, %rsp
    call \handler
    movq %rbx, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbp
    popq %rbx
    popq %r11
    popq %r10
    popq %r9
    popq %r8
    popq %rax
    popq %rcx
    popq %rdx
    popq %rsi
    popq %rdi
    addq $8, %rsp
    iretq
.endm

    trap_stub page_fault_entry_stub, handle_boot_page_fault
    trap_stub nmi_entry_stub, count_early_nmi, push_error_code=1
    trap_stub vc_entry_stub_first, vc_handle_cpuid_early
    trap_stub vc_entry_stub_second, vc_handle_boot

    .section .note.GNU-stack, "", @progbits
