// The setup's main sequence, its A20 gate and the switch to protected mode,
// against the fake machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "extract/port_io.hpp"
#include "realmode/a20.hpp"
#include "realmode/steps.hpp"
#include "tests/fakes/fake_bios_disks.hpp"
#include "tests/fakes/fake_bios_video.hpp"
#include "tests/fakes/fake_machine.hpp"

namespace {

// Checks small helpers of the setup by themselves, then runs `setup_main()` and
// `protected_mode_enter()` as a whole on the fake machine. Those two do not return: the fake
// throws `jumped` on entry to protected mode and `halted` when the boot stops, and the tests catch
// these. `bootable_machine()` supplies a machine on which the boot succeeds and has to follow
// `fake::reset()`; a test then alters one part of it or the boot header. It logs BIOS calls into
// the caller's `services` vector by reference, so that vector must outlive the run.
TEST(RealModeSetup, HeapLimitKeepsOneKibBelowTheStack) {
    struct Case {
        u16 boundary;
        u32 sp;
        u32 limit;
    };
    // The limit is the smaller of boundary + 0x200 and stack pointer - 0x400. In the first case
    // 0x8C00 is below 0xF200, in the second 0x5E00 is below 0xFBFC, and in the third 0x5C00 is
    // below 0x5E00.
    const Case cases[] = {{0xF000, 0x9000, 0x8C00}, {0x5C00, 0xFFFC, 0x5E00}, {0x5C00, 0x6000, 0x5C00}};
    for (const Case& c : cases) EXPECT_EQ(heap_limit_for(c.boundary, c.sp), c.limit) << std::hex << c.boundary;
}

TEST(RealModeSetup, OldCommandLineRecord) {
    struct Case {
        u16 magic, offset, move_size;
        u32 address;
    };
    // An offset below the move size counts from segment 0x1000: 0x10000 + 0x1000 = 0x11000. One
    // beyond it counts from 0x90000: 0x90000 + 0x9000 = 0x99000. A wrong magic gives 0, no command
    // line.
    const Case cases[] = {
        {0xA33F, 0x1000, 0x8000, 0x1'1000}, {0xA33F, 0x9000, 0x8000, 0x9'9000}, {0xA33E, 0x1000, 0x8000, 0}};
    for (const Case& c : cases)
        EXPECT_EQ(old_command_line_address(c.magic, c.offset, c.move_size, 0x1000), c.address) << std::hex << c.offset;
}

// The machine keeps a pointer to this object, so it lives at file scope; `bootable_machine()`
// gives it a new drive list for each use.
fake::bios_disks disks;
// Optional, so that the video BIOS can be built anew after each `fake::reset()` and not once at
// program start.
std::optional<fake::video_bios> video;

// A machine that passes every check: a fit processor, a gate that opens
// through port 0x92, a BIOS with one E820 range, one fixed disk and a VGA
// in 80x25 text.
void bootable_machine(std::vector<u32>& services) {
    fake::machine_state& m = fake::state();
    m.cpuid[0] = {7, 0x756E'6547, 0x6C65'746E, 0x4965'6E69};
    m.cpuid[1] = {0x0600, 0, 0, 0x0700'A169};
    m.cpuid[0x8000'0000] = {0x8000'0001, 0, 0, 0};
    m.cpuid[0x8000'0001] = {0, 0, 0, 1u << 29};
    m.port_written = [&m](u16 port, u8 value) {
        if (port == 0x92 && (value & 2)) m.a20_open = true;
    };
    m.bios = [&services](u8 vector, const bios_register_frame& in, bios_register_frame& out) {
        // Console output goes through INT 10h too and would swamp the log, so video calls are left
        // out.
        if (vector == 0x10) return;
        // Vector and AX share one number: INT 15h with AX = E820 is logged as 0x15E820.
        services.push_back(static_cast<u32>(vector) << 16 | low_word(in.eax));
        if (vector == 0x15 && in.eax == 0xE820) {
            out.eax = 0x534D'4150;
            // EBX = 0 ends the list with the first answer, so E820 appears once in the log and one
            // range is counted.
            out.ebx = 0;
            out.eflags &= ~eflags_carry;
        }
    };
    disks.drives = {{0x80, {.signature = 0x5EED'0080}}};
    m.services.push_back(&disks);
    video.emplace();
}

void header_in_place(const boot_protocol_header& h) {
    // Segment 0x1000 plus 0x1F1, the header's place in the boot sector; `setup_main()` takes its
    // copy into `setup_block` from there.
    std::memcpy(fake::state().memory.data() + 0x1'0000 + 0x1F1, &h, sizeof h);
}

TEST(RealModeSetup, MainSequenceRunsEveryStepInOrder) {
    fake::reset();
    std::vector<u32> services;
    bootable_machine(services);
    boot_protocol_header h{};
    h.protected_mode_entry = 0x10'0000;
    h.load_control_flags = heap_offset_valid;
    h.heap_boundary_offset = 0x5C00;
    header_in_place(h);
    // 0x7000 - 0x400 = 0x6C00 lies above 0x5C00 + 0x200 = 0x5E00, so the header's boundary and not
    // the stack decides the heap limit checked below.
    fake::state().esp = 0x7000;
    try {
        setup_main();
        FAIL() << "setup_main returned";
    } catch (const fake::jumped& j) {
        EXPECT_EQ(j.entry, 0x10'0000u);
    }
    // Disk calls are missing here because they do not reach the logging handler; the fake's own
    // call record, used further down, covers them.
    const std::vector<u32> expected = {0x15'EC00, 0x15'E820, 0x15'E801, 0x15'8800,
                                       0x16'0200, 0x16'0305, 0x15'E980, 0x15'2401};
    EXPECT_EQ(services, expected);
    // No command line at all: the note is printed, and the EDD probe is
    // quiet (the setup reads a missing command line as "quiet").
    EXPECT_EQ(fake::state().screen, "early console in setup code\r\n");
    // The disk and video steps ran against the BIOS, between the SpeedStep
    // query and the A20 gate: the run of calls of each step, in order.
    std::string steps;
    for (const fake::bios_call_record& r : fake::state().bios_calls) {
        char step = 0;
        if (r.vector == 0x15 && low_word(r.in.eax) == 0xE980) step = 'S';
        if (r.vector == 0x13) step = 'D';
        // AH = 0Eh prints a character, which other steps do as well, so it is not a sign of the
        // video step.
        if (r.vector == 0x10 && high_byte(r.in.eax) != 0x0E) step = 'V';
        if (r.vector == 0x15 && low_word(r.in.eax) == 0x2401) step = 'A';
        // Neighbouring calls of one step collapse into one letter. A step that ran again later
        // would add a second letter and break "SDVA".
        if (step != 0 && (steps.empty() || steps.back() != step)) steps += step;
    }
    EXPECT_EQ(steps, "SDVA");
    ASSERT_EQ(setup_block.edd_record_count, 1);
    EXPECT_EQ(setup_block.edd_records[0].drive_number, 0x80);
    EXPECT_EQ(setup_block.mbr_signature_count, 1);
    EXPECT_EQ(setup_block.mbr_signatures[0], 0x5EED'0080u);
    EXPECT_EQ(setup_block.display_info.video_mode, 3);
    EXPECT_EQ(setup_block.display_info.screen_columns, 80);
    EXPECT_EQ(setup_block.display_info.screen_rows, 25);
    EXPECT_EQ(setup_block.boot_protocol_header.heap_boundary_offset, 0x5C00);
    EXPECT_EQ(heap_limit, 0x5E00u);
    EXPECT_EQ(setup_block.e820_count, 1);
    EXPECT_FALSE(fake::state().interrupts_enabled);
}

TEST(RealModeSetup, AncientLoaderAndQuietCommandLine) {
    fake::reset();
    std::vector<u32> services;
    bootable_machine(services);
    boot_protocol_header h{};
    h.command_line_low = 0x2'0000;
    header_in_place(h);
    fake::poke(0x2'0000, std::string("quiet") + '\0');
    // The header has no heap flag, which brings the warning and a heap that ends where it starts,
    // at `setup_end`.
    EXPECT_THROW(setup_main(), fake::jumped);
    EXPECT_EQ(fake::state().screen, "WARNING: Ancient bootloader, some functionality may be limited!\r\n");
    EXPECT_EQ(heap_limit, setup_end);
}

TEST(RealModeSetup, UnfitProcessorHalts) {
    fake::reset();
    std::vector<u32> services;
    bootable_machine(services);
    fake::state().cpuid[0x8000'0001] = {};
    boot_protocol_header h{};
    h.command_line_low = 0x2'0000;
    h.load_control_flags = heap_offset_valid;
    header_in_place(h);
    // A command line that holds no option keeps the early console note away, and the heap flag
    // does the same for the old-loader warning, so the two processor lines are the whole screen.
    fake::poke(0x2'0000, std::string("x") + '\0');
    EXPECT_THROW(setup_main(), fake::halted);
    EXPECT_EQ(fake::state().screen,
              "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\r\n"
              "Unable to boot - please use a kernel appropriate for your CPU.\r\n");
    EXPECT_TRUE(services.empty()) << "no BIOS query before the processor check";
}

TEST(RealModeSetup, HookReplacesInterruptShutOff) {
    fake::reset();
    std::vector<u32> services;
    bootable_machine(services);
    setup_block.boot_protocol_header.real_mode_hook = 0x1234'0010;
    fake::state().a20_open = true;
    EXPECT_THROW(protected_mode_enter(), fake::jumped);
    EXPECT_EQ(fake::state().hook_calls, std::vector<u32>{0x1234'0010});
    EXPECT_TRUE(fake::state().interrupts_enabled);
    // Port 0x70 masks the NMI; with a hook present that write and the disabling of interrupts are
    // both left to the hook.
    EXPECT_TRUE(fake::port_writes(0x70).empty());
    EXPECT_EQ(fake::port_writes(0xA1), std::vector<u8>{0xFF});
    EXPECT_EQ(fake::port_writes(0x21), std::vector<u8>{0xFB});
}

int reads_of(u16 port) {
    const auto& p = fake::state().ports;
    return static_cast<int>(std::count_if(p.begin(), p.end(), [port](const fake::port_access& a) {
        return !a.write && a.port == port;
    }));
}

// A gate that never opens: every method in each of the 255 passes, then the
// message and the halt with interrupts still off.
TEST(RealModeA20, GateThatNeverOpensStopsTheBoot) {
    fake::reset();
    std::vector<u32> services;
    bootable_machine(services);
    // No 8042 controller, and no record of the millions of delays.
    port_io_table.read_byte = [](u16) -> u8 { return 0xFF; };
    // Dropped writes also keep port 0x92 from opening the gate through the handler of
    // `bootable_machine()`.
    port_io_table.write_byte = [](u8, u16) {};
    EXPECT_THROW(protected_mode_enter(), fake::halted);
    EXPECT_EQ(fake::state().screen, "A20 gate not responding, unable to boot...\r\n");
    EXPECT_EQ(std::count(services.begin(), services.end(), 0x15'2401u), 255);
    EXPECT_FALSE(fake::state().interrupts_enabled);
}

TEST(RealModeA20, AlreadyOpenCostsOneQuickTest) {
    fake::reset();
    fake::state().a20_open = true;
    // Address 0x200 is entry 0x80 of the real-mode interrupt vector table, so its bytes must be
    // unchanged after the gate test.
    fake::poke(0x200, std::string("\x11\x22\x33\x44", 4));
    EXPECT_EQ(a20_gate_open(), 0);
    EXPECT_TRUE(fake::state().bios_calls.empty());
    EXPECT_EQ(fake::port_writes(0x80).size(), 1u) << "one try";
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&fake::state().memory[0x200]), 4), "\x11\x22\x33\x44");
}

TEST(RealModeA20, WithoutControllerOnlyTheFastMethodFollows) {
    fake::reset();
    std::vector<u32> services;
    bootable_machine(services);  // port reads answer 0xFF: no 8042 controller
    EXPECT_EQ(kbc_drain(), -1);
    EXPECT_EQ(reads_of(0x64), 32);
    // Forgets the port traffic of the drain above, so the checks below see that of
    // `a20_gate_open()` alone.
    fake::state().ports.clear();
    EXPECT_EQ(a20_gate_open(), 0);
    EXPECT_EQ(services, std::vector<u32>{0x15'2401});
    EXPECT_TRUE(fake::port_writes(0x64).empty());
    // The port reads 0xFF; setting bit 1 and clearing bit 0 gives 0xFE.
    EXPECT_EQ(fake::port_writes(0x92), std::vector<u8>{0xFE}) << "bit 0 would reset the processor";
}

TEST(RealModeA20, ControllerIsTriedBeforeTheFastPort) {
    fake::reset();
    std::vector<u32> services;
    bootable_machine(services);
    // A status of 0 on port 0x64 means both controller buffers are empty, so the controller counts
    // as present and ready.
    fake::state().port_read = [](u16 port) -> u8 { return port == 0x92 ? 0x01 : 0x00; };
    EXPECT_EQ(a20_gate_open(), 0);
    // Just port 0x92 opens this gate. Had it been used first, the gate would have opened and no
    // controller command would be recorded.
    EXPECT_EQ(fake::port_writes(0x64), (std::vector<u8>{0xD1, 0xFF}));
    EXPECT_EQ(fake::port_writes(0x60), std::vector<u8>{0xDF});
    EXPECT_EQ(fake::port_writes(0x92), std::vector<u8>{0x02});
}

}  // namespace
