/*
 * A tiny 64-bit PE image whose only code is an IA-32 compat entry that
 * checks how it was placed and called, so the compat loader can be proven
 * on its own. Its sections sit at virtual addresses that differ from their
 * file offsets, and the .text file data runs on past the section's
 * VirtualSize with 0xCC bytes that a correct loader leaves out.
 *
 * The entry returns 0x600dc0de when every check holds, or 0x800000fN for
 * the first check N that fails:
 *   1 no image handle       2 no system table signature
 *   3 no "MZ" at the base    4 the compat record not at its virtual address
 *   5 bytes past VirtualSize were copied
 */
    .set compat_va, 0x1000
    .set text_va, 0x2000
    .set text_virtual_size, 0x100
    .set image_size, 0x3000

    .section .fixture, "a"
file_start:
    .ascii "MZ"
    .org file_start + 0x3C, 0
    .long pe_header - file_start

pe_header:
    .ascii "PE\0\0"
    .short 0x8664                   /* x86-64: the firmware is not meant to run it directly */
    .short 2                        /* sections */
    .long 0, 0, 0
    .short optional_end - optional_start
    .short 0x0206

optional_start:
    .short 0x020B                   /* PE32+ */
    .byte 0, 0
    .long 0x200, 0x200, 0
    .long text_va                   /* AddressOfEntryPoint */
    .long text_va                   /* BaseOfCode */
    .quad 0                         /* ImageBase */
    .long 0x1000, 0x200
    .short 0, 0, 0, 0, 0, 0
    .long 0
    .long image_size
    .long 0x200                     /* SizeOfHeaders */
    .long 0
    .short 10, 0
    .quad 0, 0, 0, 0
    .long 0
    .long 16
    .fill 16, 8, 0
optional_end:

    .ascii ".compat\0"
    .long 0x10, compat_va, 0x200, compat_file - file_start, 0, 0
    .short 0, 0
    .long 0x42000040
    .ascii ".text\0\0\0"
    .long text_virtual_size, text_va, 0x200, text_file - file_start, 0, 0
    .short 0, 0
    .long 0x60000020

    .org file_start + 0x200, 0
compat_file:
    .byte 1, 8
    .short 0x014C
    .long text_va + (compat_entry - text_file)
    .byte 0
    .org compat_file + 0x200, 0

text_file:
    .code32
compat_entry:
    call .Lhere
.Lhere:
    popl %ecx
    .set here_va, text_va + (.Lhere - text_file)

    movl $0x800000f1, %eax
    cmpl $0, 4(%esp)
    je .Ldone

    movl $0x800000f2, %eax
    movl 8(%esp), %edx
    cmpl $0x20494249, (%edx)        /* "IBI SYST" */
    jne .Ldone
    cmpl $0x54535953, 4(%edx)
    jne .Ldone

    movl $0x800000f3, %eax
    cmpw $0x5A4D, (0 - here_va)(%ecx)
    jne .Ldone

    movl $0x800000f4, %eax
    cmpl $0x014C0801, (compat_va - here_va)(%ecx)
    jne .Ldone

    movl $0x800000f5, %eax
    cmpl $0, (text_va + 0x1FC - here_va)(%ecx)
    jne .Ldone

    movl $0x600dc0de, %eax
.Ldone:
    ret

    .org text_file + text_virtual_size, 0x90
    .org text_file + 0x200, 0xCC
