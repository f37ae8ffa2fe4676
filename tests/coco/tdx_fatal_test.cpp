// The fatal end of a TDX guest whose module refuses its calls, with the
// image's own fatal_error: its message goes out through the same port
// routines that just failed.
#include <gtest/gtest.h>

#include <cstring>

#include "coco/tdx.hpp"
#include "extract/console.hpp"
#include "extract/port_io.hpp"
#include "extract/serial.hpp"
#include "image/boot_block.hpp"
#include "tests/fakes/fake_cpu.hpp"
#include "tests/fakes/fake_ports.hpp"
#include "tests/fakes/fake_tdx.hpp"

namespace {

constexpr arch::cpuid_result tdx_signature{0, 0x6574'6E49, 0x2020'2020, 0x5844'546C};

TEST(TdxFatal, AModuleThatRefusesEveryCallEndsTheBootAfterOneCall) {
    fake::fake_cpu.reset();
    fake::fake_tdx.reset();
    fake::fake_cpu.set_cpuid(0x21, 0, tdx_signature);
    std::string& serial = fake::capture_console();
    static boot_parameter_block block;
    std::memset(&block, 0, sizeof block);
    active_boot_block = reinterpret_cast<uptr>(&block);
    static u8 screen[80 * 25 * 2];
    std::memset(screen, 0, sizeof screen);
    text_columns = 80;
    text_rows = 25;
    text_memory = reinterpret_cast<uptr>(screen);
    crtc_index_port = 0x3D4;
    tdx_probe_boot();
    fake::fake_tdx.call_budget = 1000;
    fake::fake_tdx.answer = [](u64, tdx_call_record &) { return u64{0x8000'0000'0000'0000}; };

    EXPECT_THROW(console_put_string("x"), fake::cpu_halted);
    EXPECT_EQ(fake::fake_tdx.log.size(), 1u);
    EXPECT_EQ(serial, "");
    // Memory still works: the screen shows why the boot stopped.
    std::string shown;
    for (usize i = 0; i < sizeof screen; i += 2) shown += screen[i] ? static_cast<char>(screen[i]) : ' ';
    EXPECT_NE(shown.find("TDVMCALL failed. TDX module bug?"), std::string::npos);

    text_columns = text_rows = 0;
    text_memory = 0;
    crtc_index_port = 0;
    serial_port_base = 0;
    active_boot_block = 0;
}

}  // namespace
