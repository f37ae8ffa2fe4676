/*
 * Gives the TDX tests a platform reset to a known state and builds, byte for byte, the serial text
 * that a warning or a halt should print.
 */
#include "tests/coco/tdx_test_support.hpp"

#include "coco/accept_memory.hpp"
#include "tests/fakes/fake_cpu.hpp"
#include "tests/fakes/fake_ports.hpp"
#include "tests/fakes/fake_tdx.hpp"

namespace tdx_test {

namespace {
// The serial line ends every line with a carriage return.
std::string serial_lines(const std::string &text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}
}  // namespace

std::string &fresh_platform(bool tdx_guest) {
    fake::fake_cpu.reset();
    fake::fake_tdx.reset();
    // Cleared together with the fakes, so that no answer from an earlier test carries over.
    cc_platform_probed = 0;
    tdx_guest_detected = 0;
    if (tdx_guest) fake::fake_cpu.set_cpuid(0x21, 0, fake::tdx_guest_signature);
    return fake::capture_console();
}

std::string warning_text(const std::string &message) { return serial_lines("\n\n" + message + "\n\n"); }

// The suffix has no newline, so it needs no carriage return.
std::string halt_text(const std::string &message) { return warning_text(message) + " -- System halted"; }

}  // namespace tdx_test
