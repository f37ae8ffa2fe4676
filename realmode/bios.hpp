#pragma once
// The setup's one way into the BIOS, and the pieces of its single segment
// that every step shares: the boot-parameter block it fills, the heap and the
// copy routines.
#include "image/boot_block.hpp"
#include "image/types.hpp"

// The register image of one BIOS call. Byte and word sub-registers are set
// in their little-endian places inside the 32-bit fields.
struct [[gnu::packed]] bios_register_frame {
    u32 edi;
    u32 esi;
    u32 ebp;
    u32 esp;  // never loaded; on output only the trampoline's own pointer
    u32 ebx;
    u32 edx;
    u32 ecx;
    u32 eax;
    u16 gs;
    u16 fs;
    u16 es;
    u16 ds;
    u32 eflags;
};
ORVAN_RECORD_FIELD(bios_register_frame, edi, 0, 4);
ORVAN_RECORD_FIELD(bios_register_frame, eax, 28, 4);
ORVAN_RECORD_FIELD(bios_register_frame, gs, 32, 2);
ORVAN_RECORD_FIELD(bios_register_frame, ds, 38, 2);
ORVAN_RECORD_FIELD(bios_register_frame, eflags, 40, 4);
static_assert(sizeof(bios_register_frame) == 44);

constexpr u32 eflags_carry = 1u << 0;
constexpr u32 eflags_zero = 1u << 6;

// Sub-register access, in the places the processor keeps them.
constexpr u8 low_byte(u32 reg) { return static_cast<u8>(reg); }
constexpr u8 high_byte(u32 reg) { return static_cast<u8>(reg >> 8); }
constexpr u16 low_word(u32 reg) { return static_cast<u16>(reg); }
constexpr u32 with_low_byte(u32 reg, u8 v) { return (reg & ~0xFFu) | v; }
constexpr u32 with_high_byte(u32 reg, u8 v) { return (reg & ~0xFF00u) | static_cast<u32>(v) << 8; }
constexpr u32 with_low_word(u32 reg, u16 v) { return (reg & ~0xFFFFu) | v; }

extern "C" {
// Loads the registers from *in, executes INT vector, and stores what came
// back in *out unless out is null. The caller's general registers, FS, GS
// and EFLAGS survive; DS and ES hold the setup segment afterwards.
void bios_call(u8 vector, const bios_register_frame* in, bios_register_frame* out);
}

// Every call starts from such a frame: all zero, segments as they are now,
// and the carry flag set, so a service that ignores the call reads as failed.
void bios_frame_init(bios_register_frame* frame);

// ---- The setup segment ----------------------------------------------------

// End of the zero-initialised data and start of the heap.
constexpr u32 setup_end = 0x5A00;
// The stack's room above the heap: the entry puts the stack this far above
// the heap's boundary, and the heap stops this far below the stack.
constexpr u32 setup_stack_reserve = 0x400;

// The block the setup fills and hands to the 32-bit entry.
extern boot_parameter_block setup_block;

// Bump heap: no release. Callers check room first with heap_room().
extern u32 heap_top;
extern u32 heap_limit;
inline i32 heap_room() { return static_cast<i32>(heap_limit - heap_top); }
void* heap_alloc(u16 bytes, u16 alignment);

// Linear address of an offset in the setup segment.
u32 setup_linear(const void* p);
// The setup segment's value (what CS, DS, ES and SS hold).
u16 setup_segment();

void copy_bytes(void* dst, const void* src, u16 n);
// As copy_bytes, with the source (or the destination) in the segment that FS holds.
void copy_from_far_segment(void* dst, const void* src, u16 n);
void copy_to_far_segment(void* dst, const void* src, u16 n);
void fill_bytes(void* dst, u8 value, u16 n);

extern "C" {
[[noreturn]] void halt_forever();
}
// The short wait between accesses to slow devices: one write to port 0x80.
void port_delay();
