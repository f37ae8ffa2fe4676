# A 32-bit EFI application that starts the image the way 32-bit firmware
# does through the compatibility record: it takes the image file (which QEMU
# left at IMAGE_SOURCE), places it zero-filled below 4 GiB as its PE sections
# say, finds the IA-32 entry in the .compat section and calls it with its own
# image handle and the system table. The entry returns only when it cannot
# run; the loader then prints the status and ends QEMU.
    .code32
    .text
    .globl _start
_start:
    push %ebp
    mov %esp, %ebp
    push %ebx
    push %esi
    push %edi
    call anchor
anchor:
    pop %ebx
    mov 12(%ebp), %eax
    mov 0x3c(%eax), %edx
    mov %edx, (boot_services - anchor)(%ebx)
    mov 0x2c(%eax), %edx
    mov %edx, (con_out - anchor)(%ebx)

    mov $IMAGE_SOURCE, %esi
    mov 0x3c(%esi), %eax
    add %esi, %eax
    mov %eax, (pe_header - anchor)(%ebx)
    mov 0x50(%eax), %ecx                    # SizeOfImage
    mov %ecx, (image_size - anchor)(%ebx)
    add $0xfff, %ecx
    shr $12, %ecx
    movl $0xffffffff, (placed - anchor)(%ebx)
    movl $0, (placed + 4 - anchor)(%ebx)
    lea (placed - anchor)(%ebx), %eax
    push %eax
    push %ecx
    push $1                                 # EfiLoaderCode
    push $1                                 # AllocateMaxAddress
    mov (boot_services - anchor)(%ebx), %eax
    call *0x20(%eax)                        # AllocatePages
    add $16, %esp
    test %eax, %eax
    jnz report

    mov (placed - anchor)(%ebx), %edi
    mov (image_size - anchor)(%ebx), %ecx
    xor %eax, %eax
    cld
    rep stosb

    mov (pe_header - anchor)(%ebx), %edx
    mov 0x54(%edx), %ecx                    # SizeOfHeaders
    mov $IMAGE_SOURCE, %esi
    mov (placed - anchor)(%ebx), %edi
    rep movsb

    movzwl 6(%edx), %ecx                    # NumberOfSections
    movzwl 0x14(%edx), %eax                 # SizeOfOptionalHeader
    lea 0x18(%edx,%eax), %edx
next_section:
    test %ecx, %ecx
    jz sections_done
    push %ecx
    cmpl $0x6d6f632e, (%edx)                # ".com"
    jne copy_section
    cmpl $0x00746170, 4(%edx)               # "pat\0"
    jne copy_section
    mov 20(%edx), %eax
    mov %eax, (compat_offset - anchor)(%ebx)
copy_section:
    mov 16(%edx), %ecx                      # SizeOfRawData
    cmp 8(%edx), %ecx                       # VirtualSize
    jbe 1f
    mov 8(%edx), %ecx
1:  mov $IMAGE_SOURCE, %esi
    add 20(%edx), %esi
    mov (placed - anchor)(%ebx), %edi
    add 12(%edx), %edi
    rep movsb
    pop %ecx
    dec %ecx
    add $40, %edx
    jmp next_section
sections_done:
    mov $0xdead0001, %eax
    mov (compat_offset - anchor)(%ebx), %esi
    test %esi, %esi
    jz report
    add $IMAGE_SOURCE, %esi
    cmpb $1, (%esi)
    jne report
    cmpw $0x014c, 2(%esi)
    jne report
    mov 4(%esi), %eax
    add (placed - anchor)(%ebx), %eax
    push 12(%ebp)
    push 8(%ebp)
    call *%eax
    add $8, %esp

report:
    mov %eax, %esi
    lea (status_digits - anchor)(%ebx), %edi
    mov %esi, %edx
    mov $8, %ecx
2:  rol $4, %edx
    mov %edx, %eax
    and $0xf, %eax
    cmp $10, %eax
    jb 3f
    add $39, %eax                           # 'a' - '0' - 10
3:  add $0x30, %eax
    mov %ax, (%edi)
    add $2, %edi
    dec %ecx
    jnz 2b
    lea (message - anchor)(%ebx), %eax
    push %eax
    mov (con_out - anchor)(%ebx), %eax
    push %eax
    call *4(%eax)                           # OutputString
    add $8, %esp
    mov $0x12, %al
    out %al, $0xf4                          # QEMU ends with status 37
    mov %esi, %eax
    pop %edi
    pop %esi
    pop %ebx
    pop %ebp
    ret

    .balign 4
boot_services: .long 0
con_out: .long 0
pe_header: .long 0
image_size: .long 0
compat_offset: .long 0
placed: .quad 0
message:
    # "orvan-loader: entry returned 0x"
    .short 0x6f,0x72,0x76,0x61,0x6e,0x2d,0x6c,0x6f,0x61,0x64,0x65,0x72,0x3a,0x20
    .short 0x65,0x6e,0x74,0x72,0x79,0x20,0x72,0x65,0x74,0x75,0x72,0x6e,0x65,0x64,0x20,0x30,0x78
status_digits:
    .short 0x30,0x30,0x30,0x30,0x30,0x30,0x30,0x30
    .short 0x0d,0x0a,0
