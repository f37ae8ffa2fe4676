/*
 * Backs the setup code's low-level services with the machine that reset installed last, so that
 * code can run as an ordinary host program. Those services reach their state through current, so
 * reset has to run first. Host pointers turn into 16-bit style offsets in near_offset and come
 * back through near_pointer. BIOS calls and port writes are logged before a test inspects them,
 * and the test's handler supplies the BIOS answers. Where the code would wait for a key that is
 * not queued, the fake throws instead of hanging.
 */
#include "tests/realmode_video/fake_setup.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "extract/port_io.hpp"
#include "realmode/cmdline.hpp"
#include "realmode/console.hpp"
#include "realmode/machine.hpp"
#include "realmode/near_address.hpp"
#include "realmode/video.hpp"

namespace fake {
machine* current = nullptr;

namespace {
// Host objects that the code hands to the BIOS by offset (stack records,
// buffers in the zero-initialised data) get a window of their own above the
// 64 KiB of the segment.
std::vector<const u8*> windows;
}  // namespace

// Splits each word written to the port: 0x0C11 becomes index 0x11 with value 0x0C. A byte write is
// logged too and shows up here as its index with value 0.
std::vector<std::pair<u8, u8>> machine::index_writes(u16 port) const {
    std::vector<std::pair<u8, u8>> out;
    for (auto [p, v] : port_writes) {
        if (p == port) {
            out.emplace_back(static_cast<u8>(v), static_cast<u8>(v >> 8));
        }
    }
    return out;
}

// Matches AH as it was on entry, because the log holds the input frame and not the handler's
// answer.
std::vector<bios_event> machine::calls_of(u8 vector, u8 ah) const {
    std::vector<bios_event> out;
    for (const bios_event& e : calls) {
        if (e.vector == vector && high_byte(e.in.eax) == ah) {
            out.push_back(e);
        }
    }
    return out;
}

// Clears the globals but not the machine's own logs, keys or memory, so those stay as the caller
// prepared them. The machine is not owned and must outlive its use through current.
void reset(machine& m) {
    current = &m;
    // Offsets above 0xFFFF handed out before this point are no longer valid.
    windows.clear();
    std::memset(&setup_block, 0, sizeof setup_block);
    heap_top = setup_end;
    heap_limit = setup_end;
    for (auto& card : video_cards) {
        card = {};
    }
    saved_screen = {};
    video_segment = 0;
    graphic_mode = do_restore = force_columns = force_rows = adapter_kind = 0;
    video_cards_probed[0] = video_cards_probed[1] = 0;
    vbe_version = 0;
    port_io_table.read_byte = [](u16 port) -> u8 {
        if (port == 0x3CC) {
            return current->misc_output;
        }
        // Other ports are taken as the data half of an index/data pair: reading 0x3D5 gives the
        // register of 0x3D4 that the last byte write selected. A register never written reads as
        // 0.
        return current->index_registers[static_cast<u16>(port - 1)][current->last_index[static_cast<u16>(port - 1)]];
    };
    port_io_table.write_byte = [](u8 value, u16 port) {
        current->last_index[port] = value;
        current->port_writes.emplace_back(port, value);
    };
    port_io_table.write_word = [](u16 value, u16 port) {
        // The low byte picks the register and the high byte is stored. last_index keeps its value,
        // so reading the register back takes a byte write first.
        current->index_registers[port][static_cast<u8>(value)] = static_cast<u8>(value >> 8);
        current->port_writes.emplace_back(port, value);
    };
    video_cards_fill();
}

}  // namespace fake

using fake::current;

// ---- Offsets ---------------------------------------------------------------
u32 near_offset(const void* p) {
    const u8* b = static_cast<const u8*>(p);
    const u8* seg = current->segment.data();
    if (b >= seg && b < seg + 0x10000) {
        return static_cast<u32>(b - seg);
    }
    // A pointer up to 0x1000 bytes past one already seen shares its window, which keeps distances
    // within one record intact. The second window starts at 0x20000, so 0x20 bytes into it gives
    // 0x20020.
    for (usize i = 0; i < fake::windows.size(); ++i) {
        if (b >= fake::windows[i] && b < fake::windows[i] + 0x1000) {
            return static_cast<u32>(0x10000 * (i + 1) + (b - fake::windows[i]));
        }
    }
    fake::windows.push_back(b);
    return static_cast<u32>(0x10000 * fake::windows.size());
}

void* near_pointer(u32 offset) {
    if (offset < 0x10000) {
        return current->segment.data() + offset;
    }
    // Undoes near_offset: 0x20020 gives window 1 and remainder 0x20. The offset is at least
    // 0x10000 here, so the subtraction cannot wrap.
    const usize window = offset / 0x10000 - 1;
    if (window >= fake::windows.size()) {
        throw std::runtime_error("offset the code never handed out");
    }
    return const_cast<u8*>(fake::windows[window]) + offset % 0x10000;
}

// ---- Setup segment -----------------------------------------------------------
boot_parameter_block setup_block;
u32 heap_top;
u32 heap_limit;
port_io_routines port_io_table;

