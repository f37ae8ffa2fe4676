/*
 * Checks the serial console against fake UARTs: the register sequence of the set-up, the bounded
 * wait before a byte is sent, and the port and rate chosen from the command line. A successful
 * set-up leaves its port in serial_port_base, which serial_put_byte then uses. The fixture starts
 * with that base at 0, so a test that only sends must set it first.
 */
#include <string>
#include <vector>

#include "extract/port_io.hpp"
#include "extract/serial.hpp"
#include "tests/extract/runtime_fixture.hpp"

namespace {

using fake::port_access;
using fake::port_op;

class serial : public runtime_fixture {
protected:
    void SetUp() override {
        runtime_fixture::SetUp();
        for (u16 base : {0x3F8, 0x2F8, 0x2E8}) fake::fake_ports.attach_uart(base);
    }
    fake::fake_uart& uart(u16 base) { return fake::fake_ports.uarts[base]; }
};

// 9600 baud needs divisor 115200 / 9600 = 12. Line control is 0x83 around the two latch writes
// because bit 7 turns the registers at offsets 0 and 1 into the divisor latch. Without it the 12
// would go out as a character, which the check on sent would show.
TEST_F(serial, setup_register_sequence) {
    serial_port_setup(0x2F8, 9600);
    const std::vector<port_access> expected = {
        {port_op::write_byte, 0x2FB, 0x03}, {port_op::write_byte, 0x2F9, 0x00},
        {port_op::write_byte, 0x2FA, 0x00}, {port_op::write_byte, 0x2FC, 0x03},
        {port_op::read_byte, 0x2FB, 0x03},  {port_op::write_byte, 0x2FB, 0x83},
        {port_op::write_byte, 0x2F8, 12},   {port_op::write_byte, 0x2F9, 0},
        {port_op::write_byte, 0x2FB, 0x03},
    };
    EXPECT_EQ(fake::fake_ports.log, expected);
    EXPECT_EQ(serial_port_base, 0x2F8u);
    EXPECT_EQ(uart(0x2F8).sent, "");
}

TEST_F(serial, put_byte_waits_a_bounded_time) {
    serial_port_base = 0x3F8;
    serial_put_byte('A');
    EXPECT_EQ(uart(0x3F8).status_reads, 1);
    EXPECT_EQ(fake::fake_cpu.count(fake::cpu_op::pause), 0);

    uart(0x3F8).transmitter_ready = false;
    serial_put_byte('B');
    // The first call read the status once. The second gives up after 0xFFFF reads, and one pause
    // fewer than reads means none follows the last.
    EXPECT_EQ(uart(0x3F8).status_reads, 1 + 0xFFFF);
    EXPECT_EQ(fake::fake_cpu.count(fake::cpu_op::pause), 0xFFFE);
    EXPECT_EQ(uart(0x3F8).sent, "AB") << "written blindly after the wait";
}

// A port from earlyprintk wins over console, and a later earlyprintk replaces an earlier one. A
// missing, zero or unreadable rate means divisor 12, that is 9600 baud. Only console=uart without
// a rate keeps the divisor found in the UART, so 6 stays 6. Ports may be hex or decimal: 760 is
// 0x2F8.
TEST_F(serial, options_choose_port_and_rate) {
    struct Case {
        const char* line;
        u16 preset_divisor;  // found in the UART at 0x2F8 before set-up
        u32 port;            // 0: no serial console
        u16 divisor;
    } cases[] = {
        {"earlyprintk=serial", 0, 0x3F8, 12},
        {"earlyprintk=serial,ttyS1,115200", 0, 0x2F8, 1},
        {"earlyprintk=ttyS0,38400", 0, 0x3F8, 3},
        {"earlyprintk=serial,0x2e8,57600", 0, 0x2E8, 2},
        {"earlyprintk=serial,ttyS2", 0, 0x3F8, 12},
        {"earlyprintk=serial,ttyS10,9600", 0, 0x2F8, 12},
        {"earlyprintk=,ttyS1,19200", 0, 0x2F8, 6},
        {"earlyprintk=serial,0x,4800", 0, 0x3F8, 12},
        {"earlyprintk=serial,0x0,4800", 0, 0x3F8, 12},
        {"earlyprintk=serial,ttyS0,230400", 0, 0x3F8, 0},
        {"earlyprintk=serial,ttyS0,0", 0, 0x3F8, 12},
        {"earlyprintk=ttyS", 0, 0x3F8, 12},
        {"earlyprintk=serial,ttyS", 0, 0x3F8, 12},
        {"earlyprintk=serial,ttyS1", 0, 0x2F8, 12},
        {"earlyprintk=vga", 0, 0, 0},
        {"earlyprintk=vga console=uart8250,io,0x3f8,115200n8", 0, 0x3F8, 1},
        {"console=uart8250,io,0x3f8,abc", 0, 0x3F8, 12},
        {"console=uart,io,0x2f8", 6, 0x2F8, 6},
        {"console=uart,io,0x2f8", 0, 0x2F8, 12},  // an unprogrammed latch is not divided by
        {"console=uart,io,760,38400", 0, 0x2F8, 3},
        {"console=ttyS0,115200", 0, 0, 0},
        {"console=uart,io,0", 0, 0, 0},
        {"earlyprintk=serial,ttyS1 console=uart,io,0x2e8,9600", 0, 0x2F8, 12},
        {"earlyprintk=serial earlyprintk=", 0, 0, 0},
        {"", 0, 0, 0},
    };
    for (const Case& c : cases) {
        SetUp();
        // The preset has to follow SetUp, which resets the fakes and attaches the UARTs again.
        uart(0x2F8).divisor_low = static_cast<u8>(c.preset_divisor);
        uart(0x2F8).divisor_high = static_cast<u8>(c.preset_divisor >> 8);
        set_command_line(c.line);
        serial_console_from_cmdline();
        EXPECT_EQ(serial_port_base, c.port) << c.line;
        if (c.port != 0) {
            EXPECT_EQ(uart(static_cast<u16>(c.port)).divisor(), c.divisor) << c.line;
            // Bit 7 must be clear again, or later characters would land in the divisor latch.
            EXPECT_EQ(uart(static_cast<u16>(c.port)).line_control, 0x03) << c.line;
        } else {
            EXPECT_TRUE(fake::fake_ports.log.empty()) << c.line << ": no UART register is touched";
        }
    }
}

TEST_F(serial, no_command_line_sets_up_nothing) {
    set_command_line(nullptr);
    serial_console_from_cmdline();
    EXPECT_EQ(serial_port_base, 0u);
    EXPECT_TRUE(fake::fake_ports.log.empty());
}

// The value buffer keeps bytes of an earlier, longer value behind the NUL of
// a shorter one; a parser that steps over the NUL after "ttyS" would read
// the stale ",115200" as the rate.
TEST_F(serial, never_reads_past_the_value) {
    set_command_line("earlyprintk=serial,ttyS0,115200");
    serial_console_from_cmdline();
    // The first call left divisor 1, so the 12 expected below can only come from the second.
    serial_port_base = 0;
    set_command_line("earlyprintk=serial,ttyS");
    serial_console_from_cmdline();
    EXPECT_EQ(uart(0x3F8).divisor(), 12);
}

TEST_F(serial, default_routines_use_in_and_out) {
    // Puts the real routines into the table in place of the fixture's; the fake CPU logs the
    // instructions they execute.
    port_io_table = {port_read_byte, port_write_byte, port_write_word};
    uart(0x3F8).line_control = 0x1B;
    EXPECT_EQ(port_io_table.read_byte(0x3FB), 0x1B);
    // Both writers take the value first and the port second.
    port_io_table.write_byte(0x42, 0x3F8);
    port_io_table.write_word(0x0E0F, 0x3D4);
    using fake::cpu_op;
    ASSERT_EQ(fake::fake_cpu.log.size(), 3u);
    EXPECT_EQ(fake::fake_cpu.log[0].op, cpu_op::in);
    EXPECT_EQ(fake::fake_cpu.log[1].op, cpu_op::out);
    EXPECT_EQ(fake::fake_cpu.log[2].op, cpu_op::out);
    EXPECT_EQ(fake::fake_cpu.log[2].b, 0x0E0Fu);
    EXPECT_EQ(uart(0x3F8).sent, "B");
}

}  // namespace
