// The few privileged instructions the sample kernel needs.

    .text
    .globl kernel_outb
kernel_outb:                // (u16 port, u8 value)
    mov     %edi, %edx
    mov     %esi, %eax
    outb    %al, %dx
    ret

    .globl kernel_inb
kernel_inb:                 // (u16 port) -> u8
    mov     %edi, %edx
    xor     %eax, %eax
    inb     %dx, %al
    ret

    .globl kernel_halt_forever
kernel_halt_forever:
    cli
1:  hlt
    jmp     1b

    .section .note.GNU-stack, "", @progbits
