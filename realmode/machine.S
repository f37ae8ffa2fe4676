/*
 * The setup's hardware layer. Calls use the setup's C convention: up to
 * three arguments in %eax, %edx, %ecx, a 32-bit return address, RETL.
 * %ebx, %esi, %edi and %ebp belong to the caller.
 */
    .code16

    .macro function name
    .section .text.\name, "ax"
    .globl \name
\name:
    .endm

/* The port routines are declared in C++ (the decompressor shares their
 * declarations), so they carry C++ names: port_read_byte(u16),
 * port_write_byte(u8, u16), port_write_word(u16, u16). */
function _Z14port_read_bytet
    movw %ax, %dx
    inb %dx, %al
    movzbl %al, %eax
    retl

function _Z15port_write_byteht
    outb %al, %dx
    retl

function _Z15port_write_wordtt
    outw %ax, %dx
    retl

function fs_read_segment
    movw %fs, %ax
    movzwl %ax, %eax
    retl

function fs_load
    movw %ax, %fs
    retl

function fs_read_byte
    movzwl %ax, %eax
    movzbl %fs:(%eax), %eax
    retl

function fs_read_dword
    movzwl %ax, %eax
    movl %fs:(%eax), %eax
    retl

function fs_write_byte
    movzwl %ax, %eax
    movb %dl, %fs:(%eax)
    retl

function fs_write_dword
    movzwl %ax, %eax
    movl %edx, %fs:(%eax)
    retl

function gs_read_segment
    movw %gs, %ax
    movzwl %ax, %eax
    retl

function gs_load
    movw %ax, %gs
    retl

function gs_read_dword
    movzwl %ax, %eax
    movl %gs:(%eax), %eax
    retl

function ds_read_segment
    movw %ds, %ax
    movzwl %ax, %eax
    retl

/* The caller's stack pointer, as it stands after the call returns. */
function stack_pointer
    leal 4(%esp), %eax
    retl

function cpu_pause
    pause
    retl

function interrupts_disable
    cli
    retl

/* cpuid_raw(leaf %eax, subleaf %edx, out %ecx) */
function cpuid_raw
    pushl %ebx
    pushl %esi
    movl %ecx, %esi
    movl %edx, %ecx
    cpuid
    movl %eax, (%esi)
    movl %ebx, 4(%esi)
    movl %ecx, 8(%esi)
    movl %edx, 12(%esi)
    popl %esi
    popl %ebx
    retl

/* msr_read(index %eax) -> %edx:%eax */
function msr_read
    movl %eax, %ecx
    rdmsr
    retl

/* msr_write(index %eax, low %edx, high %ecx) */
function msr_write
    pushl %ebx
    movl %eax, %ebx
    movl %edx, %eax
    movl %ecx, %edx
    movl %ebx, %ecx
    wrmsr
    popl %ebx
    retl

function cr0_read
    movl %cr0, %eax
    retl

function cr0_write
    movl %eax, %cr0
    retl

/* fpu_probe(status %eax, control %edx) */
function fpu_probe
    fninit
    fnstsw (%eax)
    fnstcw (%edx)
    retl

function idt_load_empty
    lidtl empty_idt_pointer
    retl

function gdt_load
    lgdtl (%eax)
    retl

/* real_mode_hook_call(segment:offset %eax): the hook ends with a far
 * return and may change any register. */
function real_mode_hook_call
    pushal
    pushl %eax
    movw %sp, %bx
    lcallw *(%bx)
    movw %cs, %ax
    movw %ax, %ds
    movw %ax, %es
    popl %eax
    popal
    retl

    .section .rodata.empty_idt_pointer, "a"
    .balign 8
empty_idt_pointer:
    .word 0
    .long 0

    .section .note.GNU-stack, "", @progbits
