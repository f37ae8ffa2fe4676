/*
 * The real-mode part, linked at its offset in the file (which is also its
 * offset in the setup's segment). The assembler writes the stub, the PE
 * headers, the boot-protocol header and the compatibility record into the
 * gaps this script leaves: below the setup entry and the first 16 bytes of
 * the .compat section.
 */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(setup_entry)

SECTIONS
{
    . = 0x26C;
    .setup.text : {
        KEEP(*(.setup.entry))
        *(.text .text.*)
    }

    . = 0x4010;
    .setup.data : {
        *(.rodata .rodata.*)
        *(.data .data.*)
        KEEP(*(.setup.version))
        KEEP(*(.setup.end_signature))
    }
    setup_data_end = .;

    /* Zero-initialised data, stack and heap follow in the same segment but
     * are not part of the file. */
    .setup.bss (NOLOAD) : ALIGN(16) {
        *(.bss .bss.*)
        *(COMMON)
    }

    /DISCARD/ : {
        *(.note .note.*)
        *(.comment)
        *(.eh_frame .eh_frame_hdr)
    }
}

ASSERT(setup_entry == 0x26C, "setup_entry must follow the boot-protocol header")
ASSERT(setup_data_end <= 0x5000, "the real-mode part is larger than its sectors")
