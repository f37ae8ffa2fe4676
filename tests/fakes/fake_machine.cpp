/*
 * Implements the hardware and BIOS primitives of the real-mode setup on top of one shared
 * machine_state. A test calls reset(), fills in memory, registers and handlers through state(),
 * and runs the setup code. The primitives then answer from that state and log port accesses, BIOS
 * calls, MSR writes and FS loads for later checks. Primitives that never return throw instead,
 * which hands control back to the test.
 */
#include "tests/fakes/fake_machine.hpp"

#include <cstring>
#include <stdexcept>

#include "realmode/console.hpp"
#include "realmode/cpu_check.hpp"
#include "realmode/machine.hpp"
#include "realmode/near_address.hpp"
#include "realmode/video.hpp"

namespace fake {
namespace {
machine_state current;
// Start addresses of host objects outside the setup segment. Entry i answers for offsets from
// 0x10000 * (i + 1), so entries must keep their place until reset.
std::vector<const u8*> windows;
constexpr usize window_bytes = 0x1000;

u8* segment_base() { return current.memory.data() + static_cast<u32>(current.ds) * 16; }
}  // namespace

machine_state& state() { return current; }

machine_state& reset() {
    // Assigned in place, so references from state() stay valid across a reset, though not pointers
    // into the old memory.
    current = machine_state{};
    windows.clear();
    setup_block = boot_parameter_block{};
    serial_port_base = 0;
    heap_top = setup_end;
    heap_limit = setup_end;
    cpu_state = cpu_feature_state{};
    // Points the setup's table at the fake's routines, so port accesses made through it are logged
    // as well.
    port_io_table = port_io_routines{port_read_byte, port_write_byte, port_write_word};
    for (video_card_driver& card : video_cards) card = {};
    video_cards_probed[0] = video_cards_probed[1] = 0;
    saved_screen = {};
    video_segment = 0;
    graphic_mode = do_restore = force_columns = force_rows = adapter_kind = 0;
    vbe_version = 0;
    return current;
}

u32 linear(u16 segment, u16 offset) {
    u32 a = static_cast<u32>(segment) * 16 + offset;
    // With the gate closed bit 20 is dropped and addresses wrap: FFFF:0010 is 0x100000, which
    // becomes 0. With it open the highest address is 0x10FFEF, still inside the 0x110000 bytes of
    // memory.
    if (!current.a20_open) a &= ~0x10'0000u;
    return a;
}

// Takes a linear address as it is, without the A20 wrap. The bytes must fit in memory, as the copy
// has no range check of its own, unlike poke_word.
void poke(u32 linear_address, const std::string& bytes) {
    std::memcpy(current.memory.data() + linear_address, bytes.data(), bytes.size());
}

u16 peek_word(u32 linear_address) {
    return static_cast<u16>(current.memory.at(linear_address) | current.memory.at(linear_address + 1) << 8);
}

void poke_word(u32 linear_address, u16 value) {
    current.memory.at(linear_address) = static_cast<u8>(value);
    current.memory.at(linear_address + 1) = static_cast<u8>(value >> 8);
}

std::string screen_lines() {
    std::string text = current.screen;
    // Erases one character at the match, the carriage return, so the line feed stays. A carriage
    // return with no line feed after it is kept.
    for (usize at; (at = text.find("\r\n")) != std::string::npos;) text.erase(at, 1);
    return text;
}

std::vector<bios_call_record> bios_calls_of(u8 vector, u8 ah) {
    std::vector<bios_call_record> calls;
    for (const bios_call_record& c : current.bios_calls)
        if (c.vector == vector && high_byte(c.in.eax) == ah) calls.push_back(c);
    return calls;
}

std::vector<u8> port_writes(u16 port) {
    std::vector<u8> values;
    for (const port_access& a : current.ports)
        if (a.write && a.port == port) values.push_back(static_cast<u8>(a.value));
    // A word write contributes only its low byte.
    return values;
}

}  // namespace fake

using fake::current;

// Gives a pointer the offset the setup would pass to the BIOS. The first object outside the
// segment gets 0x10000, a pointer 8 bytes into it 0x10008, and the next object 0x20000. A window
// starts at the first pointer seen, so an address below that start opens another.
u32 near_offset(const void* p) {
    const u8* b = static_cast<const u8*>(p);
    const u8* segment = fake::segment_base();
    if (b >= segment && b < segment + 0x10000) return static_cast<u32>(b - segment);
    for (usize i = 0; i < fake::windows.size(); ++i)
        if (b >= fake::windows[i] && b < fake::windows[i] + fake::window_bytes)
            return static_cast<u32>(0x10000 * (i + 1) + (b - fake::windows[i]));
    fake::windows.push_back(b);
    return static_cast<u32>(0x10000 * fake::windows.size());
}

