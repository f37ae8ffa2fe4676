/*
 * Stand-in real-mode setup: a BIOS loader that jumps to the setup entry
 * finds a processor that halts.
 */
    .section .setup.entry, "ax"
    .code16
    .globl setup_entry
setup_entry:
    cli
1:  hlt
    jmp 1b

    .section .note.GNU-stack, "", @progbits
