# The four ways into the EFI stub. All of them end in efi_stub_entry.

#include "orvan_asm_constants.h"

    .section .text.efi_entry, "ax"

# 64-bit UEFI firmware starts the image here (Microsoft x64: RCX, RDX).
    .code64
    .globl efi_firmware_entry
    .type efi_firmware_entry, @function
efi_firmware_entry:
    # The firmware's convention keeps RDI and RSI for its caller.
    push %rdi
    push %rsi
    mov %rcx, %rdi
    mov %rdx, %rsi
    xor %edx, %edx
    sub $8, %rsp
    call efi_stub_entry
    ud2
    .size efi_firmware_entry, . - efi_firmware_entry

# A loader under 64-bit UEFI that already built the block (RDI, RSI, RDX).
    .globl efi_handover_64
    .type efi_handover_64, @function
efi_handover_64:
    push %rdi
    push %rsi
    push %rdx
    # The loader copied the file without a PE loader: nothing zeroed it.
    lea image_bss(%rip), %rdi
    lea page_table_area(%rip), %rdx
    sub %rdi, %rdx
    xor %esi, %esi
    call memset
    pop %rdx
    pop %rsi
    pop %rdi
    sub $8, %rsp
    call efi_stub_entry
    ud2
    .size efi_handover_64, . - efi_handover_64

# A loader under 32-bit UEFI: cdecl ImageHandle, SystemTable, block.
    .code32
    .globl efi_handover_32
    .type efi_handover_32, @function
efi_handover_32:
    call 1f
1:  pop %ebp
    lea (image_bss - 1b)(%ebp), %edi
    lea (page_table_area - 1b)(%ebp), %ecx
    sub %edi, %ecx
    shr $2, %ecx
    xor %eax, %eax
    cld
    rep stosl
    mov 12(%esp), %ebx
    # This entry never returns: ImageHandle and SystemTable go to the top.
    add $4, %esp
    jmp efi_mixed_mode_enter

    # Loaders reach efi_handover_64 through a 5-byte jump 0x200 bytes in.
    .org efi_handover_32 + efi_handover_64_distance
    .code64
    .byte 0xe9
    .long efi_handover_64 - (. + 4)
    .size efi_handover_32, . - efi_handover_32

# 32-bit UEFI firmware that starts the image as an application (cdecl
# ImageHandle, SystemTable). Without long mode there is nothing to run.
    .code32
    .globl efi_compat_entry_32
    .type efi_compat_entry_32, @function
efi_compat_entry_32:
    push %ebx
    mov $0x80000001, %eax
    cpuid
    bt $29, %edx
    jnc 2f
    pop %ebx
    add $4, %esp
    xor %ebx, %ebx
    jmp efi_mixed_mode_enter
2:  pop %ebx
    mov $efi_unsupported_32, %eax
    ret
    .size efi_compat_entry_32, . - efi_compat_entry_32

# Control never comes back from the kernel proper; RSI carries the block.
    .code64
    .globl efi_enter_kernel
    .type efi_enter_kernel, @function
efi_enter_kernel:
    cli
    jmp *%rdi
    .size efi_enter_kernel, . - efi_enter_kernel

    .section .note.GNU-stack, "", @progbits
