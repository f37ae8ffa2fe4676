/*
 * The decompressor's protected-mode entries.
 *
 * boot_entry_32 (image offset 0) is entered in 32-bit protected mode, paging
 * off, flat segments, ESI = boot-parameter block. It checks the processor,
 * builds 4 GiB of 1:1 tables with 2 MiB pages in the destination copy's page
 * table area and enters long mode at boot_entry_64 of the same image.
 *
 * boot_entry_64 (image offset 0x200) is entered in 64-bit mode with the
 * image, block and buffer mapped 1:1, RSI = block. It moves the image to the
 * end of its buffer and continues there in run_relocated_image.
 *
 * From boot_entry_64 on, RBP = output address A, RBX = relocation
 * destination D and R15 = the block: callee-saved, so they outlive every
 * call. Everything here finds itself relative to where it runs; 32-bit code
 * addresses the image as EBP + (symbol - boot_entry_32).
 */

#define rel32(sym) ((sym) - boot_entry_32)(%ebp)

    .set entry_stack_bytes, 16 * 1024
    .set minimum_output, 0x1000000
    .set block_load_alignment, 0x230
    .set block_required_buffer, 0x260
    .set block_stack_slot_end, 0x1E8
    .set selector_code32, 0x08
    .set selector_code64, 0x10
    .set selector_data, 0x18
    .set selector_tss, 0x20
    .set msr_efer, 0xC0000080

    .section .head.entry32, "ax"
    .code32
    .globl boot_entry_32
boot_entry_32:
    cld
    cli
    /* The call's return address lands in the block's 4-byte stack slot. */
    leal block_stack_slot_end(%esi), %esp
    call 1f
1:  popl %ebp
    subl $(1b - boot_entry_32), %ebp

    leal rel32(boot_gdt + 0x10), %eax
    movl %eax, rel32(boot_gdt + 0x12)
    lgdt rel32(boot_gdt + 0x10)
    movl $selector_data, %eax
    movl %eax, %ds
    movl %eax, %es
    movl %eax, %fs
    movl %eax, %gs
    movl %eax, %ss
    leal rel32(entry_stack + entry_stack_bytes), %esp

    pushl $selector_code32
    leal rel32(2f), %eax
    pushl %eax
    lret
2:
    call idt32_load_vc

    /* The check runs with every flag clear and leaves the caller's as they were. */
    pushfl
    pushl $0
    popfl
    call check_cpu_requirements
    popfl
    testl %eax, %eax
    jnz entry_halt_loop

    /* A: the run address rounded up to the alignment, at least 16 MiB. */
    movl block_load_alignment(%esi), %eax
    decl %eax
    leal (%ebp, %eax), %ebx
    notl %eax
    andl %eax, %ebx
    cmpl $minimum_output, %ebx
    jae 3f
    movl $minimum_output, %ebx
3:  /* D = A + required buffer size - image memory size */
    addl block_required_buffer(%esi), %ebx
    subl $(image_memory_end - boot_entry_32), %ebx

    movl %cr4, %eax
    orl $0x20, %eax
    movl %eax, %cr4

    /* The encryption bit, if any, goes into every entry's high half. */
    call sev_cbit_position
    xorl %edx, %edx
    testl %eax, %eax
    jz 4f
    leal -32(%eax), %ecx
    movl $1, %edx
    shll %cl, %edx
    movl $1, rel32(sev_status_copy)
4:
    /* Six pages at the start of the copy's page-table area: they lie past
     * the copied span and outside what the copy clears. */
    leal (page_table_area - boot_entry_32)(%ebx), %edi
    pushl %edi
    xorl %eax, %eax
    movl $0x1800, %ecx
    rep stosl
    popl %edi

    leal 0x1007(%edi), %eax
    movl %eax, 0(%edi)
    movl %edx, 4(%edi)

    pushl %esi
    leal 0x1000(%edi), %esi
    leal 0x2007(%edi), %eax
    movl $4, %ecx
5:  movl %eax, 0(%esi)
    movl %edx, 4(%esi)
    addl $0x1000, %eax
    addl $8, %esi
    decl %ecx
    jnz 5b

    leal 0x2000(%edi), %esi
    movl $0x183, %eax
    movl $2048, %ecx
