/*
 * The paging-depth switch, copied to low memory before it runs: it leaves
 * long mode for 32-bit compatibility mode, turns paging off, loads the new
 * top-level table (EDI), toggles 5-level paging, turns paging on and comes
 * back to 64-bit mode. Offsets are fixed: the EFI stub copies the same bytes,
 * and after a copy to C the far jump's target gets C added (the fix-up
 * field at 0x66 names where).
 *
 * Entered by a near call in 64-bit mode with interrupts off, C below 4 GiB
 * and mapped 1:1, selector 0x08 a 32-bit and 0x10 a 64-bit code segment.
 * Only the low halves of registers are promised to survive compatibility
 * mode: the 32-bit part leaves ESP and EBX alone, so the upper half of RSP
 * waits in EBX and is ORed back into RSP on the way back, which rebuilds
 * it whether the processor kept RSP's own upper half or cleared it.
 */
    .section .rodata.paging_switch_template, "a"
    .globl paging_switch_template
    .balign 16
paging_switch_template:
    .code64
    pushq %r15
    pushq %r14
    pushq %r13
    pushq %r12
    pushq %rbp
    pushq %rbx
    .org paging_switch_template + 0x0A
    movq %rsp, %rbx
    shrq $32, %rbx
    .org paging_switch_template + 0x11
    pushq $0x08
    leaq (paging_switch_template + 0x2F)(%rip), %rax
    pushq %rax
    lretq
    .org paging_switch_template + 0x1D
    shlq $32, %rbx
    orq %rbx, %rsp
    .org paging_switch_template + 0x24
    popq %rbx
    popq %rbp
    popq %r12
    popq %r13
    popq %r14
    popq %r15
    ret

    .code32
    .org paging_switch_template + 0x2F
    movl %cr0, %eax
    btrl $31, %eax
    movl %eax, %cr0
    .org paging_switch_template + 0x39
    movl %edi, %cr3
    .org paging_switch_template + 0x3C
    movl $0xC0000080, %ecx
    rdmsr
    btsl $8, %eax
    jc 1f
    wrmsr
1:
    .org paging_switch_template + 0x4B
    movl %cr4, %eax
    btcl $12, %eax
    movl %eax, %cr4
    .org paging_switch_template + 0x55
    movl %cr0, %eax
    btsl $31, %eax
    movl %eax, %cr0
    .org paging_switch_template + 0x5F
    .byte 0xEA
    .long 0x1D
    .word 0x10
    .org paging_switch_template + 0x66
    .word 0x60
    .org paging_switch_template + 0xA0
    .code64

    .section .note.GNU-stack, "", @progbits
