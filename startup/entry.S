/*
 * The decompressor's protected-mode entries.
 *
 * boot_entry_32 (image offset 0) is entered in 32-bit protected mode, paging
 * off, flat segments, ESI = boot-parameter block. It checks the processor,
 * builds 4 GiB of 1:1 tables with 2 MiB pages in the destination copy's page
 * table area and enters long mode at boot_entry_64 of the same image.
 *
 * boot_entry_64 (image offset 0x200) is entered in 64-bit mode with
 * interrupts off, RSI = block. It moves the image to the end of its buffer
 * and continues there in run_relocated_image. Until the image's own map is
 * live nothing can map a page on demand, so the loader's tables must map
 * 1:1 everything that is touched before:
 *  - the loaded image's whole memory image, from offset 0 to
 *    image_memory_end (its code runs there and writes its data, the
 *    zero-initialised part included), and the buffer from the output
 *    address A to A + required_buffer_size, which receives the copy;
 *  - the block, and the command line up to its NUL (at most the 64 KiB
 *    window the lookups scan: "no5lvl" is read here);
 *  - the loader's own top-level table when 5 levels are active, and the
 *    table its entry 0 names when the depth changes from 5 to 4 levels;
 *  - when the depth changes: the BIOS data-area words at 0x40E and 0x413
 *    (without an EFI loader tag) and the 8 KiB trampoline below 0x9F000
 *    that the E820 table gives, which is written and run;
 *  - on an SEV guest: the EFI system and configuration tables (with an EFI
 *    loader tag), the extension records up to the first of kind 4 and 7,
 *    the CC blob, its CPUID page and the secrets page.
 * Everything else (the other extension records, RAM disk, ACPI tables,
 * memory maps) is reached later through the image's own map.
 *
 * Both entries take required_buffer_size as at least the size the image was
 * built with, and a load_alignment that is not a power of two of at least
 * 2 MiB as 2 MiB; a loader that copies the header as the file has it gets
 * exactly those values.
 *
 * From boot_entry_64 on, RBP = output address A, RBX = relocation
 * destination D and R15 = the block: callee-saved, so they outlive every
 * call. Everything here finds itself relative to where it runs; 32-bit code
 * addresses the image as EBP + (symbol - boot_entry_32).
 */
#include "orvan_asm_constants.h"

#define rel32(sym) ((sym) - boot_entry_32)(%ebp)

/* The load alignment in \value (32 bits) made usable: one that is not a
 * power of two of at least 2 MiB would round to nothing the kernel proper
 * could run at, so it counts as 2 MiB. The same bytes serve both modes. */
.macro usable_load_alignment value, scratch
    leal -1(\value), \scratch
    testl \scratch, \value
    jnz .Lalignment_replaced\@
    cmpl $minimum_alignment, \value
    jae .Lalignment_kept\@
.Lalignment_replaced\@:
    movl $minimum_alignment, \value
.Lalignment_kept\@:
.endm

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
    usable_load_alignment %eax, %ecx
    decl %eax
    leal (%ebp, %eax), %ebx
    notl %eax
    andl %eax, %ebx
    cmpl $minimum_output, %ebx
    jae 3f
    movl $minimum_output, %ebx
3:  /* D = A + required buffer size - image memory size, with the buffer
     * never smaller than the image was built to need: a smaller one would
     * put the copy over the output, and below the image it would make the
     * two entries' arithmetic disagree. */
    movl block_required_buffer(%esi), %eax
    cmpl rel32(built_required_buffer_size), %eax
    jae 9f
    movl rel32(built_required_buffer_size), %eax
9:  addl %eax, %ebx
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

    /* R12 = run address, for as long as this code runs in the loaded image.
     * A and D as the 32-bit entry computes them, with the same stand-ins
     * for an unusable alignment and a buffer smaller than built. */
    leaq boot_entry_32(%rip), %r12
    movl block_load_alignment(%rsi), %ecx
    usable_load_alignment %ecx, %eax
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
    cmpl built_required_buffer_size(%rip), %eax
    jae 6f
    movl built_required_buffer_size(%rip), %eax
6:  subl %ecx, %eax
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

    /* The header's required_buffer_size as this image was built. The image
     * assembler measures it after the link and writes it here too. */
    .section .rodata.built_required_buffer_size, "a"
    .balign 4
    .globl built_required_buffer_size
built_required_buffer_size:
    .long 0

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
