// A loader of its own for booting the sample kernel alone: QEMU loads it as a
// multiboot kernel and passes the already placed and relocated kernel as the
// first module (a 4 KiB header page, then the output buffer) and an optional
// RAM disk as the second. It fills a boot-parameter block the way a 64-bit
// boot-protocol loader would, enters long mode on an identity map of the
// first 4 GiB and jumps to the kernel with the block in RSI.

#include "tests/boot/loaders/multiboot_header.inc"

    .set    stub_base, 0x100000
    .set    kernel_physical, 0x3000000      // 2 MiB-aligned, away from 16 MiB on purpose

    .section .text
    .code32
    multiboot_start stub_base, stub_end

start32:
    cli
    mov     $stack_top, %esp
    mov     %ebx, %ebp                      // multiboot information

    mov     $block, %edi
    xor     %eax, %eax
    mov     $1024, %ecx
    rep stosl
    movl    $0x53726448, block + 0x202      // "HdrS"
    movw    $0x020F, block + 0x206
    movb    $0xFF, block + 0x210            // a loader without an assigned identifier

    testl   $0x4, (%ebp)                    // command line given?
    jz      1f
    mov     16(%ebp), %eax
    mov     %eax, block + 0x228
1:
    testl   $0x8, (%ebp)                    // modules?
    jz      fail
    cmpl    $1, 20(%ebp)
    jb      fail
    mov     24(%ebp), %ebx                  // module list
    cmpl    $2, 20(%ebp)
    jb      2f
    mov     16(%ebx), %eax                  // second module: the RAM disk
    mov     %eax, block + 0x218
    mov     20(%ebx), %ecx
    sub     %eax, %ecx
    mov     %ecx, block + 0x21C
2:
    mov     (%ebx), %esi                    // first module: header page + kernel
    mov     (%esi), %eax
    mov     %eax, entry_offset
    mov     4(%esi), %eax
    mov     %eax, want_la57
    mov     4(%ebx), %ecx
    sub     %esi, %ecx
    sub     $4096, %ecx
    add     $4096, %esi
    mov     $kernel_physical, %edi
    rep movsb

    // Memory map: 24-byte multiboot entries to 20-byte E820 entries.
    testl   $0x40, (%ebp)
    jz      fail
    mov     48(%ebp), %esi
    mov     44(%ebp), %edx
    add     %esi, %edx                      // end of the multiboot map
    mov     $block + 0x2D0, %edi
    xor     %ecx, %ecx
3:
    cmp     %edx, %esi
    jae     4f
    cmp     $128, %ecx
    jae     4f
    mov     4(%esi), %eax
    mov     %eax, 0(%edi)
    mov     8(%esi), %eax
    mov     %eax, 4(%edi)
    mov     12(%esi), %eax
    mov     %eax, 8(%edi)
    mov     16(%esi), %eax
    mov     %eax, 12(%edi)
    mov     20(%esi), %eax
    mov     %eax, 16(%edi)
    add     $20, %edi
    inc     %ecx
    mov     (%esi), %eax
    lea     4(%esi, %eax), %esi
    jmp     3b
4:
    mov     %cl, block + 0x1E8

    // Identity map of 4 GiB with 2 MiB pages; four or five levels.
    mov     $pd, %edi
    xor     %eax, %eax
    mov     $0x83, %eax
    mov     $2048, %ecx
5:
    mov     %eax, (%edi)
    movl    $0, 4(%edi)
    add     $0x200000, %eax
    add     $8, %edi
    loop    5b
    mov     $pd + 3, %eax
    mov     %eax, pdpt
    add     $4096, %eax
    mov     %eax, pdpt + 8
    add     $4096, %eax
    mov     %eax, pdpt + 16
    add     $4096, %eax
    mov     %eax, pdpt + 24
    movl    $pdpt + 3, pml4
    movl    $pml4 + 3, pml5

    mov     %cr4, %eax
    or      $0x20, %eax                     // PAE
    mov     $pml4, %ebx
    cmpl    $0, want_la57
    je      6f
    or      $0x1000, %eax                   // LA57
    mov     $pml5, %ebx
6:
    mov     %eax, %cr4
    mov     %ebx, %cr3
    mov     $0xC0000080, %ecx
    rdmsr
    or      $0x100, %eax                    // LME
    wrmsr
    lgdt    gdt_pointer
    mov     entry_offset, %edi
    add     $kernel_physical, %edi
    mov     %cr0, %eax
    or      $0x80000001, %eax
    mov     %eax, %cr0
    ljmp    $0x08, $start64

fail:
    mov     $0xF4, %dx
    mov     $0x7F, %al
    out     %al, %dx
7:  hlt
    jmp     7b

    .code64
start64:
    mov     $0x10, %eax
    mov     %eax, %ds
    mov     %eax, %es
    mov     %eax, %ss
    mov     $block, %esi
    mov     %edi, %eax                      // upper halves are undefined after the switch
    jmp     *%rax

    .section .data
    .balign 8
gdt:
    .quad   0
    .quad   0x00AF9A000000FFFF              // 64-bit code
    .quad   0x00CF92000000FFFF              // data
gdt_pointer:
    .word   gdt_pointer - gdt - 1
    .long   gdt
entry_offset:
    .long   0
want_la57:
    .long   0

    .section .bss
    .balign 4096
pml5:   .space  4096
pml4:   .space  4096
pdpt:   .space  4096
pd:     .space  4 * 4096
block:  .space  4096
        .space  4096
stack_top:
stub_end:

    .section .note.GNU-stack, "", @progbits
