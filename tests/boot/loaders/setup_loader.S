/*
 * A boot loader of our own for the real-mode setup: the BIOS loads its first
 * sector from a disk whose next sectors hold the rest of it, one case record
 * and the setup part of the image. It enters the setup the way the case asks
 * (its segment, SS:SP, heap end, command line, video request, hook, A20 gate
 * closed, the whole setup or part of it), and gives the setup a protected-mode
 * entry that stops at its first instruction, where the test reads the machine
 * through the QEMU monitor. Whatever the setup writes through the BIOS
 * teletype also goes to COM2, so that the test sees the screen.
 *
 * Disk: LBA 0 this sector, LBA 1-6 the rest of the loader, LBA 7 the case
 * record, LBA 8 on the setup part (boot sector and setup sectors).
 */
    .code16
    .set load_base, 0x7C00
    .set case_record, 0x8A00
    .set setup_lba, 8
    .set screen_port, 0x2F8

    /* The case record, as the test writes it. */
    .set case_setup_segment, 0x04
    .set case_stack_segment, 0x06
    .set case_stack_pointer, 0x08
    .set case_heap_end, 0x0A
    .set case_heap_flag, 0x0C
    .set case_close_a20, 0x0D
    .set case_use_hook, 0x0E
    .set case_sectors, 0x0F
    .set case_command_line_address, 0x10
    .set case_video_mode, 0x14
    .set case_fill_from, 0x16
    .set case_fill_bytes, 0x18
    .set case_memory_answers, 0x1A
    .set case_e820_count, 0x1B
    .set case_e801_ax, 0x1C
    .set case_e801_bx, 0x1E
    .set case_e801_cx, 0x20
    .set case_e801_dx, 0x22
    .set case_e801_carry, 0x24
    .set case_88h_ax, 0x26
    .set case_88h_carry, 0x28
    .set case_vbe_block_512, 0x29
    .set case_e820_ranges, 0x40  /* 24 bytes each */
    .set case_command_line, 0x100

    /* Bits of case_memory_answers: which INT 15h answers the loader gives
     * itself instead of the BIOS. */
    .set answer_e820, 0x01
    .set e820_ends_with_carry, 0x02
    .set e820_entries_of_24, 0x04
    .set e820_fails, 0x08
    .set answer_e801, 0x10
    .set answer_88h, 0x20

    .section .text, "ax"
    .globl _start
_start:
    cli
    xorw %ax, %ax
    movw %ax, %ds
    movw %ax, %es
    movw %ax, %ss
    movw $load_base, %sp
    ljmp $0, $1f
1:  sti
    cld
    movb %dl, boot_drive
    movw $loader_packet, %si
    movb $0x42, %ah
    int $0x13
    jc disk_failed
    jmp loader_main

disk_failed:
    movw $disk_failed_text, %si
    jmp fail

/* INT 13h AH=42h packet: 7 sectors from LBA 1 to 0000:7E00. */
loader_packet:
    .byte 16, 0
    .word 7
    .word 0x7E00, 0
    .quad 1

boot_drive:
    .byte 0

disk_failed_text:
    .asciz "loader: disk read failed\n"

    .org 510
    .word 0xAA55

/*
 * Fixed places the test knows: the stop at 0x7E00 and the hook's call count
 * at 0x7E04 (linear addresses); the hook at 07E0:0010.
 */
    .code32
stop_in_protected_mode:
    jmp stop_in_protected_mode
    .code16
    .org 0x204
hook_calls:
    .word 0
    .org 0x210
/* The loader's hook takes the place of the setup's own interrupt shut-off,
 * and counts its calls. */
real_mode_hook:
    pushw %ds
    xorw %ax, %ax
    movw %ax, %ds
    incw hook_calls
    popw %ds
    cli
    movb $0x80, %al
    outb %al, $0x70
    lret

/* Prints the text at %si on the screen port and halts. */
fail:
    lodsb
    testb %al, %al
    jz 2f
    call screen_put
    jmp fail
2:  cli
3:  hlt
    jmp 3b