void* heap_alloc(u16 bytes, u16 alignment) {
    // Rounds up, which works only for a power of two: 0x1003 with alignment 4 becomes 0x1004.
    heap_top = (heap_top + alignment - 1) & ~static_cast<u32>(alignment - 1);
    void* p = near_pointer(heap_top);
    heap_top += bytes;
    return p;
}
u16 setup_segment() { return fake::segment_value; }
void copy_bytes(void* dst, const void* src, u16 n) { std::memmove(dst, src, n); }
void copy_from_far_segment(void* dst, const void* src, u16 n) {
    // src is an offset within the FS segment and not a host pointer: with fs 0xC000, offset 0x100
    // reads from 0xC0100.
    std::memcpy(dst, &current->low_memory[current->fs * 16u + reinterpret_cast<uptr>(src)], n);
}
void copy_to_far_segment(void* dst, const void* src, u16 n) {
    std::memcpy(&current->low_memory[current->fs * 16u + reinterpret_cast<uptr>(dst)], src, n);
}

void bios_frame_init(bios_register_frame* frame) {
    std::memset(frame, 0, sizeof *frame);
    // Carry is the BIOS error flag. Setting it beforehand makes a call that no handler answers
    // look failed.
    frame->eflags = eflags_carry;
    frame->ds = frame->es = fake::segment_value;
}

extern "C" void bios_call(u8 vector, const bios_register_frame* in, bios_register_frame* out) {
    current->calls.push_back({vector, *in});
    // Starting from the input leaves registers the handler does not touch unchanged. The local
    // copy also lets in and out be the same frame.
    bios_register_frame result = *in;
    if (current->handler) {
        current->handler(vector, *in, result);
    }
    if (out != nullptr) {
        *out = result;
    }
}

extern "C" {
void fs_load(u16 segment) { current->fs = segment; }
u8 fs_read_byte(u16 offset) { return current->low_memory[current->fs * 16u + offset]; }
void fs_write_byte(u16 offset, u8 value) { current->low_memory[current->fs * 16u + offset] = value; }
}

// ---- Console and keyboard ------------------------------------------------------
void console_put_char(int c) { current->output += static_cast<char>(c); }
void console_put_string(const char* s) { current->output += s; }
int format_to_buffer(char* out, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = std::vsprintf(out, format, args);
    va_end(args);
    return n;
}
int print_formatted(const char* format, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, format);
    // Output is cut at 1023 characters, while the returned count is that of the full text.
    const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    current->output += buffer;
    return n;
}

u8 key_read() {
    if (current->keys.empty()) {
        throw std::runtime_error("the code waits for a key the test never presses");
    }
    const u8 key = current->keys.front().key;
    current->keys.pop_front();
    return key;
}

void key_flush() {
    // Only leading keys with a negative count go; the first key due at 0 or later stops the loop.
    while (!current->keys.empty() && current->keys.front().second_changes < 0) {
        current->keys.pop_front();
    }
}

// The clock emulation: a key comes after its count of seconds changes,
// unless 30 changes pass first.
u8 key_read_with_timeout() {
    if (current->keys.empty()) {
        throw std::runtime_error("the prompt waits for a key the test never presses");
    }
    fake::key_event& next = current->keys.front();
    // A key due after 45 changes makes the first call return 0 and leaves 15, so the second call
    // returns the key and the total waited is 45.
    if (next.second_changes >= 30) {
        next.second_changes -= 30;
        current->second_changes_waited += 30;
        return 0;
    }
    current->second_changes_waited += next.second_changes;
    return key_read();
}

// ---- Command line ------------------------------------------------------------
namespace {
std::vector<std::string> words() {
    std::vector<std::string> out;
    std::string w;
    // The added space ends the last word, which would otherwise be dropped.
    for (char c : current->command_line + " ") {
        if (c == ' ') {
            if (!w.empty()) {
                out.push_back(w);
            }
            w.clear();
        } else {
            w += c;
        }
    }
    return out;
}
}  // namespace

int cmdline_get_value(u32 address, const char* name, char* buffer, int size) {
    if (address == 0) {
        return -1;
    }
    int found = -1;
    const std::string prefix = std::string(name) + "=";
    for (const std::string& w : words()) {
        // The loop goes on after a match, so the last occurrence wins. The result is the full
        // length of the value even when the buffer holds less, 0 for an empty value and -1 for
        // none.
        if (w.rfind(prefix, 0) == 0) {
            const std::string value = w.substr(prefix.size());
            std::snprintf(buffer, static_cast<usize>(size), "%s", value.c_str());
            found = static_cast<int>(value.size());
        }
    }
    return found;
}

int cmdline_has_flag(u32 address, const char* name) {
    if (address == 0) {
        return -1;
    }
    for (const std::string& w : words()) {
        // The whole word must match, so a flag followed by =1 does not count.
        if (w == name) {
            return 1;
        }
    }
    return 0;
}

int string_compare(const char* a, const char* b) { return std::strcmp(a, b); }
