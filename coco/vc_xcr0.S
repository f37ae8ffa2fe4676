/*
 * XGETBV for XCR0, which the hypervisor needs to size CPUID leaf 0xD.
 */
    .section .text.vc_read_xcr0, "ax"
    .code64
    .globl vc_read_xcr0
    .hidden vc_read_xcr0
vc_read_xcr0:
    xorl %ecx, %ecx
    xgetbv
    shlq $32, %rdx
    movl %eax, %eax
    orq %rdx, %rax
    ret

    .section .note.GNU-stack, "", @progbits
