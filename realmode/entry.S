/*
 * The setup's start, its BIOS-call trampoline and its way out to protected
 * mode: the three places where only assembly can do the job. Everything runs
 * in one segment, so offsets are the symbols' values.
 */
#include "orvan_asm_constants.h"
    .code16


    .section .setup.entry, "ax"
    .globl setup_entry
setup_entry:
    movw %ds, %ax
    movw %ax, %es
    cld

    /* A loader that shares its stack with the setup segment keeps its
     * stack pointer; otherwise the stack sits above the heap. */
    movw %ss, %dx
    cmpw %ax, %dx
    movw %sp, %dx
    je 2f
    movw $setup_end, %dx
    testb $heap_offset_valid, header_load_control_flags
    jz 1f
    movw header_heap_boundary_offset, %dx
1:  addw $setup_stack_reserve, %dx
    jnc 2f
    xorw %dx, %dx
2:  andw $~3, %dx
    jnz 3f
    movw $0xFFFC, %dx
3:  movw %ax, %ss
    movzwl %dx, %esp
    sti

    /* From here on CS = DS = ES = SS, whatever CS:IP the loader used. */
    pushw %ds
    pushw $4f
    lretw
4:
    /* A loader that stopped short left this word out (or something else in
     * its place); the message must then come from the bytes before it. */
    cmpl $image_end_signature_value, image_end_signature
    jne no_signature

    movw $setup_data_end, %di
    addw $3, %di
    andw $~3, %di
    movw $setup_end, %cx
    subw %di, %cx
    shrw $2, %cx
    xorl %eax, %eax
    rep stosl

    calll setup_main
    jmp halt_forever

no_signature:
    movw $no_signature_text, %si
5:  lodsb
    testb %al, %al
    jz halt_forever
    cmpb $'\n', %al
    jne 6f
    pushw %si
    movw $0x0E0D, %ax
    movw $0x0007, %bx
    int $0x10
    popw %si
    movb $'\n', %al
6:  pushw %si
    movb $0x0E, %ah
    movw $0x0007, %bx
    int $0x10
    popw %si
    jmp 5b

no_signature_text:
    .asciz "\007No setup signature found...\n"

    .section .text.halt_forever, "ax"
    .globl halt_forever
halt_forever:
1:  hlt
    jmp 1b

/*
 * bios_call(vector %al, in %edx, out %ecx). The INT instruction carries its
 * vector in its own code, so the trampoline patches it; the short jump after
 * the store makes the processor drop a copy it may have fetched already.
 */
    .section .text.bios_call, "ax"
    .globl bios_call
bios_call:
    cmpb %al, bios_int_vector
    je 1f
    movb %al, bios_int_vector
    jmp 1f
1:
    pushfl
    pushw %fs
    pushw %gs
    pushal

    subw $44, %sp
    movzwl %dx, %esi
    movzwl %sp, %edi
    movw $11, %cx
    rep movsl

    popal
    popw %gs
    popw %fs
    popw %es
    popw %ds
    popfl

    .byte 0xCD
bios_int_vector:
    .byte 0

    pushfl
    pushw %ds
    pushw %es
    pushw %fs
    pushw %gs
    pushal
    cld
    movzwl %sp, %esp
    movw %cs, %ax
    movw %ax, %ds
    movw %ax, %es

    /* The caller's ECX, saved by the first PUSHAL, is the output pointer. */
    movl 44+24(%esp), %edi
    testl %edi, %edi
    jz 2f
    movw %sp, %si
    movw $11, %cx
    rep movsl
2:
    addw $44, %sp
    popal
    popw %gs
    popw %fs
    popfl
    retl

/*
 * protected_mode_far_jump(entry %eax, block linear address %edx). The far
 * jump's offset only becomes known once the segment is, so the setup adds
 * the base into the instruction itself, which makes it usable once.
 */
    .section .text.protected_mode_far_jump, "ax"
    .globl protected_mode_far_jump
protected_mode_far_jump:
    movl %edx, %esi
    xorl %ebx, %ebx
    movw %cs, %bx
    shll $4, %ebx
    addl %ebx, protected_mode_jump_offset
    jmp 1f
1:  movl $0x18, %ecx
    movl $0x20, %edi
    movl %cr0, %edx
    orb $1, %dl
    movl %edx, %cr0
    .byte 0x66, 0xEA
protected_mode_jump_offset:
    .long flat_segments_entry32
    .word 0x10

    .code32
    .globl flat_segments_entry32
flat_segments_entry32:
    movl %ecx, %ds
    movl %ecx, %es
    movl %ecx, %fs
    movl %ecx, %gs
    movl %ecx, %ss
    /* The same stack, now addressed linearly. */
    addl %ebx, %esp
    ltr %di
    xorl %ecx, %ecx
    xorl %edx, %edx
    xorl %ebx, %ebx
    xorl %ebp, %ebp
    xorl %edi, %edi
    lldt %cx
    jmpl *%eax

    .section .note.GNU-stack, "", @progbits
