// The setup's formatting engine, its serial console set-up and its output.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "realmode/console.hpp"
#include "tests/fakes/fake_machine.hpp"

namespace {

std::string format(const char* f, u32 a = 0, u32 b = 0, u32 c = 0) {
    char out[256];
    const int n = format_to_buffer(out, f, a, b, c);
    EXPECT_EQ(n, static_cast<int>(std::string(out).size())) << f;
    return out;
}

struct FormatCase {
    const char* format;
    u32 a, b, c;
    const char* expected;
};

TEST(RealModeFormat, Conversions) {
    const FormatCase cases[] = {
        {"%5d,%-5d,%05d", 42, 42, 42, "   42,42   ,00042"},
        {"%#x %#o %+d", 255, 8, 7, "0xff 010 +7"},
        {"% d|% d", 7, static_cast<u32>(-7), 0, " 7|-7"},
        {"%x %X %u", 0xFFFF'FFFF, 0xABCDEF, 4000000000u, "ffffffff ABCDEF 4000000000"},
        {"%hd %hu", 0x18000, 0x18000, 0, "-32768 32768"},
        {"%-4c|%3c", 'x', 'y', 0, "x   |  y"},
        {"%.3d|%*d|", 5, 4, 9, "005|   9|"},
        {"%q|%%", 0, 0, 0, "%q|%"},
        {"i%d86", 6, 0, 0, "i686"},
        {"%#08x", 0xBEEF, 0, 0, "0x00beef"},
        {"end %", 0, 0, 0, "end %"},
        {"end %-5", 0, 0, 0, "end %"},
    };
    for (const FormatCase& c : cases) EXPECT_EQ(format(c.format, c.a, c.b, c.c), c.expected) << c.format;
}

TEST(RealModeFormat, StringsAndCount) {
    char out[64];
    format_to_buffer(out, "%.2s|%6s|%-6s|", "abcdef", "ab", "cd");
    EXPECT_STREQ(out, "ab|    ab|cd    |");
    int count = -1;
    format_to_buffer(out, "abc%nde", &count);
    EXPECT_EQ(count, 3);
    EXPECT_STREQ(out, "abcde");
    const auto address = reinterpret_cast<void*>(static_cast<uptr>(0x1234));
    format_to_buffer(out, "%p|%8p", address, address);
    EXPECT_STREQ(out, "00001234|    1234");
}

// Printing goes to the console as it is formatted, so a text longer than
// any buffer the setup's stack could hold comes out whole.
TEST(RealModeFormat, PrintsStraightToTheConsole) {
    fake::reset();
    EXPECT_EQ(print_formatted("%s=%d\n", "a", 5), 4);
    EXPECT_EQ(fake::state().screen, "a=5\r\n");
    fake::reset();
    EXPECT_EQ(print_formatted("%1500d|", 7), 1501);
    EXPECT_EQ(fake::state().screen, std::string(1499, ' ') + "7|");
}

struct SerialCase {
    const char* line;
    u16 port;
    int divisor;  // -1: the divisor latch is not written
};

std::vector<u8> written_divisor(u16 port) {
    // The latch bytes are the writes to +0 and +1 while line control has bit 7.
    std::vector<u8> latch;
    bool open = false;
    for (const fake::port_access& a : fake::state().ports) {
        if (!a.write) continue;
        if (a.port == port + 3) open = (a.value & 0x80) != 0;
        else if (open && (a.port == port || a.port == port + 1)) latch.push_back(static_cast<u8>(a.value));
    }
    return latch;
}

TEST(RealModeSerial, ConsoleFromCommandLine) {
    const SerialCase cases[] = {
        {"earlyprintk=serial", 0x3F8, 12},
        {"earlyprintk=serial,ttyS1,115200", 0x2F8, 1},
        {"earlyprintk=ttyS0,38400", 0x3F8, 3},
        {"earlyprintk=serial,0x2e8,57600", 0x2E8, 2},
        {"earlyprintk=serial,ttyS2", 0x3F8, 12},
        {"earlyprintk=serial,ttyS10,9600", 0x2F8, 12},
        {"earlyprintk=serial,230400", 0x3F8, 0},
        {"earlyprintk=vga console=uart8250,io,0x3f8,115200n8", 0x3F8, 1},
        {"console=uart,io,0x2f8,57600", 0x2F8, 2},
        {"console=ttyS0,115200", 0, -1},
        {"console=uart,io,0", 0, -1},
        {"", 0, -1},
    };
    for (const SerialCase& c : cases) {
        fake::reset();
        fake::poke(0x20000, std::string(c.line) + '\0');
        setup_block.boot_protocol_header.command_line_low = 0x20000;
        serial_console_from_cmdline();
        EXPECT_EQ(serial_port_base, c.port) << c.line;
        if (c.divisor >= 0) {
            EXPECT_EQ(written_divisor(c.port), (std::vector<u8>{static_cast<u8>(c.divisor), 0})) << c.line;
        } else {
            EXPECT_TRUE(fake::state().ports.empty()) << c.line;
        }
    }
}

// The value buffer keeps the bytes of an earlier, longer value behind the
// NUL of a shorter one; stepping over the NUL after "ttyS" would read the
// stale ",115200" as the rate.
TEST(RealModeSerial, NeverReadsPastTheValue) {
    fake::reset();
    fake::poke(0x20000, std::string("earlyprintk=serial,ttyS0,115200") + '\0');
    fake::poke(0x30000, std::string("earlyprintk=serial,ttyS") + '\0');
    // Nothing but stores between the two runs, so that the second finds the
    // first one's bytes on the stack.
    setup_block.boot_protocol_header.command_line_low = 0x20000;
    serial_console_from_cmdline();
    serial_port_base = 0;
    setup_block.boot_protocol_header.command_line_low = 0x30000;
    const usize first_run = fake::state().ports.size();
    serial_console_from_cmdline();
    fake::state().ports.erase(fake::state().ports.begin(), fake::state().ports.begin() + first_run);
    EXPECT_EQ(written_divisor(0x3F8), (std::vector<u8>{12, 0}));
}

TEST(RealModeSerial, KeepsTheRateTheUartRunsAt) {
    struct Case {
        u8 low, high;
        u8 divisor;
    };
    // A divisor of 0 read back gets the default 9600 instead of a division by zero.
    for (const Case c : {Case{6, 0, 6}, Case{0, 0, 12}}) {
        fake::reset();
        fake::poke(0x20000, std::string("console=uart,io,0x2f8") + '\0');
        setup_block.boot_protocol_header.command_line_low = 0x20000;
        fake::state().port_read = [&](u16 port) -> u8 {
            return port == 0x2F8 ? c.low : port == 0x2F9 ? c.high : port == 0x2FD ? 0x20 : 0;
        };
        serial_console_from_cmdline();
        EXPECT_EQ(serial_port_base, 0x2F8u);
        EXPECT_EQ(written_divisor(0x2F8), (std::vector<u8>{c.divisor, 0}));
    }
}

TEST(RealModeSerial, CommandLineAboveOneMegabyteIsNotRead) {
    fake::reset();
    setup_block.boot_protocol_header.command_line_low = 0x10'0000;
    serial_console_from_cmdline();
    EXPECT_EQ(serial_port_base, 0u);
    EXPECT_TRUE(fake::state().fs_loads.empty());
}

TEST(RealModeConsole, LineFeedReachesScreenAndSerialAsCrLf) {
    fake::reset();
    fake::state().port_read = [](u16 port) -> u8 { return port == 0x3FD ? 0x20 : 0; };
    serial_port_setup(0x3F8, 115200);
    fake::state().ports.clear();
    console_put_string("a\nb");
    EXPECT_EQ(fake::state().screen, "a\r\nb");
    EXPECT_EQ(fake::port_writes(0x3F8), (std::vector<u8>{'a', '\r', '\n', 'b'}));
    for (const fake::bios_call_record& r : fake::state().bios_calls) {
        EXPECT_EQ(r.vector, 0x10);
        EXPECT_EQ(r.in.ebx, 0x0007u);
        EXPECT_EQ(r.in.ecx, 1u);
    }
}

// A keyboard service that leaves the flags as it found them (the frame's
// zero flag clear) seems to hold a key for ever.
TEST(RealModeKeyboard, FlushEndsOnAKeyboardThatNeverEmpties) {
    fake::reset();
    key_flush();
    int reads = 0;
    for (const fake::bios_call_record& r : fake::state().bios_calls) reads += r.vector == 0x16 && r.in.eax == 0;
    EXPECT_EQ(reads, 0x100);
}

TEST(RealModeKeyboard, TimeoutCountsThirtyChangesOfTheSeconds) {
    fake::reset();
    u8 seconds = 0;
    int clock_reads = 0;
    fake::state().bios = [&](u8 vector, const bios_register_frame& in, bios_register_frame& out) {
        if (vector == 0x16 && high_byte(in.eax) == 0x01) out.eflags |= eflags_zero;  // no key
        if (vector == 0x1A) {
            ++clock_reads;
            out.edx = with_high_byte(out.edx, seconds++);
        }
    };
    EXPECT_EQ(key_read_with_timeout(), 0);
    EXPECT_EQ(clock_reads, 31);

    fake::reset();
    fake::state().bios = [](u8 vector, const bios_register_frame& in, bios_register_frame& out) {
        if (vector == 0x16 && high_byte(in.eax) == 0x00) out.eax = 0x1C0D;  // Enter
        if (vector == 0x16 && high_byte(in.eax) == 0x01) out.eflags &= ~eflags_zero;
    };
    EXPECT_EQ(key_read_with_timeout(), 0x0D);
}

}  // namespace
