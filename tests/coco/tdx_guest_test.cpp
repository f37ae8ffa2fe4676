// A TDX guest on the fake TDX module: its console output goes through the
// module's VMCALL to the hypervisor's ports, its memory is accepted through
// the module page by page, and every refusal ends the boot with the image's
// own fatal_error, whose message must still get out, instead of passing for
// success or calling the refusing module without end.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "coco/accept_memory.hpp"
#include "coco/tdx.hpp"
#include "extract/console.hpp"
#include "extract/port_io.hpp"
#include "extract/serial.hpp"
#include "image/boot_block.hpp"
#include "tests/fakes/fake_cpu.hpp"
#include "tests/fakes/fake_ports.hpp"
#include "tests/fakes/fake_tdx.hpp"

namespace {

using fake::fake_tdx;

constexpr const char* accept_failed = "\r\n\r\nTDX: Failed to accept memory\r\n\r\n -- System halted";

class TdxGuest : public ::testing::Test {
protected:
    void SetUp() override {
        fake::fake_cpu.reset();
        fake_tdx.reset();
        fake::fake_cpu.set_cpuid(0x21, 0, fake::tdx_guest_signature);
        fake::fake_ports.reset();
        fake::fake_ports.install();
        uart = &fake::fake_ports.attach_uart(0x3F8);
        cc_platform_probed = 0;
        tdx_guest_detected = 0;
        serial_port_base = 0;
        std::memset(&block, 0, sizeof block);
        active_boot_block = reinterpret_cast<uptr>(&block);
    }
    void TearDown() override {
        text_columns = text_rows = 0;
        text_memory = 0;
        crtc_index_port = 0;
        serial_port_base = 0;
        active_boot_block = 0;
    }

    // What the extraction driver does first: the default port routines,
    // the TDX probe, the serial console.
    void console_up() {
        port_io_table = {port_read_byte, port_write_byte, port_write_word};
        tdx_probe_boot();
        serial_port_setup(0x3F8, 115200);
    }

    usize vmcalls() const {
        usize n = 0;
        for (const auto& call : fake_tdx.log)
            if (call.leaf == 0 && call.in.r11 == 30) ++n;
        return n;
    }

    boot_parameter_block block;
    fake::fake_uart* uart = nullptr;
};

TEST_F(TdxGuest, PortIoAndMemoryAcceptanceGoThroughTheModule) {
    console_up();
    console_put_string("TDX guest\n");
    EXPECT_EQ(uart->sent, "TDX guest\r\n");
    EXPECT_EQ(uart->divisor(), 1);
    // Nothing reached a port but through the module.
    EXPECT_EQ(fake::fake_cpu.count(fake::cpu_op::in) + fake::fake_cpu.count(fake::cpu_op::out), 0);
    EXPECT_EQ(vmcalls(), fake_tdx.log.size());
    EXPECT_GT(vmcalls(), uart->sent.size());

    fake_tdx.log.clear();
    accept_memory_range(0x4000'0000, 0x8020'0000);
    EXPECT_EQ(fake_tdx.accepted,
              (std::vector<std::pair<u64, u64>>{{0x4000'0000, 0x8000'0000}, {0x8000'0000, 0x8020'0000}}));
    EXPECT_EQ(fake_tdx.log.size(), 2u);

    // Memory mapped with 2 MiB pages at most: the 1 GiB attempt is refused
    // as a size mismatch and every 2 MiB piece taken alone.
    fake_tdx.log.clear();
    fake_tdx.largest_page_level = 1;
    accept_memory_range(0xC000'0000, 0x1'0000'0000);
    EXPECT_EQ(fake_tdx.log.size(), 513u);
    EXPECT_TRUE(fake_tdx.is_accepted(0xC000'0000));
    EXPECT_TRUE(fake_tdx.is_accepted(0xFFFF'F000));
    EXPECT_FALSE(fake_tdx.is_accepted(0x1'0000'0000));
    EXPECT_EQ(uart->sent, "TDX guest\r\n");
}

TEST_F(TdxGuest, AcceptanceThatCannotBeDoneStopsTheBootWithItsMessage) {
    struct Case {
        const char* name;
        u64 start, end;
        bool accepted_before;
    };
    const Case cases[] = {
        {"less than a page at the end", 0x1000, 0x2800, false},
        {"start inside a page", 0x1800, 0x3000, false},
        {"memory accepted already", 0x20'0000, 0x40'0000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        console_up();
        if (c.accepted_before) accept_memory_range(c.start, c.end);
        EXPECT_THROW(accept_memory_range(c.start, c.end), fake::cpu_halted);
        EXPECT_EQ(uart->sent, accept_failed);
    }
}

TEST_F(TdxGuest, AHostThatRefusesPortIoLosesTheOutputButNotTheBoot) {
    console_up();
    fake_tdx.io_status = 1;
    fake_tdx.log.clear();
    console_put_string("lost\n");
    EXPECT_EQ(uart->sent, "");
    // Reads come back as a floating bus, so no wait for the transmitter is
    // drawn out: one status read and one write per byte.
    EXPECT_EQ(fake_tdx.log.size(), 2u * 6);
}

// The message of a failed module call goes out through the port routines,
// which would call the failing module again.
TEST_F(TdxGuest, AModuleThatRefusesEveryCallEndsTheBootAfterOneCall) {
    static u8 screen[80 * 25 * 2];
    std::memset(screen, 0, sizeof screen);
    text_columns = 80;
    text_rows = 25;
    text_memory = reinterpret_cast<uptr>(screen);
    crtc_index_port = 0x3D4;
    console_up();
    const std::string before = uart->sent;
    fake_tdx.call_budget = fake_tdx.log.size() + 1000;
    const usize calls_before = fake_tdx.log.size();
    fake_tdx.answer = [](u64, tdx_call_record &) { return u64{0x8000'0000'0000'0000}; };

    EXPECT_THROW(console_put_string("x"), fake::cpu_halted);
    EXPECT_EQ(fake_tdx.log.size(), calls_before + 1);
    EXPECT_EQ(uart->sent, before);
    // Memory still works: the screen shows why the boot stopped.
    std::string shown;
    for (usize i = 0; i < sizeof screen; i += 2) shown += screen[i] ? static_cast<char>(screen[i]) : ' ';
    EXPECT_NE(shown.find("TDVMCALL failed. TDX module bug?"), std::string::npos);
}

}  // namespace
