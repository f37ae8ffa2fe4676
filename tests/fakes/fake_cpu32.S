/*
 * The 32-bit instructions of arch/cpu32.inc in a host test program: each
 * saves every register and the flags into a cpu32_registers record, calls
 * the fake processor with it (on a stack aligned as the C++ code expects),
 * and returns with the record as the fake left it.
 */
    .code32
    .text

.macro trampoline name, handler
    .globl \name
\name:
    pushfl
    pushal
    cld
    movl %esp, %ebx
    andl $-16, %esp
    subl $12, %esp
    pushl %ebx
    call \handler
    movl %ebx, %esp
    popal
    popfl
    ret
.endm

    trampoline arch_host32_cpuid, fake32_cpuid
    trampoline arch_host32_rdmsr, fake32_rdmsr
    trampoline arch_host32_wrmsr, fake32_wrmsr
    trampoline arch_host32_vmgexit, fake32_vmgexit
    trampoline arch_host32_hlt, fake32_hlt
    trampoline arch_host32_rdrand_eax, fake32_rdrand_eax
    trampoline arch_host32_rdrand_ebx, fake32_rdrand_ebx
    trampoline arch_host32_read_cr0, fake32_read_cr0
    trampoline arch_host32_write_cr0, fake32_write_cr0
    trampoline arch_host32_lidt, fake32_lidt

/*
 * An intercepted CPUID: the fake made the trampoline return here instead of
 * to the code after the instruction, with the instruction's registers. Build
 * the frame the processor builds for #VC (no privilege change: EFLAGS, CS,
 * EIP of the instruction, error code) and enter the handler; its IRET comes
 * back two bytes after that EIP, and from there to the code.
 */
    .globl fake32_deliver_vc
fake32_deliver_vc:
    pushfl
    pushl %cs
    pushl $(fake32_vc_resume - 2)
    pushl fake32_vc_error_code
    jmp *fake32_vc_handler
    /* Two bytes: where the frame's EIP points. */
    .byte 0xEB, fake32_vc_not_advanced - fake32_vc_resume
fake32_vc_resume:
    jmp *fake32_vc_return
/* The real processor would run the instruction again, and fault again. */
fake32_vc_not_advanced:
    cld
    andl $-16, %esp
    call fake32_vc_resumed_on_the_instruction

/*
 * fake32_raise_vc(handler, error code, registers): the same delivery for a
 * test, with every guest register from the record and back into it.
 */
    .globl fake32_raise_vc
fake32_raise_vc:
    pushl %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    movl 20(%esp), %eax
    movl %eax, raise_handler
    movl 24(%esp), %eax
    movl %eax, raise_error_code
    movl 28(%esp), %eax
    movl %eax, raise_registers
    movl %esp, raise_saved_esp
    movl $0, raise_advanced
    /* EDI, ESI, EBP, (ESP), EBX, EDX, ECX, EAX, EFLAGS */
    pushl 32(%eax)
    popfl
    movl 0(%eax), %edi
    movl 4(%eax), %esi
    movl 8(%eax), %ebp
    movl 16(%eax), %ebx
    movl 20(%eax), %edx
    movl 24(%eax), %ecx
    movl 28(%eax), %eax
    pushfl
    pushl %cs
    pushl $(raise_resume - 2)
    pushl raise_error_code
    jmp *raise_handler
    .byte 0xEB, raise_back - raise_resume
raise_resume:
    movl $1, raise_advanced
raise_back:
    pushfl
    pushl %eax
    movl raise_registers, %eax
    popl 28(%eax)
    popl 32(%eax)
    movl %edi, 0(%eax)
    movl %esi, 4(%eax)
    movl %ebp, 8(%eax)
    movl %esp, 12(%eax)
    movl %ebx, 16(%eax)
    movl %edx, 20(%eax)
    movl %ecx, 24(%eax)
    movl raise_saved_esp, %esp
    /* The handler may return with the guest's direction flag. */
    cld
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret

    .data
    .balign 4
    .globl fake32_vc_handler, fake32_vc_error_code, fake32_vc_return
fake32_vc_handler: .long 0
fake32_vc_error_code: .long 0
fake32_vc_return: .long 0
    .globl raise_saved_esp, raise_advanced
raise_handler: .long 0
raise_error_code: .long 0
raise_registers: .long 0
raise_saved_esp: .long 0
raise_advanced: .long 0

    .section .note.GNU-stack, "", @progbits
