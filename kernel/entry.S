// Entry of the sample kernel proper. The image jumps here at the physical
// load address, on its own identity map, with the boot-parameter block in
// RSI. Nothing here may use an absolute address until our own tables map
// the kernel at its relocated virtual address.

    .section .init.text, "ax"
    .globl kernel_entry
kernel_entry:
    // What the image handed over, before anything here changes it.
    mov     %rsi, %r13
    mov     %cr4, %r14
    lea     kernel_stack_top(%rip), %rsp
    pushfq
    pop     %r12
    cli
    cld

    lea     kernel_start(%rip), %rbx            // physical base
    mov     kernel_start_virtual(%rip), %rbp    // virtual base, as relocated
    mov     %rbx, %rdi
    mov     %rbp, %rsi
    mov     %r14, %rdx
    call    early_build_page_tables
    test    %rax, %rax
    jz      early_failure
    mov     %rax, %cr3

    // Same stack, seen through the high mapping.
    sub     %rbx, %rsp
    add     %rbp, %rsp
    mov     kernel_virtual_entry_pointer(%rip), %rax
    jmp     *%rax

early_failure:
    call    early_report_failure
1:  hlt
    jmp     1b

    .text
kernel_virtual_entry:
    mov     %r13, %rdi
    mov     %r12, %rsi
    mov     %r14, %rdx
    mov     %rbx, %rcx
    call    kernel_main
1:  hlt
    jmp     1b

    // Both read before the switch: relocated 64-bit fields are the only way
    // the kernel learns where it is meant to run.
    .section .rodata.entry_pointers, "a"
    .balign 8
kernel_start_virtual:
    .quad   kernel_start
kernel_virtual_entry_pointer:
    .quad   kernel_virtual_entry

    .section .bss.kernel_stack, "aw", @nobits
    .balign 16
    .space  16384
kernel_stack_top:

    .section .note.GNU-stack, "", @progbits
