/* A test loader, of either width, as one position-independent run: page 0
   is left for the PE headers that pe32_wrap puts in front, code and
   constants follow, and the writable data starts on its own page so that it
   can be mapped apart. */
ENTRY(efi_main)

PHDRS
{
    text PT_LOAD;
    data PT_LOAD;
}

SECTIONS
{
    . = 0x1000;
    .text : { *(.text .text.*) } :text
    .rodata : { *(.rodata .rodata.*) } :text
    .dynsym : { *(.dynsym) } :text
    .dynstr : { *(.dynstr) } :text
    .hash : { *(.hash) *(.gnu.hash) } :text
    .rel.dyn : { *(.rel.*) *(.rela.*) } :text

    . = ALIGN(0x1000);
    .data : { *(.data .data.*) } :data
    .dynamic : { *(.dynamic) } :data
    .got : { *(.got) *(.got.plt) } :data
    .bss : { *(.bss .bss.*) *(COMMON) } :data

    /DISCARD/ : { *(.eh_frame*) *(.note*) *(.comment) *(.interp) }
}

/* Nothing applies relocations to a loader once the firmware has placed it. */
ASSERT(SIZEOF(.rel.dyn) == 0, "a test loader must not need run-time relocations")
