/*
 * The 32-bit entry's confidential-computing steps, for a guest without SEV:
 * no #VC table is needed, there is no encryption bit and so nothing to check.
 */
    .section .text.idt32_load_vc, "ax"
    .code32
    .globl idt32_load_vc
idt32_load_vc:
    ret

    .section .text.sev_cbit_position, "ax"
    .globl sev_cbit_position
sev_cbit_position:
    xorl %eax, %eax
    ret

    .section .text.cbit_verify32, "ax"
    .globl cbit_verify32
cbit_verify32:
    ret

    .section .note.GNU-stack, "", @progbits
