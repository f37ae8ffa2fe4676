/*
 * The protected-mode image, linked at address 0 so that every symbol's value
 * is its offset from the start of the protected-mode image. The code runs
 * wherever it was loaded and finds its data relative to the instruction
 * pointer, so nothing here may need a run-time relocation.
 *
 * In memory, in this order: the two boot entries, the compressed payload,
 * code, read-only data (one PE .text section); initialised data (.data);
 * then, outside the file, image_bss, page_table_area and the paging-switch
 * page. Only the bytes up to the end of the initialised data are in the
 * file, and a boot-protocol loader leaves the rest as memory happened to be.
 */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(efi_firmware_entry)

SECTIONS
{
    . = 0;
    .head : {
        KEEP(*(.head.entry32))
        . = 0x200;
        KEEP(*(.head.entry64))
    }

    /* Right behind the entries, so that the payload in the relocated copy
     * lies below the running code: decompression in place may overrun it
     * but never the code behind it. */
    .payload : ALIGN(4) {
        KEEP(*(.payload))
    }

    .text : ALIGN(64) {
        *(.text.hot .text.hot.*)
        *(.text .text.*)
    }

    .rodata : ALIGN(64) {
        /* Only loaders read the image-information block. */
        KEEP(*(.rodata.image_info))
        *(.rodata .rodata.*)
    }

    /* Sections a position-independent link creates. They must stay empty:
     * the image has no loader that would apply run-time relocations. */
    .rela.dyn : { *(.rela.*) }
    .plt : { *(.plt .plt.got .plt.sec .iplt) }

    . = ALIGN(0x1000);
    image_text_end = .;

    .data : {
        image_data_start = .;
        *(.data .data.*)
        *(.got .got.plt)
        image_data_end = .;
    }

    /* The initialised data area rounds up to a page; nothing lives in the
     * rest of that page, which is neither in the file nor ever cleared. */
    . = ALIGN(0x1000);

    .bss (NOLOAD) : {
        image_bss = .;
        /* The stack first. Clearing the area clears the stack too, which
         * run_relocated_image does before anything on it is live. */
        *(.bss.entry_stack)
        /* The small variables every path shares. */
        *(.bss.early_nmi_count)
        *(.bss.heap_start .bss.heap_limit .bss.heap_cursor .bss.heap_live_count)
        *(.bss.active_boot_block)
        *(.bss.shared .bss.shared.*)
        *(.bss.boot_block_scratch)
        *(.bss.decompressor_heap)
        *(.bss .bss.*)
        *(COMMON)
        *(.dynbss)
        /* Last: the identity tables of the 32-bit EFI entries. Their
         * section name does not start with ".bss." because the first
         * pattern that matches a section places it, and the one above
         * would take them. */
        . = ALIGN(0x1000);
        *(.bss_last .bss_last.*)
        . = ALIGN(0x1000);
        image_bss_end = .;
    }

    .page_tables (NOLOAD) : ALIGN(0x1000) {
        page_table_area = .;
        . += 0x20000;
        page_table_area_end = .;
        paging_switch_page = .;
        . += 0x1000;
    }
    image_memory_end = .;

    /* Every section has a place above: an unplaced one fails the link
     * rather than landing wherever the linker would put it. */
    /DISCARD/ : {
        *(.interp .dynamic .dynsym .dynstr .hash .gnu.hash)
        *(.gnu.version .gnu.version_d .gnu.version_r)
        *(.note .note.*)
        *(.comment)
        *(.eh_frame .eh_frame_hdr .sframe)
    }

    .debug_aranges 0 : { *(.debug_aranges) }
    .debug_info 0 : { *(.debug_info) }
    .debug_abbrev 0 : { *(.debug_abbrev) }
    .debug_line 0 : { *(.debug_line) }
    .debug_line_str 0 : { *(.debug_line_str) }
    .debug_str 0 : { *(.debug_str) }
    .debug_str_offsets 0 : { *(.debug_str_offsets) }
    .debug_addr 0 : { *(.debug_addr) }
    .debug_rnglists 0 : { *(.debug_rnglists) }
    .debug_loclists 0 : { *(.debug_loclists) }
    .debug_ranges 0 : { *(.debug_ranges) }
    .debug_loc 0 : { *(.debug_loc) }
    .debug_frame 0 : { *(.debug_frame) }
    .debug_macro 0 : { *(.debug_macro) }
    .debug_names 0 : { *(.debug_names) }
    .debug_pubnames 0 : { *(.debug_pubnames) }
    .debug_pubtypes 0 : { *(.debug_pubtypes) }
    .symtab 0 : { *(.symtab) }
    .strtab 0 : { *(.strtab) }
    .shstrtab 0 : { *(.shstrtab) }
}

ASSERT(SIZEOF(.rela.dyn) == 0, "the image must not need run-time relocations")
ASSERT(SIZEOF(.plt) == 0, "the image has no procedure linkage table")
ASSERT(boot_entry_32 == 0, "boot_entry_32 must start the protected-mode image")
ASSERT(boot_entry_64 == 0x200, "boot_entry_64 must lie 0x200 bytes into the image")
