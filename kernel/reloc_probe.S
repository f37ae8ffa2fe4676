// Fields that only the unpacker's relocation pass can make right, and the
// addresses they must end up holding, taken RIP-relative where the kernel
// really runs. Every target has one 64-bit and one 32-bit field.

    .text
reloc_probe_text_target:
    ret

    .section .rodata.reloc_probe, "a"
reloc_probe_rodata_target:
    .space  32

    .data
    .balign 8
reloc_probe_data_target:
    .quad   0

    .section .data.reloc_probe_fields, "aw"
    .balign 8
    .globl  reloc_probe_quads
reloc_probe_quads:
    .quad   kernel_start
    .quad   reloc_probe_text_target
    .quad   reloc_probe_rodata_target + 0x10
    .quad   reloc_probe_data_target
    .quad   kernel_bss_start
    .quad   kernel_end
    .globl  reloc_probe_longs
reloc_probe_longs:
    .reloc  ., R_X86_64_32S, kernel_start
    .long   0
    .reloc  ., R_X86_64_32S, reloc_probe_text_target
    .long   0
    .reloc  ., R_X86_64_32S, reloc_probe_rodata_target + 0x10
    .long   0
    .reloc  ., R_X86_64_32S, reloc_probe_data_target
    .long   0
    .reloc  ., R_X86_64_32S, kernel_bss_start
    .long   0
    .reloc  ., R_X86_64_32S, kernel_end
    .long   0

    // The last stored bytes before the zero-initialised data, so the
    // highest relocations sit right at the end of what may be relocated.
    .section .reloc_probe_tail, "aw"
    .balign 8
    .globl  reloc_probe_tail_quad
reloc_probe_tail_quad:
    .quad   kernel_bss_start
    .globl  reloc_probe_tail_long
reloc_probe_tail_long:
    .reloc  ., R_X86_64_32S, kernel_end
    .long   0

    .text
    // (u64 out[6]): the true run-time addresses of the six targets.
    .globl  reloc_probe_actual
reloc_probe_actual:
    lea     kernel_start(%rip), %rax
    mov     %rax, 0(%rdi)
    lea     reloc_probe_text_target(%rip), %rax
    mov     %rax, 8(%rdi)
    lea     reloc_probe_rodata_target + 0x10(%rip), %rax
    mov     %rax, 16(%rdi)
    lea     reloc_probe_data_target(%rip), %rax
    mov     %rax, 24(%rdi)
    lea     kernel_bss_start(%rip), %rax
    mov     %rax, 32(%rdi)
    lea     kernel_end(%rip), %rax
    mov     %rax, 40(%rdi)
    ret

    // A 32-bit field inside an instruction: () -> address of the data target.
    .globl  reloc_probe_code32
reloc_probe_code32:
    movq    $reloc_probe_data_target, %rax
    ret

    .section .note.GNU-stack, "", @progbits
