// What all steps of the setup share inside its one segment.
#include "realmode/bios.hpp"
#include "realmode/machine.hpp"
#include "realmode/near_address.hpp"

// Holds the boot parameters and port routines, hands out heap memory by moving one offset upward,
// and moves bytes inside the segment or between it and the segment in FS. The far copies take FS
// as they find it, so a caller loads it first. Heap blocks are not freed one by one; a caller
// gives them up by setting heap_top back.
boot_parameter_block setup_block;
port_io_routines port_io_table;

// Both start at setup_end, so the heap is empty until setup_main sets a limit.
u32 heap_top = setup_end;
u32 heap_limit = setup_end;

void* heap_alloc(u16 bytes, u16 alignment) {
    // The mask works only for a power of two: with alignment 2, a top of 0x5001 becomes 0x5002.
    // The limit is not tested here.
    heap_top = (heap_top + alignment - 1) & ~static_cast<u32>(alignment - 1);
    const u32 at = heap_top;
    heap_top += bytes;
    return near_pointer(at);
}

u16 setup_segment() { return ds_read_segment(); }

u32 setup_linear(const void* p) {
    // Segment times 16 plus offset: 0x9000 and 0x0200 give 0x90200.
    return static_cast<u32>(setup_segment()) * 16 + static_cast<u16>(reinterpret_cast<uptr>(p));
}

void bios_frame_init(bios_register_frame* frame) {
    *frame = bios_register_frame{};
    // Carry starts set, so a BIOS that returns without handling the call still reports failure.
    frame->eflags = eflags_carry;
    frame->ds = ds_read_segment();
    frame->es = frame->ds;
    frame->fs = fs_read_segment();
    frame->gs = gs_read_segment();
}

void copy_bytes(void* dst, const void* src, u16 n) {
    auto* d = static_cast<u8*>(dst);
    const auto* s = static_cast<const u8*>(src);
    for (u16 i = n / 4; i != 0; --i, d += 4, s += 4) __builtin_memcpy(d, s, 4);
    for (u16 i = n % 4; i != 0; --i) *d++ = *s++;
}

namespace {
u16 offset_of(const void* p) { return static_cast<u16>(reinterpret_cast<uptr>(p)); }
}  // namespace

void copy_from_far_segment(void* dst, const void* src, u16 n) {
    auto* d = static_cast<u8*>(dst);
    u16 s = offset_of(src);
    for (u16 i = n / 4; i != 0; --i, d += 4, s += 4) {
        const u32 v = fs_read_dword(s);
        __builtin_memcpy(d, &v, 4);
    }
    for (u16 i = n % 4; i != 0; --i) *d++ = fs_read_byte(s++);
}

void copy_to_far_segment(void* dst, const void* src, u16 n) {
    u16 d = offset_of(dst);
    const auto* s = static_cast<const u8*>(src);
    for (u16 i = n / 4; i != 0; --i, d += 4, s += 4) {
        u32 v;
        __builtin_memcpy(&v, s, 4);
        fs_write_dword(d, v);
    }
    for (u16 i = n % 4; i != 0; --i) fs_write_byte(d++, *s++);
}

void fill_bytes(void* dst, u8 value, u16 n) {
    auto* d = static_cast<u8*>(dst);
    // The product repeats value in all four bytes: 0x20 gives 0x20202020.
    const u32 pattern = value * 0x0101'0101u;
    for (u16 i = n / 4; i != 0; --i, d += 4) __builtin_memcpy(d, &pattern, 4);
    for (u16 i = n % 4; i != 0; --i) *d++ = value;
}

void port_delay() { port_io_table.write_byte(0, 0x80); }
