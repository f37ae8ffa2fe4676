// A small boot-protocol loader for the image's protected-mode entries. QEMU
// starts it as a multiboot kernel with the image file as the first module
// and an optional RAM disk as the second. It copies the protected-mode part
// of the image to 1 MiB (or IMAGE_LOAD_ADDRESS), fills a boot-parameter block from the image's
// header and the multiboot information, and enters the 32-bit entry in
// protected mode (or, built with ENTER_64, the 64-bit entry in long mode on
// a 1:1 map of the first 4 GiB), with the block's address in ESI/RSI.
//
// Variants play careless loaders: UNMAPPED_CHAIN hangs an extension record
// at 496 MiB and (with ENTER_64) maps only the first 256 MiB; NO_BUFFER_SIZE
// leaves required_buffer_size 0; LOAD_ALIGNMENT replaces load_alignment;
// FIRST_RAM_PAGE_ONLY shortens the E820 entry at 0 to one page; BSS_FILL
// fills the loaded image's memory past the file's bytes with that byte.

#include "tests/boot/loaders/multiboot_header.inc"

    .set    loader_base, 0x400000
#ifndef IMAGE_LOAD_ADDRESS
#define IMAGE_LOAD_ADDRESS 0x100000
#endif
    .set    image_load_address, IMAGE_LOAD_ADDRESS
    .set    header_offset, 0x1F1
    .set    header_bytes, 0x7B

    .section .text
    .code32
    multiboot_start loader_base, loader_end

start32:
    cli
    cld
    mov     $stack_top, %esp
    mov     %ebx, %ebp                      // multiboot information

    mov     $block, %edi
    xor     %eax, %eax
    mov     $1024, %ecx
    rep stosl

    testl   $0x8, (%ebp)
    jz      fail
    cmpl    $1, 20(%ebp)
    jb      fail
    mov     24(%ebp), %ebx                  // module list

    // The image's header goes into the block as the protocol asks.
    mov     (%ebx), %esi
    add     $header_offset, %esi
    mov     $block + header_offset, %edi
    mov     $header_bytes, %ecx
    rep movsb
    cmpl    $0x53726448, block + 0x202      // "HdrS"
    jne     fail

    // The protected-mode part starts after the boot sector and the setup sectors.
    movzbl  block + header_offset, %eax
    test    %eax, %eax
    jnz     1f
    mov     $4, %eax
1:  inc     %eax
    shl     $9, %eax
    mov     %eax, %edx                      // bytes before the protected-mode part
    mov     (%ebx), %esi
    add     %eax, %esi
    mov     4(%ebx), %ecx
    sub     %esi, %ecx
    jbe     fail
    mov     $image_load_address, %edi
    rep movsb
#ifdef BSS_FILL
    // The rest of the image's memory (its size: the PE header's SizeOfImage
    // less the boot sector and setup part) as memory happened to hold it.
    mov     (%ebx), %esi
    mov     0x90(%esi), %ecx
    sub     %edx, %ecx
    add     $image_load_address, %ecx
    sub     %edi, %ecx
    jbe     fail
    mov     $BSS_FILL, %al
    rep stosb
#endif
#ifdef NO_BUFFER_SIZE
    movl    $0, block + 0x260
#endif
#ifdef LOAD_ALIGNMENT
    movl    $LOAD_ALIGNMENT, block + 0x230
#endif
#ifdef UNMAPPED_CHAIN
    movl    $unmapped_record, block + 0x250
    movl    $0, block + 0x254
    mov     $unmapped_record, %edi
    xor     %eax, %eax
    mov     $8, %ecx
    rep stosl
    movl    $0x10, unmapped_record + 8      // a kind the image only passes on
    movl    $16, unmapped_record + 12
#endif

    movb    $0xFF, block + 0x210            // loader without an assigned identifier
    orb     $0x01, block + 0x211            // protected-mode part loaded high

    testl   $0x4, (%ebp)
    jz      2f
    mov     16(%ebp), %eax
    mov     %eax, block + 0x228
2:
    cmpl    $2, 20(%ebp)
    jb      3f
    mov     16(%ebx), %eax
    mov     %eax, block + 0x218
    mov     20(%ebx), %ecx
    sub     %eax, %ecx
    mov     %ecx, block + 0x21C
3:
    // Multiboot map entries (size word, then 20 bytes) become E820 entries.
    testl   $0x40, (%ebp)
    jz      fail
    mov     48(%ebp), %esi
    mov     44(%ebp), %edx
    add     %esi, %edx
    mov     $block + 0x2D0, %edi
    xor     %ecx, %ecx
4:  cmp     %edx, %esi
    jae     5f
    cmp     $128, %ecx
    jae     5f
    push    %ecx
    push    %esi
    add     $4, %esi
    mov     $5, %ecx
    rep movsl
    pop     %esi
    pop     %ecx
    inc     %ecx
    mov     (%esi), %eax
    lea     4(%esi, %eax), %esi
    jmp     4b
5:  mov     %cl, block + 0x1E8
#ifdef FIRST_RAM_PAGE_ONLY
    cmpl    $0, block + 0x2D0
    jne     fail
    movl    $0x1000, block + 0x2D8
#endif

#ifndef ENTER_64
    mov     $block, %esi
    mov     $image_load_address, %eax
    jmp     *%eax
#else
    mov     $page_directories, %edi
    mov     $0x83, %eax
#ifdef UNMAPPED_CHAIN
    mov     $128, %ecx                      // 256 MiB: not the record
#else
    mov     $2048, %ecx
#endif
6:  mov     %eax, (%edi)
    movl    $0, 4(%edi)
    add     $0x200000, %eax
    add     $8, %edi
    loop    6b
    mov     $page_directories + 3, %eax
    mov     $pdpt, %edi
    mov     $4, %ecx
7:  mov     %eax, (%edi)
    add     $4096, %eax
    add     $8, %edi
    loop    7b
    movl    $pdpt + 3, pml4

    mov     %cr4, %eax
    or      $0x20, %eax
    mov     %eax, %cr4
    mov     $pml4, %eax
    mov     %eax, %cr3
    mov     $0xC0000080, %ecx
    rdmsr
    or      $0x100, %eax
    wrmsr
    lgdt    gdt_pointer
    mov     %cr0, %eax
    or      $0x80000001, %eax
    mov     %eax, %cr0
    ljmp    $0x08, $start64

    .code64
start64:
    xor     %eax, %eax
    mov     %eax, %ds
    mov     %eax, %es
    mov     %eax, %ss
    mov     $block, %esi
    mov     $image_load_address + 0x200, %eax
    jmp     *%rax
    .code32
#endif

fail:
    mov     $0xF4, %dx
    mov     $0x7F, %al
    out     %al, %dx
9:  hlt
    jmp     9b

    .section .data
    .balign 8
gdt:
    .quad   0
    .quad   0x00AF9A000000FFFF              // 64-bit code
gdt_pointer:
    .word   gdt_pointer - gdt - 1
    .long   gdt

#ifdef UNMAPPED_CHAIN
    .set    unmapped_record, 0x1F000000
#endif

    .section .bss
    .balign 4096
block:
    .skip   4096
pml4:
    .skip   4096
pdpt:
    .skip   4096
page_directories:
    .skip   4 * 4096
    .skip   8192
stack_top:
loader_end:

    .section .note.GNU-stack, "", @progbits
