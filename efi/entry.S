/*
 * Stand-in EFI entries. The PE entry says on the firmware console that the
 * firmware reached it and halts; the others halt. The handover pair keeps
 * its fixed shape: a jump to efi_handover_64 0x200 bytes after
 * efi_handover_32.
 */
    .text
    .code64
    .section .text.efi_firmware_entry, "ax"
    .globl efi_firmware_entry
efi_firmware_entry:
    /* ConOut->OutputString(ConOut, text), Microsoft x64 convention. */
    subq $40, %rsp
    movq 0x40(%rdx), %rcx
    leaq reached_text(%rip), %rdx
    call *8(%rcx)
    cli
1:  hlt
    jmp 1b

    .section .text.efi_handover, "ax"
    .code32
    .globl efi_handover_32
efi_handover_32:
    cli
1:  hlt
    jmp 1b
    .org efi_handover_32 + 0x200, 0xCC
    .code64
    {disp32} jmp efi_handover_64

    .globl efi_handover_64
efi_handover_64:
    cli
1:  hlt
    jmp 1b

    .section .text.efi_compat_entry_32, "ax"
    .code32
    .globl efi_compat_entry_32
efi_compat_entry_32:
    cli
1:  hlt
    jmp 1b

    /* Where the 32-bit entries build their identity tables. */
    .section .bss_last.mixed_mode_identity_tables, "aw", @nobits
    .balign 4096
    .globl mixed_mode_identity_tables
mixed_mode_identity_tables:
    .skip 6 * 4096

    .section .rodata.efi_entry_text, "a"
    .balign 2
reached_text:
    .string16 "orvan: EFI entry reached\r\n"

    .section .note.GNU-stack, "", @progbits