/* One byte to the screen port, with a bounded wait for room. */
screen_put:
    pushw %ax
    pushw %cx
    pushw %dx
    movb %al, %ah
    movw $screen_port + 5, %dx
    movw $0xFFFF, %cx
1:  inb %dx, %al
    testb $0x20, %al
    jnz 2f
    loop 1b
2:  movw $screen_port, %dx
    movb %ah, %al
    outb %al, %dx
    popw %dx
    popw %cx
    popw %ax
    ret

/* INT 10h: the teletype's bytes also go to the screen port. When the case
 * asks, a controller block that VBE hands out is followed by the 256 bytes
 * of OEM data that the 512-byte form of VBE 2.0 and later carries, as some
 * BIOSes write it whatever size the caller has room for. */
int10_tee:
    cmpb $0x0E, %ah
    jne 1f
    call screen_put
    jmp 3f
1:  cmpw $0x4F00, %ax
    jne 3f
    pushw %ds
    pushw %ax
    xorw %ax, %ax
    movw %ax, %ds
    cmpb $0, case_record + case_vbe_block_512
    popw %ax
    popw %ds
    je 3f
    pushfw
    lcall *%cs:int10_bios
    pushfw
    cmpw $0x004F, %ax
    jne 2f
    pushw %ax
    pushw %cx
    pushw %di
    addw $0x100, %di
    movw $0x100, %cx
    movb $0xEE, %al
    cld
    rep stosb
    popw %di
    popw %cx
    popw %ax
2:  popfw
    /* With the flags the BIOS answered with, not the caller's. */
    lret $2
3:  ljmp *%cs:int10_bios

int10_bios:
    .word 0, 0

/* INT 15h: the memory answers the case asks for; everything else goes to
 * the BIOS. */
int15_answers:
    pushw %ds
    pushw %bx
    xorw %bx, %bx
    movw %bx, %ds
    popw %bx
    cmpl $0xE820, %eax
    jne 10f
    cmpl $0x534D4150, %edx
    jne 10f
    testb $e820_fails, case_record + case_memory_answers
    jnz 30f
    testb $answer_e820, case_record + case_memory_answers
    jz 40f
    /* EBX indexes the case's ranges. */
    cmpl $0, %ebx
    jl 30f
    movzbl case_record + case_e820_count, %ecx
    cmpl %ecx, %ebx
    jae 30f
    pushw %si
    pushw %di
    imulw $24, %bx, %si
    addw $case_record + case_e820_ranges, %si
    movw $20, %cx
    testb $e820_entries_of_24, case_record + case_memory_answers
    jz 1f
    movw $24, %cx
1:  movzwl %cx, %ecx
    pushw %cx
    rep movsb
    popw %cx
    popw %di
    popw %si
    incl %ebx
    movzbl case_record + case_e820_count, %eax
    cmpl %eax, %ebx
    jb 2f
    /* The last range: a BIOS that ends the list with its continuation
     * value says 0 here; one that ends it with the carry flag does not. */
    testb $e820_ends_with_carry, case_record + case_memory_answers
    jnz 2f
    xorl %ebx, %ebx
2:  movl $0x534D4150, %eax
    jmp 20f

10: cmpw $0xE801, %ax
    jne 11f
    testb $answer_e801, case_record + case_memory_answers
    jz 40f
    movw case_record + case_e801_ax, %ax
    movw case_record + case_e801_bx, %bx
    movw case_record + case_e801_cx, %cx
    movw case_record + case_e801_dx, %dx
    cmpb $0, case_record + case_e801_carry
    jne 31f
    jmp 20f

11: cmpb $0x88, %ah
    jne 40f
    testb $answer_88h, case_record + case_memory_answers
    jz 40f
    cmpb $0, case_record + case_88h_carry
    movw case_record + case_88h_ax, %ax
    jne 31f

/* Return with the carry flag clear (20), or set (30: AH = 0x86, 31: as is). */
20: popw %ds
    pushw %bp
    movw %sp, %bp
    andw $~1, 6(%bp)
    popw %bp
    iret
