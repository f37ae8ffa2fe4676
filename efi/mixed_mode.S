# Long mode under 32-bit firmware, and the way back to it for each call.

    .section .data.mixed_mode, "aw"
    .globl mixed_mode_far_pointer
    .type mixed_mode_far_pointer, @object
# Self-relative until efi_mixed_mode_enter makes it absolute: the image has
# no base relocations.
mixed_mode_far_pointer:
    .long efi_32bit_call_body - mixed_mode_far_pointer
    .word 0
    .size mixed_mode_far_pointer, . - mixed_mode_far_pointer
    .balign 4
mixed_mode_entry_stack:
    .long 0
mixed_mode_block:
    .long 0

    .section .bss_last.mixed_mode_identity_tables, "aw", @nobits
    .balign 4096
    .globl mixed_mode_identity_tables
mixed_mode_identity_tables:
    .skip 6 * 4096

    .section .text.mixed_mode, "ax"

# [ESP] ImageHandle, [ESP+4] SystemTable, EBX block or 0.
    .code32
    .globl efi_mixed_mode_enter
    .type efi_mixed_mode_enter, @function
efi_mixed_mode_enter:
    call 1f
1:  pop %ebp
    mov %esp, (mixed_mode_entry_stack - 1b)(%ebp)
    mov %ebx, (mixed_mode_block - 1b)(%ebp)

    # A copy of the firmware's GDT with one long-mode code descriptor behind
    # it; a trailing partial descriptor is dropped.
    sub $8, %esp
    sgdt (%esp)
    movzwl (%esp), %ecx
    inc %ecx
    and $0xfffffff8, %ecx
    # A table of all 8192 descriptors leaves no selector for ours.
    cmp $0xfff8, %ecx
    ja mixed_mode_refuse
    mov 2(%esp), %esi
    mov %esp, %edi
    sub %ecx, %edi
    sub $8, %edi
    and $0xfffffff0, %edi
    mov %edi, %edx
    movl $0x0000ffff, (%edi,%ecx)
    movl $0x00af9b00, 4(%edi,%ecx)
    mov %ecx, %ebx
    cld
    rep movsb
    # GDT register image; its base and the word behind it later form the far
    # pointer {offset, selector n} of the jump into 64-bit code.
    lea -16(%edx), %esp
    lea 7(%ebx), %eax
    mov %ax, (%esp)
    mov %edx, 2(%esp)
    mov %bx, 6(%esp)
    lgdt (%esp)

    movb $0, (firmware_is_64bit - 1b)(%ebp)
    lea (mixed_mode_far_pointer - 1b)(%ebp), %eax
    add %eax, (%eax)
    movw %cs, 4(%eax)

    mov %cr0, %eax
    and $0x7fffffff, %eax
    mov %eax, %cr0

    # 4 GiB identity map in 2 MiB pages: four directories, one pointer table,
    # one top-level table. The high halves are zero already.
    lea (mixed_mode_identity_tables - 1b)(%ebp), %edi
    xor %ecx, %ecx
    mov $0x83, %eax
2:  mov %eax, (%edi,%ecx,8)
    add $0x200000, %eax
    inc %ecx
    cmp $2048, %ecx
    jb 2b
    lea 3(%edi), %eax
    mov %eax, 0x4000(%edi)
    add $0x1000, %eax
    mov %eax, 0x4008(%edi)
    add $0x1000, %eax
    mov %eax, 0x4010(%edi)
    add $0x1000, %eax
    mov %eax, 0x4018(%edi)
    lea 0x4003(%edi), %eax
    mov %eax, 0x5000(%edi)
    lea 0x5000(%edi), %eax
    mov %eax, %cr3

    call enter_long_mode_32

    lea (mixed_mode_pad64 - 1b)(%ebp), %eax
    mov %eax, 2(%esp)
    ljmp *2(%esp)

