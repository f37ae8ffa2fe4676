/*
 * Stand-in start-up entries: they hold the two places in the image where a
 * 32-bit and a 64-bit boot-protocol loader enter, and halt.
 */
    .section .head.entry32, "ax"
    .code32
    .globl boot_entry_32
boot_entry_32:
    cli
1:  hlt
    jmp 1b

    .section .head.entry64, "ax"
    .code64
    .globl boot_entry_64
boot_entry_64:
    cli
1:  hlt
    jmp 1b

    .section .bss.entry_stack, "aw", @nobits
    .balign 16
    .globl entry_stack
entry_stack:
    .skip 16 * 1024

    .section .note.GNU-stack, "", @progbits
