// The memory layout in all three forms BIOSes offer; the kernel proper
// chooses among the answers.
#include "realmode/bios.hpp"
#include "realmode/memory_map.hpp"
#include "realmode/steps.hpp"

e820_answer e820_result_buffer;

namespace {

constexpr u32 smap_signature = 0x534D'4150;  // "SMAP"
constexpr u32 e801_low_limit_kib = 0x3C00;   // 15 MiB: a full first range

u32 offset_of(const void* p) { return static_cast<u32>(reinterpret_cast<uptr>(p)) & 0xFFFF; }

void probe_e820() {
    bios_register_frame in, out;
    bios_frame_init(&in);
    in.eax = 0xE820;
    in.ecx = sizeof e820_result_buffer.range;
    in.edx = smap_signature;
    in.edi = offset_of(&e820_result_buffer);
    u32 count = 0;
    for (;;) {
        bios_call(0x15, &in, &out);
        in.ebx = out.ebx;
        if (out.eflags & eflags_carry) break;
        // A BIOS that forgets the signature mid-list is not trusted for any of it.
        if (out.eax != smap_signature) {
            count = 0;
            break;
        }
        setup_block.e820_ranges[count++] = e820_result_buffer.range;
        if (out.ebx == 0 || count >= e820_table_slots) break;
    }
    setup_block.e820_count = static_cast<u8>(count);
}

void probe_e801() {
    bios_register_frame in, out;
    bios_frame_init(&in);
    in.eax = 0xE801;
    bios_call(0x15, &in, &out);
    if (out.eflags & eflags_carry) return;
    u32 low = low_word(out.eax);
    u32 high = low_word(out.ebx);
    if (low_word(out.ecx) != 0 || low_word(out.edx) != 0) {
        low = low_word(out.ecx);
        high = low_word(out.edx);
    }
    if (low > e801_low_limit_kib) return;
    // Blocks above 16 MiB only count when nothing is missing below them.
    setup_block.e801_memory_kib = low == e801_low_limit_kib ? high * 64 + e801_low_limit_kib : low;
}

void probe_88h() {
    bios_register_frame in, out;
    bios_frame_init(&in);
    in.eax = 0x8800;
    bios_call(0x15, &in, &out);
    setup_block.display_info.extended_memory_kib = low_word(out.eax);
}

}  // namespace

void memory_map_probe() {
    probe_e820();
    probe_e801();
    probe_88h();
}