void* near_pointer(u32 offset) {
    if (offset < 0x10000) return fake::segment_base() + offset;
    // Undoes near_offset: 0x20010 is window 1, byte 0x10. Offsets past a window's 0x1000 bytes are
    // refused.
    const usize window = offset / 0x10000 - 1;
    if (window >= fake::windows.size() || offset % 0x10000 >= fake::window_bytes)
        throw std::runtime_error("an offset the setup never handed out");
    return const_cast<u8*>(fake::windows[window]) + offset % 0x10000;
}

u8 port_read_byte(u16 port) {
    const u8 v = current.port_read ? current.port_read(port) : 0xFF;
    current.ports.push_back({false, port, v});
    return v;
}

void port_write_byte(u8 value, u16 port) {
    // Logged before the handler runs, so the handler already finds this write in the list.
    current.ports.push_back({true, port, value});
    if (current.port_written) current.port_written(port, value);
}

void port_write_word(u16 value, u16 port) {
    current.ports.push_back({true, port, value});
    if (current.port_word_written) current.port_word_written(port, value);
}

extern "C" {

void bios_call(u8 vector, const bios_register_frame* in, bios_register_frame* out) {
    current.bios_calls.push_back({vector, *in});
    if (vector == 0x10 && high_byte(in->eax) == 0x0E) current.screen += static_cast<char>(low_byte(in->eax));
    // Services work on a copy, so the input stays intact for each of them even if out and in are
    // the same frame.
    bios_register_frame result = *in;
    bool answered = false;
    for (fake::bios_service* service : current.services)
        if (!answered) answered = service->answer(vector, *in, result);
    // The test's handler is a last resort, asked only when no service claimed the call.
    if (!answered && current.bios) current.bios(vector, *in, result);
    if (out != nullptr) *out = result;
}

[[noreturn]] void halt_forever() { throw fake::halted{}; }

u16 fs_read_segment() { return current.fs; }
void fs_load(u16 segment) {
    current.fs = segment;
    current.fs_loads.push_back(segment);
}
u8 fs_read_byte(u16 offset) { return current.memory.at(fake::linear(current.fs, offset)); }
u32 fs_read_dword(u16 offset) {
    u32 v;
    // Copying bytes allows a dword at any alignment.
    std::memcpy(&v, &current.memory.at(fake::linear(current.fs, offset)), 4);
    return v;
}
void fs_write_byte(u16 offset, u8 value) { current.memory.at(fake::linear(current.fs, offset)) = value; }
void fs_write_dword(u16 offset, u32 value) {
    std::memcpy(&current.memory.at(fake::linear(current.fs, offset)), &value, 4);
}
u16 gs_read_segment() { return current.gs; }
void gs_load(u16 segment) { current.gs = segment; }
u32 gs_read_dword(u16 offset) {
    u32 v;
    std::memcpy(&v, &current.memory.at(fake::linear(current.gs, offset)), 4);
    return v;
}
u16 ds_read_segment() { return current.ds; }

u32 stack_pointer() { return current.esp; }
void cpu_pause() {}
void interrupts_disable() { current.interrupts_enabled = false; }

void cpuid_raw(u32 leaf, u32, u32* out) {
    const auto it = current.cpuid.find(leaf);
    // A leaf the test didn't set reads as four zeros.
    const std::array<u32, 4> r = it != current.cpuid.end() ? it->second : std::array<u32, 4>{};
    std::memcpy(out, r.data(), sizeof r);
}
// An MSR nobody set reads as 0, and the lookup adds it to the map.
u64 msr_read(u32 index) { return current.msrs[index]; }
void msr_write(u32 index, u32 low, u32 high) {
    const u64 v = static_cast<u64>(high) << 32 | low;
    // Stored before the callback, so a callback can still change the value that later reads see.
    current.msrs[index] = v;
    current.msr_writes.push_back(index);
    if (current.msr_written) current.msr_written(index, v);
}
u32 cr0_read() { return current.cr0; }
void cr0_write(u32 value) { current.cr0 = value; }
void fpu_probe(u16* status, u16* control) {
    // Without an FPU the caller's words stay untouched, so it must preset them to values that the
    // probe would change.
    if (!current.fpu_present) return;
    *status = 0;
    *control = 0x037F;
}

void idt_load_empty() {}
void gdt_load(const void*) {}
void real_mode_hook_call(u32 segment_offset) { current.hook_calls.push_back(segment_offset); }
[[noreturn]] void protected_mode_far_jump(u32 entry, u32 block) { throw fake::jumped{entry, block}; }
}
