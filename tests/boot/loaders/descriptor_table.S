# The loader hands the image a descriptor table of its choosing: storing and
# loading the table register takes these two instructions.
    .code32
    .text
    .globl loader_store_gdt
    .type loader_store_gdt, @function
# void loader_store_gdt(descriptor_table_register *out)
loader_store_gdt:
    mov 4(%esp), %eax
    sgdt (%eax)
    ret
    .size loader_store_gdt, . - loader_store_gdt

    .globl loader_load_gdt
    .type loader_load_gdt, @function
# void loader_load_gdt(const descriptor_table_register *table)
loader_load_gdt:
    mov 4(%esp), %eax
    lgdt (%eax)
    ret
    .size loader_load_gdt, . - loader_load_gdt

    .section .note.GNU-stack, "", @progbits
