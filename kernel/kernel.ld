/* The sample kernel proper: linked for physical 16 MiB and virtual
   0xFFFFFFFF81000000, two 2 MiB-aligned segments, zero-initialised data
   stored in the file because the image does not clear segment tails. */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(kernel_entry_physical)

LINK_VIRTUAL_OFFSET = 0xFFFFFFFF80000000;

PHDRS {
    text PT_LOAD FLAGS(5);
    data PT_LOAD FLAGS(6);
}

/* A second link 2 MiB higher lets the tests see which bytes depend on the
   link address. */
KERNEL_LINK_SHIFT_USED = DEFINED(KERNEL_LINK_SHIFT) ? KERNEL_LINK_SHIFT : 0;

SECTIONS {
    . = 0xFFFFFFFF81000000 + KERNEL_LINK_SHIFT_USED;
    .text : AT(ADDR(.text) - LINK_VIRTUAL_OFFSET) {
        kernel_start = .;
        *(.text .text.*)
    } :text
    /* Runs once, at the physical address, before the kernel's own tables. */
    .init.text : AT(ADDR(.init.text) - LINK_VIRTUAL_OFFSET) {
        *(.init.text .init.text.*)
    } :text
    .rodata : AT(ADDR(.rodata) - LINK_VIRTUAL_OFFSET) {
        *(.rodata .rodata.*)
    } :text

    . = ALIGN(0x200000);
    .data : AT(ADDR(.data) - LINK_VIRTUAL_OFFSET) {
        *(.data .data.*)
        /* Last stored fields before the zero-initialised data: the highest
           relocations of the kernel. */
        *(.reloc_probe_tail)
    } :data
    .bss : AT(ADDR(.bss) - LINK_VIRTUAL_OFFSET) {
        kernel_bss_start = .;
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(0x1000);
    } :data
    /* Stored bytes after .bss make the linker store .bss itself. */
    .bss_stored : AT(ADDR(.bss_stored) - LINK_VIRTUAL_OFFSET) {
        QUAD(0)
        . = ALIGN(0x1000);
        kernel_end = .;
    } :data

    /DISCARD/ : {
        *(.note .note.*)
        *(.comment)
        *(.eh_frame .eh_frame_hdr)
        *(.interp .dynamic .dynsym .dynstr .hash .gnu.hash)
    }
}

kernel_entry_physical = kernel_entry - LINK_VIRTUAL_OFFSET;

/* A GOT would hold absolute addresses that no relocation names. */
ASSERT(SIZEOF(.got) == 0, "the sample kernel must not need a GOT")
