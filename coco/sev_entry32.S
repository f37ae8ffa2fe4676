/*
 * The 32-bit entry's SEV steps, run with paging off before long mode exists:
 * the CPUID-only #VC table, the encryption-bit position, and the check that
 * the new page tables map memory with that bit. The code runs wherever the
 * image was loaded, so it finds its data relative to its own address.
 */
#include "arch/cpu32.inc"
#include "orvan_asm_constants.h"


/* \reg = run-time address of the local label 9 that follows. */
.macro own_address reg
    call 9f
9:  popl \reg
.endm

    .code32

    .section .text.sev_cbit_position, "ax"
    .globl sev_cbit_position
    .hidden sev_cbit_position
sev_cbit_position:
    pushl %ebx
    movl $0x80000000, %eax
    xorl %ecx, %ecx
    cpu32_cpuid
    cmpl $0x8000001F, %eax
    jb 1f
    movl $0x8000001F, %eax
    xorl %ecx, %ecx
    cpu32_cpuid
    btl $1, %eax
    jnc 1f
    /* The processor can do SEV; SEV_STATUS says whether this guest has it. */
    movl $sev_status_msr, %ecx
    cpu32_rdmsr
    btl $0, %eax
    jnc 1f
    movl %ebx, %eax
    andl $0x3F, %eax
    popl %ebx
    ret
1:  xorl %eax, %eax
    popl %ebx
    ret

/*
 * Paging off, the scratch words are written as private memory. Read back
 * through the new tables they match only if those tables set the encryption
 * bit where the hypervisor's CPUID said it is; a lying hypervisor would
 * otherwise get the guest to share what it believes is private.
 */
    .section .text.cbit_verify32, "ax"
    .globl cbit_verify32
    .hidden cbit_verify32
cbit_verify32:
    pushl %ebx
    pushl %esi
    pushl %edi
    own_address %edx
    movl (sev_status_copy - 9b)(%edx), %eax
    testl %eax, %eax
    jz 4f
1:  cpu32_rdrand_eax
    jnc 1b
2:  cpu32_rdrand_ebx
    jnc 2b
    leal (cbit_check_scratch - 9b)(%edx), %edi
    movl %eax, 0(%edi)
    movl %ebx, 4(%edi)
    cpu32_read_cr0 %esi
    movl $0x80000001, %ecx
    cpu32_write_cr0 %ecx
    jmp 3f
3:  cmpl 0(%edi), %eax
    jne 5f
    cmpl 4(%edi), %ebx
    jne 5f
    cpu32_write_cr0 %esi
    jmp 4f
4:  popl %edi
    popl %esi
    popl %ebx
    ret
5:  cpu32_hlt
    jmp 5b

/* idt32_set_gate: EAX = handler, EDX = vector, ECX = table; keeps EBX. */
    .section .text.idt32_set_gate, "ax"
    .globl idt32_set_gate
    .hidden idt32_set_gate
idt32_set_gate:
    pushl %ebx
    leal (%ecx, %edx, 8), %ecx
    movl %eax, %ebx
    andl $0xFFFF, %ebx
    orl $(0x08 << 16), %ebx
    movl %ebx, 0(%ecx)
    andl $0xFFFF0000, %eax
    orl $0x8E00, %eax
    movl %eax, 4(%ecx)
    popl %ebx
    ret

    .section .text.idt32_load_vc, "ax"
    .globl idt32_load_vc
    .hidden idt32_load_vc
idt32_load_vc:
    pushl %ebx
    own_address %ebx
    leal (vc_handle_cpuid32 - 9b)(%ebx), %eax
    movl $vector_vc, %edx
    leal (idt32_gates - 9b)(%ebx), %ecx
    call idt32_set_gate
    leal (idt32_gates - 9b)(%ebx), %eax
    movl %eax, (idt32_descriptor + 2 - 9b)(%ebx)
    cpu32_lidt (idt32_descriptor - 9b)(%ebx)
    popl %ebx
    ret

/*
 * ghcb_msr_cpuid_reg32: EAX = register index (0 EAX .. 3 EDX), EDX = CPUID
 * function. Returns EAX = 0 with the value in EDX, or EAX = -1. Keeps ECX.
 */
    .section .text.ghcb_msr_cpuid_reg32, "ax"
    .globl ghcb_msr_cpuid_reg32
    .hidden ghcb_msr_cpuid_reg32
ghcb_msr_cpuid_reg32:
    pushl %ecx
    shll $30, %eax
    orl $0x004, %eax
    movl $ghcb_msr, %ecx
    cpu32_wrmsr
    cpu32_vmgexit
    cpu32_rdmsr
    /* Code 0x005 in bits 11:0 and nothing in bits 29:12. */
    movl %eax, %ecx
    andl $0x3FFFFFFF, %ecx
    cmpl $0x005, %ecx
    jne 1f
    xorl %eax, %eax
    popl %ecx
    ret
1:  movl $-1, %eax
    popl %ecx
    ret

/*
 * The #VC handler of the 32-bit stage: CPUID only, answered register by
 * register through the MSR protocol (which carries no subfunction).
 */
    .section .text.vc_handle_cpuid32, "ax"
    .globl vc_handle_cpuid32
    .hidden vc_handle_cpuid32
vc_handle_cpuid32:
    pushl %eax
    pushl %ebx
    pushl %ecx
    pushl %edx
    pushl %esi
    pushl %edi
    /* Saved: EDI 0, ESI 4, EDX 8, ECX 12, EBX 16, EAX 20; error code 24, EIP 28. */
    cmpl $exit_cpuid, 24(%esp)
    jne vc32_terminate
    movl 20(%esp), %esi
    xorl %edi, %edi
1:  movl %edi, %eax
    movl %esi, %edx
    call ghcb_msr_cpuid_reg32
    testl %eax, %eax
    jnz vc32_terminate
    /* Register index i is saved at 20 - 4 * i. */
    leal 0(, %edi, 4), %eax
    negl %eax
    movl %edx, 20(%esp, %eax)
    incl %edi
    cmpl $4, %edi
    jb 1b
    /* The entry's SEV decisions rest on these two answers. */
    cmpl $0x80000000, %esi
    jne 2f
    cmpl $0x8000001F, 20(%esp)
    jb vc32_terminate
2:  cmpl $0x8000001F, %esi
    jne 3f
    testl $2, 20(%esp)
    jz vc32_terminate
3:  popl %edi
    popl %esi
    popl %edx
    popl %ecx
    popl %ebx
    popl %eax
    addl $4, %esp
    addl $2, (%esp)
    iret

/* Ask to be ended (reason set 0, code 0), again after every wake-up. */
vc32_terminate:
    movl $ghcb_msr, %ecx
1:  movl $0x100, %eax
    xorl %edx, %edx
    cpu32_wrmsr
    cpu32_vmgexit
    cpu32_hlt
    jmp 1b

    .section .data.idt32, "aw"
    .balign 8
    .globl idt32_gates
    .hidden idt32_gates
idt32_gates:
    .fill 32, 8, 0
    .globl idt32_descriptor
    .hidden idt32_descriptor
idt32_descriptor:
    .word 0x00FF
    .long 0

    # The C-bit check writes a value here through the page tables it is
    # testing and reads it back; the 64-bit side reuses the same word.
    .section .data.cbit_check_scratch, "aw"
    .balign 8
    .globl cbit_check_scratch
    .hidden cbit_check_scratch
cbit_check_scratch:
    .quad 0

    .section .note.GNU-stack, "", @progbits