# Still in the firmware's own state: say why on its console and end the
# image with EFI_UNSUPPORTED, as a failed boot ends.
mixed_mode_refuse:
    mov (mixed_mode_entry_stack - 1b)(%ebp), %esp
    mov 4(%esp), %esi
    mov 0x2c(%esi), %eax
    lea (mixed_mode_gdt_full - 1b)(%ebp), %edx
    push %edx
    push %eax
    call *4(%eax)
    add $8, %esp
    mov 4(%esp), %esi
    mov 0x3c(%esi), %eax
    mov (%esp), %edx
    push $0
    push $0
    push $0x80000003
    push %edx
    call *0x78(%eax)
2:  hlt
    jmp 2b
    .size efi_mixed_mode_enter, . - efi_mixed_mode_enter

    .section .rodata.mixed_mode, "a"
    .balign 2
mixed_mode_gdt_full:
    .string16 "EFI stub: ERROR: Firmware GDT is full, no selector left for 64-bit code\r\n"

    .section .text.mixed_mode, "ax"

# Leaves the caller in compatibility mode; a far transfer reaches 64-bit code.
    .type enter_long_mode_32, @function
enter_long_mode_32:
    mov %cr4, %eax
    or $0x20, %eax
    mov %eax, %cr4
    mov $0xc0000080, %ecx
    rdmsr
    or $0x100, %eax
    wrmsr
    cli
    mov %cr0, %eax
    or $0x80000000, %eax
    mov %eax, %cr0
    ret
    .size enter_long_mode_32, . - enter_long_mode_32

# The upper halves of every register are undefined after the switch: the
# arguments and the stack pointer are zero-extended and the stack aligned
# before C code runs.
    .code64
    .type mixed_mode_pad64, @function
mixed_mode_pad64:
    movl %esp, %esp
    movl mixed_mode_entry_stack(%rip), %eax
    movl (%rax), %edi
    movl 4(%rax), %esi
    movl mixed_mode_block(%rip), %edx
    and $-16, %rsp
    call efi_stub_entry
    ud2
    .size mixed_mode_pad64, . - mixed_mode_pad64

# u32 efi_call_firmware32(u32 function, a1 .. a8) from 64-bit code.
    .globl efi_call_firmware32
    .type efi_call_firmware32, @function
efi_call_firmware32:
    # Legacy protected mode does not keep the upper halves or R8-R15, so the
    # registers our callers rely on are saved here.
    push %rbp
    push %rbx
    push %r12
    push %r13
    push %r14
    push %r15
    # The stack lies below 4 GiB: EBP reaches a6..a8 from the 32-bit side.
    mov %rsp, %rbp
    mov %r8d, %eax
    mov %r9d, %ebx
    lcall *mixed_mode_far_pointer(%rip)
    # Back from 32-bit mode: only the low half of RSP is known.
    movl %esp, %esp
    pop %r15
    pop %r14
    pop %r13
    pop %r12
    pop %rbx
    pop %rbp
    ret
    .size efi_call_firmware32, . - efi_call_firmware32

# Reached only through the far call above, in the firmware's code segment.
    .code32
    .type efi_32bit_call_body, @function
efi_32bit_call_body:
    pushl 72(%ebp)
    pushl 64(%ebp)
    pushl 56(%ebp)
    push %ebx
    push %eax
    push %ecx
    push %edx
    push %esi
    mov %cr0, %eax
    and $0x7fffffff, %eax
    mov %eax, %cr0
    mov $0xc0000080, %ecx
    rdmsr
    and $0xfffffeff, %eax
    wrmsr
    call *%edi
    # cdecl keeps ESI across the call; enter_long_mode_32 uses EAX.
    mov %eax, %esi
    call enter_long_mode_32
    add $32, %esp
    mov %esi, %eax
    lret
    .size efi_32bit_call_body, . - efi_32bit_call_body

    .section .note.GNU-stack, "", @progbits
