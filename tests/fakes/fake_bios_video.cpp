/*
 * Plays a display adapter for code that probes it through INT 10h and the VGA ports. Its public
 * fields are the script: a test sets them, and later calls are answered from them. The constructor
 * hooks the object into the machine state; after that, interrupts arrive at answer and port
 * traffic at the three hooks. A mode set updates both the BIOS data area and index_registers, so
 * memory reads and port reads agree on the current mode.
 */
#include "tests/fakes/fake_bios_video.hpp"

#include <cstring>
#include <stdexcept>

#include "realmode/near_address.hpp"

namespace fake {

namespace {
bool vga_port(u16 port) { return port >= 0x3B0 && port <= 0x3DF; }
}  // namespace

// The machine keeps this pointer in its service list and in the port hooks, so the object must
// outlive every interrupt or port access made through them.
video_bios::video_bios() {
    machine_state& m = state();
    m.services.push_back(this);
    // Ports outside the VGA's range keep going where they went.
    auto read = m.port_read;
    m.port_read = [this, read](u16 port) -> u8 {
        if (!vga_port(port)) return read ? read(port) : 0xFF;
        if (port == 0x3CC) return misc_output;
        // A data port sits one above its index port: a read of 0x3CF returns the 0x3CE register
        // last selected. A register nobody wrote reads as 0.
        const u16 index_port = static_cast<u16>(port - 1);
        return index_registers[index_port][last_index[index_port]];
    };
    auto written = m.port_written;
    m.port_written = [this, written](u16 port, u8 value) {
        if (!vga_port(port)) {
            if (written) written(port, value);
            return;
        }
        // A byte write only selects an index; through the ports, register values change by 16-bit
        // writes alone.
        last_index[port] = value;
        port_writes.emplace_back(port, value);
    };
    auto word_written = m.port_word_written;
    m.port_word_written = [this, word_written](u16 port, u16 value) {
        if (!vga_port(port)) {
            if (word_written) word_written(port, value);
            return;
        }
        // Low byte is the index, high byte the value: 0x0506 to 0x3CE puts 5 in register 6.
        index_registers[port][static_cast<u8>(value)] = static_cast<u8>(value >> 8);
        port_writes.emplace_back(port, value);
    };
    text_mode_set(3, 80, 25, 16);
}

// Byte writes are logged too and come out with a value of 0, so 0x11 appears as (0x11, 0).
std::vector<std::pair<u8, u8>> video_bios::index_writes(u16 port) const {
    std::vector<std::pair<u8, u8>> out;
    for (auto [p, v] : port_writes)
        if (p == port) out.emplace_back(static_cast<u8>(v), static_cast<u8>(v >> 8));
    return out;
}

void video_bios::text_mode_set(u8 new_mode, u16 cols, u8 rows, u8 font) {
    mode = new_mode;
    columns = cols;
    poke_word(0x44A, cols);
    // The BIOS data area holds the last row number, so 25 rows are stored as 24.
    state().memory[0x484] = static_cast<u8>(rows - 1);
    poke_word(0x485, font);
    // A mode set clears the text memory.
    std::memset(&state().memory[new_mode == 7 ? 0xB0000 : 0xB8000], 0, 0x8000);
    index_registers[0x3C0][0x10] = 0;
    index_registers[0x3CE][6] = 0;
    index_registers[0x3D4][0x0F] = 0;
}

// A call the scripted adapter lacks leaves out untouched but still counts as handled; the caller
// recognises the missing feature by the absent success value.
bool video_bios::answer(u8 vector, const bios_register_frame& in, bios_register_frame& out) {
    if (vector != 0x10) {
        return false;
    }
    const u16 ax = low_word(in.eax);
    const u8 ah = high_byte(in.eax);
    const u8 al = low_byte(in.eax);
    const u8 bl = low_byte(in.ebx);
    if (ah == 0x0F) {
        out.eax = with_low_byte(out.eax, mode);
        out.ebx = with_high_byte(out.ebx, 0);
    } else if (ah == 0x00) {
        if (al == 3 || al == 7) {
            text_mode_set(al, 80, 25, 16);
        } else if (auto it = bios_modes.find(al); it != bios_modes.end() && adapter != 0) {
            text_mode_set(al, it->second.columns, it->second.rows, 16);
            // These must follow text_mode_set, which zeroes both registers.
            index_registers[0x3C0][0x10] = it->second.graphics ? 1 : 0;
            index_registers[0x3D4][0x0F] = it->second.cursor_low;
        }
    } else if (ah == 0x03) {
        out.edx = cursor_dx;
        out.ecx = cursor_cx;
    } else if (ah == 0x02) {
        cursor_dx = low_word(in.edx);
    } else if (ax == 0x1200 && bl == 0x10) {
        if (adapter != 0) {
            out.ebx = 0x0003;
        }
    } else if (ax == 0x1A00) {
        if (adapter == 2) {
            out.eax = 0x1A;
            out.ebx = 0x0008;
        }
    } else if (ax == 0x1112) {
        poke_word(0x485, 8);
        // Fonts of 8 lines give 50 rows on 400 scan lines (VGA) and 43 on 350 (EGA), less one.
        state().memory[0x484] = adapter == 2 ? 49 : 42;
    } else if (ax == 0x1111) {
        poke_word(0x485, 14);
        state().memory[0x484] = 27;
    } else if (ax == 0x4F00 && vbe_version != 0) {
        u8* info = static_cast<u8*>(near_pointer(in.edi));
        std::memcpy(info, "VESA", 4);
        std::memcpy(info + 4, &vbe_version, 2);
        std::memcpy(info + 0x0A, &capabilities, 4);
        std::memcpy(info + 0x0E, &mode_list_offset, 2);
        std::memcpy(info + 0x10, &mode_list_segment, 2);
        std::memcpy(info + 0x12, &total_memory, 2);
        // Real-mode segment arithmetic: 0xC000:0x0100 is linear 0xC0100.
        u32 at = mode_list_segment * 16u + mode_list_offset;
        for (u16 n : vbe_list) {
            poke_word(at, n);
            at += 2;
        }
        if (list_end_marker) {
            poke_word(at, 0xFFFF);
        } else {
            // Filling up to 0xD0000 leaves no terminator in the segment, so a walker must stop at
            // its own bound.
            for (; at < mode_list_segment * 16u + 0x10000; at += 2) {
                poke_word(at, 0x0100);
            }
        }
        out.eax = 0x004F;
    } else if (ax == 0x4F01 && vbe_version != 0) {
        // The count adds up over all probes of this object; call 0x8001 throws.
        if (++mode_info_calls > 0x8000) {
            throw std::runtime_error("the mode list is walked past its segment");
        }
        const auto it = vbe_modes.find(low_word(in.ecx));
        if (it == vbe_modes.end()) {
            // AL 0x4F means the function exists, AH 1 that it failed.
            out.eax = 0x014F;
            return true;
        }
        const vbe_mode& v = it->second;
        u8* info = static_cast<u8*>(near_pointer(in.edi));
        // Bytes per line: 640 pixels at 24 bits give 1920.
        const u16 stride = static_cast<u16>(v.width * v.bits_per_pixel / 8);
        const u32 base = 0xE000'0000;
        std::memcpy(info + 0x00, &v.attributes, 2);
        std::memcpy(info + 0x10, &stride, 2);
        std::memcpy(info + 0x12, &v.width, 2);
        std::memcpy(info + 0x14, &v.height, 2);
        info[0x18] = v.planes;
        info[0x19] = v.bits_per_pixel;
        info[0x1B] = v.memory_model;
        info[0x1D] = 3;
        std::memcpy(info + 0x1F, v.layout, 8);
        std::memcpy(info + 0x28, &base, 4);
        out.eax = 0x004F;
    } else if (ax == 0x4F02 && vbe_version != 0) {
        // The mask drops flag bits for the lookup while vbe_set keeps them: 0x4118 is looked up as
        // 0x118 but recorded whole.
        if (vbe_modes.count(low_word(in.ebx) & 0x1FF) != 0) {
            vbe_set = low_word(in.ebx);
            out.eax = 0x004F;
        }
    } else if (ax == 0x4F08) {
        if (dac_switch) {
            out.eax = 0x004F;
            out.ebx = 0x0800;
        }
    } else if (ax == 0x4F0A) {
        if (protected_interface) {
            out.eax = 0x004F;
            out.es = 0xC000;
            out.edi = 0x1234;
        }
    } else if (ax == 0x4F15) {
        if (ddc && bl == 0) {
            out.eax = 0x004F;
        } else if (ddc && bl == 1) {
            u8* edid = static_cast<u8*>(near_pointer(in.edi));
            for (int i = 0; i < 128; ++i) {
                // Each byte equals its offset, so a shifted or shortened copy is noticeable.
                edid[i] = static_cast<u8>(i);
            }
            out.eax = 0x004F;
        }
    }
    return true;
}

}  // namespace fake
