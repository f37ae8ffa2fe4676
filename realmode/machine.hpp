#pragma once
// The setup's hardware layer: everything that needs an instruction the
// compiler does not emit lives behind these calls (realmode/machine.S in the
// image, a fake machine on the host). Port I/O goes through port_io_table.
#include "extract/port_io.hpp"
#include "image/types.hpp"

extern "C" {
// Far-segment access for what lies outside the setup segment.
u16 fs_read_segment();
void fs_load(u16 segment);
u8 fs_read_byte(u16 offset);
u32 fs_read_dword(u16 offset);
void fs_write_byte(u16 offset, u8 value);
void fs_write_dword(u16 offset, u32 value);
u16 gs_read_segment();
void gs_load(u16 segment);
u32 gs_read_dword(u16 offset);
u16 ds_read_segment();

u32 stack_pointer();
void cpu_pause();
void interrupts_disable();

// CPUID returns EAX, EBX, ECX, EDX into out[0..3].
void cpuid_raw(u32 leaf, u32 subleaf, u32* out);
u64 msr_read(u32 index);
void msr_write(u32 index, u32 low, u32 high);
u32 cr0_read();
void cr0_write(u32 value);
// FNINIT, then FNSTSW and FNSTCW into the two words (left as they are
// when no FPU answers).
void fpu_probe(u16* status, u16* control);

void idt_load_empty();
void gdt_load(const void* pointer);
// A far call to segment:offset that the loader's hook returns from with RETF.
void real_mode_hook_call(u32 segment_offset);
[[noreturn]] void protected_mode_far_jump(u32 entry, u32 block_linear);
}