6:  movl %eax, 0(%esi)
    movl %edx, 4(%esi)
    addl $0x200000, %eax
    addl $8, %esi
    decl %ecx
    jnz 6b
    popl %esi

    movl %edi, %cr3
    movl $msr_efer, %ecx
    rdmsr
    btsl $8, %eax
    wrmsr

    xorl %eax, %eax
    lldt %ax
    movl $selector_tss, %eax
    ltr %ax

    call cbit_verify32

    pushl $selector_code64
    leal 0x200(%ebp), %eax
    pushl %eax
    movl $0x80050033, %eax
    movl %eax, %cr0
    lret

    .section .head.entry64, "ax"
    .code64
    .globl boot_entry_64
boot_entry_64:
    cld
    cli
    xorl %eax, %eax
    movl %eax, %ds
    movl %eax, %es
    movl %eax, %ss
    movl %eax, %fs
    movl %eax, %gs

    /* R12 = run address, for as long as this code runs in the loaded image. */
    leaq boot_entry_32(%rip), %r12
    movl block_load_alignment(%rsi), %ecx
    decq %rcx
    leaq (%r12, %rcx), %rbp
    notq %rcx
    andq %rcx, %rbp
    movl $minimum_output, %eax
    cmpq %rax, %rbp
    cmovbq %rax, %rbp
    /* The difference in 32 bits, as the 32-bit entry computes it. */
    leaq image_memory_end(%rip), %rcx
    subq %r12, %rcx
    movl block_required_buffer(%rsi), %eax
    subl %ecx, %eax
    leaq (%rbp, %rax), %rbx

    /* The copy's stack lies past the copied span: nothing to overwrite. */
    leaq (entry_stack + entry_stack_bytes)(%rip), %rsp
    subq %r12, %rsp
    addq %rbx, %rsp

    leaq boot_gdt(%rip), %rax
    addq %rax, 2(%rax)
    lgdt (%rax)
    pushq $selector_code64
    leaq 7f(%rip), %rax
    pushq %rax
    lretq
7:
    movq %rsi, %r15
    movq %r15, %rdi
    leaq paging_switch_page(%rip), %rsi
    subq %r12, %rsi
    addq %rbx, %rsi
    call boot_entry_64_steps

    pushq $0
    popfq

    /* Highest quadword first: the destination lies above an overlapping source. */
    leaq image_bss(%rip), %rcx
    subq %r12, %rcx
    leaq -8(%r12, %rcx), %rsi
    leaq -8(%rbx, %rcx), %rdi
    shrq $3, %rcx
    std
    rep movsq
    cld

    /* The copied descriptor holds the loaded image's base: store, not add. */
    leaq boot_gdt(%rip), %rax
    subq %r12, %rax
    addq %rbx, %rax
    leaq 0x10(%rax), %rcx
    movq %rcx, 2(%rax)
    lgdt (%rax)

    leaq run_relocated_image(%rip), %rax
    subq %r12, %rax
    addq %rbx, %rax
    jmp *%rax

    .section .text.run_relocated_image, "ax"
run_relocated_image:
    /* The stack is cleared with the rest: nothing on it is live yet. */
    leaq image_bss(%rip), %rdi
    leaq page_table_area(%rip), %rcx
    subq %rdi, %rcx
    shrq $3, %rcx
    xorl %eax, %eax
    rep stosq

    movq %r15, %rdi
    movq %rbp, %rsi
    call relocated_image_steps
    movq %r15, %rsi
    jmp *%rax

    /* The same bytes halt in 32-bit and 64-bit mode. */
    .section .text.entry_halt_loop, "ax"
    .globl entry_halt_loop
entry_halt_loop:
1:  hlt
    jmp 1b

    /* Initialised data: it travels with the copy and outlives the clearing. */
    .section .data.boot_gdt, "aw"
    .balign 16
    .globl boot_gdt
boot_gdt:
    .word 0x2F
    .quad 0x10
    .org boot_gdt + 0x10
    .word 0x2F
    .long 0
    .word 0
    .quad 0x00CF9A000000FFFF
    .quad 0x00AF9A000000FFFF
    .quad 0x00CF92000000FFFF
    .quad 0x0080890000000000
    .quad 0

    .section .bss.entry_stack, "aw", @nobits
    .balign 16
    .globl entry_stack
entry_stack:
    .skip entry_stack_bytes

    .section .note.GNU-stack, "", @progbits
