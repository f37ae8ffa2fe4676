// The setup's main sequence: each BIOS query in a fixed order, then the jump
// into protected mode.
#include "realmode/bios.hpp"
#include "realmode/cmdline.hpp"
#include "realmode/console.hpp"
#include "realmode/machine.hpp"
#include "realmode/steps.hpp"

namespace {

// Gives the base 0x90000 for a command line that lies outside the moved setup.
constexpr u16 high_command_line_segment = 0x9000;

// Must run before any step that does port I/O, because those steps call through these three
// pointers.
void port_io_defaults() {
    port_io_table.read_byte = port_read_byte;
    port_io_table.write_byte = port_write_byte;
    port_io_table.write_word = port_write_word;
}

// The far copy reads through FS, so FS is pointed at the setup's own segment first. Later steps
// use the copy in setup_block.
void header_copy() {
    fs_load(setup_segment());
    copy_from_far_segment(&setup_block.boot_protocol_header,
                          reinterpret_cast<const void*>(static_cast<uptr>(boot_protocol_header_offset)),
                          boot_protocol_header_bytes);
}

// A command line address already in the header wins. Otherwise the older magic and offset words
// are read bytewise, low byte first, and the result may still be 0 for none.
void old_command_line() {
    boot_protocol_header& h = setup_block.boot_protocol_header;
    if (h.command_line_low != 0) return;
    fs_load(setup_segment());
    const u16 magic = static_cast<u16>(fs_read_byte(old_command_line_magic_offset) |
                                       fs_read_byte(old_command_line_magic_offset + 1) << 8);
    const u16 offset = static_cast<u16>(fs_read_byte(old_command_line_pointer_offset) |
                                        fs_read_byte(old_command_line_pointer_offset + 1) << 8);
    h.command_line_low = old_command_line_address(magic, offset, h.real_mode_move_size, setup_segment());
}

void early_console_note() {
    const u32 cmdline = setup_block.boot_protocol_header.command_line_low;
    // A missing command line (-1 from the lookup) prints the note too.
    if (cmdline > real_mode_address_limit || cmdline_has_flag(cmdline, "debug") != 0)
        console_put_string("early console in setup code\n");
}

// Without the flag the boundary offset means nothing, so heap_limit keeps its earlier value and
// only the warning is printed.
void heap_limit_set() {
    const boot_protocol_header& h = setup_block.boot_protocol_header;
    if (h.load_control_flags & heap_offset_valid)
        heap_limit = heap_limit_for(h.heap_boundary_offset, stack_pointer());
    else
        console_put_string("WARNING: Ancient bootloader, some functionality may be limited!\n");
}

void processor_check() {
    if (cpu_requirements_verify() != 0) {
        console_put_string("Unable to boot - please use a kernel appropriate for your CPU.\n");
        halt_forever();
    }
}

// The BIOS queries keep their register frames in frames of their own: the
// main sequence's frame lies under every later step, on a stack that may be
// only 1 KiB.
[[gnu::noinline]] void long_mode_target_tell() {
    bios_register_frame frame;
    bios_frame_init(&frame);
    frame.eax = 0xEC00;
    frame.ebx = 2;
    bios_call(0x15, &frame, nullptr);
}

// Function 02h returns the shift flags in AL. Function 0305h then sets the key repeat, where a
// zero BX selects the fastest rate and the shortest delay. The frame is initialized again so that
// nothing carries over from the first call.
[[gnu::noinline]] void keyboard_setup() {
    bios_register_frame in, out;
    bios_frame_init(&in);
    in.eax = 0x0200;
    bios_call(0x16, &in, &out);
    setup_block.keyboard_shift_state = low_byte(out.eax);
    bios_frame_init(&in);
    in.eax = 0x0305;
    in.ebx = 0;
    bios_call(0x16, &in, nullptr);
}

[[gnu::noinline]] void speedstep_query() {
    // The processor check has passed, so the level is above 5.
    bios_register_frame in, out;
    bios_frame_init(&in);
    in.eax = 0xE980;
    in.edx = 0x4753'4943;  // "GSIC"
    bios_call(0x15, &in, &out);
    // The four registers are stored as returned, without testing the carry flag.
    setup_block.speedstep_query_result[0] = out.eax;
    setup_block.speedstep_query_result[1] = out.ebx;
    setup_block.speedstep_query_result[2] = out.ecx;
    setup_block.speedstep_query_result[3] = out.edx;
}

}  // namespace

// Returns 0 when the magic is absent. With a move size of 0x8000 and segment 0x1000, offset 0x1000
// lies inside the moved setup and gives 0x11000, while 0x9800 lies beyond it and gives 0x99800.
u32 old_command_line_address(u16 magic, u16 offset, u16 move_size, u16 segment) {
    if (magic != old_command_line_magic) return 0;
    const u32 base = offset < move_size ? segment : high_command_line_segment;
    return base * 16 + offset;
}

// The heap may reach 0x200 past the boundary offset but must leave the stack its reserve; the
// lower limit wins. The sum is 32 bits wide, so 0xFF00 gives 0x10100 instead of wrapping.
// stack_pointer must not be smaller than the reserve.
u32 heap_limit_for(u16 heap_boundary_offset, u32 stack_pointer) {
    const u32 wanted = static_cast<u32>(heap_boundary_offset) + 0x200;
    const u32 below_stack = stack_pointer - setup_stack_reserve;
    return wanted < below_stack ? wanted : below_stack;
}

// The order matters. The header copy supplies the command line that the serial console and the
// early note read, and the serial console comes up before the first messages. The processor check
// precedes the hardware queries, and protected_mode_enter comes last because it ends in a jump
// that does not return.
void setup_main() {
    port_io_defaults();
    header_copy();
    old_command_line();
    serial_console_from_cmdline();
    early_console_note();
    heap_limit_set();
    processor_check();
    long_mode_target_tell();
    memory_map_probe();
    keyboard_setup();
    speedstep_query();
    edd_probe();
    video_setup();
    protected_mode_enter();
}
