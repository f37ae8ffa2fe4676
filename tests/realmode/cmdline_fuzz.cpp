// The setup reads the loader's command line in place: any bytes, up to the
// end of the window, must leave the scanners and the serial set-up inside it.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "realmode/cmdline.hpp"
#include "realmode/console.hpp"
#include "tests/fakes/fake_machine.hpp"

namespace {
// An odd paragraph offset, so the window's end is not the segment's.
constexpr u32 line_at = 0x2345;
constexpr u32 window = 0x10000 - (line_at & 0xF);
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fake::machine_state& m = fake::reset();
    std::memset(m.memory.data() + line_at, 0, window);
    std::memcpy(m.memory.data() + line_at, data, size < window ? size : window);
    m.ports.clear();
    m.fs_loads.clear();
    serial_port_base = 0;
    setup_block.boot_protocol_header.command_line_low = line_at;

    char small[3];
    (void)cmdline_get_value(line_at, "earlyprintk", small, sizeof small);
    (void)cmdline_has_flag(line_at, "debug");
    serial_console_from_cmdline();
    return 0;
}
