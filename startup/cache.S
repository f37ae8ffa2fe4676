/*
 * flush_page_from_caches(page): fence, then write back and drop every cache
 * line of the 4 KiB page.
 */
    .section .text.flush_page_from_caches, "ax"
    .code64
    .globl flush_page_from_caches
flush_page_from_caches:
    mfence
    movl $(4096 / 64), %ecx
1:  clflush (%rdi)
    addq $64, %rdi
    decl %ecx
    jnz 1b
    ret

    .section .note.GNU-stack, "", @progbits
