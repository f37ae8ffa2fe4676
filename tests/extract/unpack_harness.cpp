/*
 * Runs the unpacker on the host against a faked CPU and serial port and turns each ending into an
 * outcome. A test first sets the payload and the heap, then unpacks; the fakes and console state
 * are reset on every run, the heap only on request. A halt arrives as an exception, and its text
 * is recovered from the bytes sent to the port.
 */
#include "tests/extract/unpack_harness.hpp"

#include "extract/console.hpp"
#include "extract/heap.hpp"
#include "extract/serial.hpp"
#include "tests/fakes/fake_cpu.hpp"
#include "tests/fakes/fake_ports.hpp"

namespace harness {

namespace {

constexpr u16 com1 = 0x3F8;

// The callback takes only a message, so the list it appends to is passed through this global, set
// anew for each run.
std::vector<std::string> *reported_to;
void record_report(const char *message) { reported_to->push_back(message); }

// The halt's message as the serial line shows it: two line breaks, the
// text, two line breaks, " -- System halted". Anything else comes back
// whole, so that a test sees what was printed.
std::string halt_message(std::string line) {
    const std::string head = "\r\n\r\n", tail = "\r\n\r\n -- System halted";
    if (line.size() < head.size() + tail.size() || line.compare(0, head.size(), head) != 0 ||
        line.compare(line.size() - tail.size(), tail.size(), tail) != 0) {
        return "unexpected console output: " + line;
    }
    line = line.substr(head.size(), line.size() - head.size() - tail.size());
    std::string text;
    for (usize i = 0; i < line.size(); ++i) {
        // Drops the CR of each CRLF, so "kernel!\r\n" compares equal to "kernel!\n".
        if (line[i] == '\r' && i + 1 < line.size() && line[i + 1] == '\n') continue;
        text += line[i];
    }
    return text;
}

}  // namespace

void carry(std::span<const u8> payload, u32 unpacked_image_length, u64 relocatable_span) {
    // Passes on the pointer without copying the bytes, so the caller keeps the payload alive while
    // unpacking.
    host_payload = {payload.data(), static_cast<u32>(payload.size()), unpacked_image_length, relocatable_span};
}

void reset_heap() {
    heap_start = reinterpret_cast<u64>(decompressor_heap);
    heap_limit = heap_start + sizeof decompressor_heap;
    heap_cursor = 0;
    heap_live_count = 0;
}

outcome unpack(u8 *output, u64 virtual_base) {
    fake::fake_cpu.reset();
    fake::fake_ports.reset();
    fake::fake_ports.install();
    fake::fake_ports.attach_uart(com1);
    serial_port_base = com1;
    text_columns = 0;
    text_rows = 0;

    outcome o{};
    reported_to = &o.reported;
    try {
        o.result = unpack_kernel_image(output, virtual_base, record_report);
    } catch (const fake::cpu_halted &) {
        o.fatal = halt_message(fake::fake_ports.uarts[com1].sent);
    }
    return o;
}

}  // namespace harness
