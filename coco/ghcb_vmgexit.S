/*
 * VMGEXIT: hand control to the hypervisor, which reads the request from the
 * GHCB MSR (or the GHCB page) and leaves its reply there.
 */
    .section .text.ghcb_vmgexit, "ax"
    .code64
    .globl ghcb_vmgexit
    .hidden ghcb_vmgexit
ghcb_vmgexit:
    rep; vmmcall
    ret

    .section .note.GNU-stack, "", @progbits