30: movb $0x86, %ah
31: popw %ds
    pushw %bp
    movw %sp, %bp
    orw $1, 6(%bp)
    popw %bp
    iret
40: popw %ds
    ljmp *%cs:int15_bios

int15_bios:
    .word 0, 0

/* The setup's entry, reached through a segment other than the setup's own. */
setup_entry_vector:
    .word 0, 0

loader_main:
    cmpl $0x45534143, case_record  /* "CASE" */
    movw $no_case_text, %si
    jne fail

    /* The screen tee, and the memory answers when the case has any. */
    movl 0x40, %eax
    movl %eax, int10_bios
    movw $int10_tee, 0x40
    movw $0, 0x42
    cmpb $0, case_record + case_memory_answers
    je 1f
    movl 0x54, %eax
    movl %eax, int15_bios
    movw $int15_answers, 0x54
    movw $0, 0x56
1:
    /* Clear the whole setup part first: a part loaded short must not find
     * the signature of an earlier load. */
    movw case_record + case_setup_segment, %ax
    movw %ax, %es
    xorw %di, %di
    movw $0x5000, %cx
    xorb %al, %al
    rep stosb
    movb case_record + case_sectors, %al
    movb %al, setup_packet + 2
    movw case_record + case_setup_segment, %ax
    movw %ax, setup_packet + 6
    movw $setup_packet, %si
    movb boot_drive, %dl
    movb $0x42, %ah
    int $0x13
    movw $disk_failed_text, %si
    jc fail

    /* The boot-protocol header, filled as a loader does. */
    movw case_record + case_setup_segment, %ax
    movw %ax, %es
    cmpl $0x53726448, %es:0x202  /* "HdrS" */
    movw $no_header_text, %si
    jne fail
    movb $0xFF, %es:0x210
    andb $0x7F, %es:0x211
    movb case_record + case_heap_flag, %al
    orb %al, %es:0x211
    movw case_record + case_heap_end, %ax
    movw %ax, %es:0x224
    movl case_record + case_command_line_address, %eax
    movl %eax, %es:0x228
    movw case_record + case_video_mode, %ax
    movw %ax, %es:0x1FA
    movl $stop_in_protected_mode, %es:0x214
    xorl %eax, %eax
    cmpb $0, case_record + case_use_hook
    je 2f
    movl $0x07E00010, %eax
2:  movl %eax, %es:0x208

    /* The command line, where the case puts it (below 1 MiB only). */
    movl case_record + case_command_line_address, %eax
    testl %eax, %eax
    jz 3f
    cmpl $0x100000, %eax
    jae 3f
    movw %ax, %di
    andw $0xF, %di
    shrl $4, %eax
    movw %ax, %es
    movw $case_record + case_command_line, %si
    movw $0x100, %cx
    rep movsb
3:
    /* The pattern the test reads back to see which bytes were written. */
    movw case_record + case_setup_segment, %ax
    movw %ax, %es
    movw case_record + case_fill_from, %di
    movw case_record + case_fill_bytes, %cx
    movb $0xA5, %al
    rep stosb

    cmpb $0, case_record + case_close_a20
    je 4f
    inb $0x92, %al
    andb $~0x03, %al
    outb %al, $0x92
4:
    movw case_record + case_setup_segment, %ax
    addw $0x20, %ax
    movw %ax, setup_entry_vector + 2
    subw $0x20, %ax
    movw case_record + case_stack_segment, %bx
    movw case_record + case_stack_pointer, %dx
    cli
    movw %ax, %es
    movw %ax, %fs
    movw %ax, %gs
    movw %bx, %ss
    movw %dx, %sp
    movw %ax, %ds
    ljmp *%cs:setup_entry_vector

/* INT 13h AH=42h packet for the setup part; count and segment from the case. */
setup_packet:
    .byte 16, 0
    .word 0
    .word 0, 0
    .quad setup_lba

no_case_text:
    .asciz "loader: no case record\n"
no_header_text:
    .asciz "loader: no boot-protocol header\n"

    .org 0xE00
    .section .note.GNU-stack, "", @progbits
