#pragma once
// A BIOS-booted machine for the extraction driver's tests: the real steps
// run, the loader's block names one usable range whose first 2 MiB slot is
// the only one the kernel proper fits, and that slot is host memory, so the
// real unpacker places the small kernel there. Firmware tables lie in fake
// physical memory, the console is the fake serial port.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "extract/console.hpp"
#include "extract/cpu_flags.hpp"
#include "extract/extraction.hpp"
#include "extract/heap.hpp"
#include "extract/port_io.hpp"
#include "extract/serial.hpp"
#include "extract/unpack.hpp"
#include "image/image_layout.hpp"
#include "coco/sev_status.hpp"
#include "payload_constants.hpp"
#include "startup/interrupts.hpp"
#include "tests/extract/kernel_fixture.hpp"
#include "tests/fakes/backed_memory.hpp"
#include "tests/fakes/fake_cpu.hpp"
#include "tests/fakes/fake_physical_memory.hpp"
#include "tests/fakes/fake_ports.hpp"
#include "tests/startup/choice_state.hpp"

namespace extraction_machine {

using kernel = fixture::small_kernel;

// Where the image runs (the output address it hands the driver), the slot
// the kernel proper goes to, and below it room for more slots.
constexpr u64 A = 0x2000'0000;
constexpr u64 slot = 0x3200'0000;
constexpr u64 more_slots = 0x3000'0000;
constexpr u64 needed = kernel_output_buffer_size;
// One slot and not two: a kernel needing a page less would fit twice.
constexpr u64 one_slot_bytes = align_up(needed + kaslr_slot_alignment - page_size, page_size);
constexpr u8 poison = 0xEE;

// The slot's memory, poisoned before each run so that what the unpacker
// wrote shows. Everything from the output address up is host memory too, so
// that a driver that unpacks to the wrong place fails the test instead of
// the test program.
inline u8* slot_memory() {
    static const fake::backed_memory memory(A, slot + one_slot_bytes - A);
    return memory.bytes() + (slot - A);
}

// The state a boot starts with, and a fresh console: everything the driver
// and its steps keep between calls.
inline std::string& fresh_boot() {
    fake::fake_cpu.reset();
    std::string& console = fake::capture_console();
    port_io_table = {};
    cpu_feature_state = {};
    sev_status_copy = 0;
    early_nmi_count = 0;
    reset_choice_state();
    // The driver sets the heap up itself.
    heap_start = heap_limit = heap_cursor = 0;
    text_columns = text_rows = 0;
    host_payload = kernel::get().carried(false);
    std::memset(slot_memory(), poison, one_slot_bytes);
    return console;
}

inline bool slot_untouched() {
    const u8* bytes = slot_memory();
    for (u64 i = 0; i < one_slot_bytes; ++i)
        if (bytes[i] != poison) return false;
    return true;
}

class bios_machine : public ::testing::Test {
protected:
    void SetUp() override {
        console_ = &fresh_boot();
        std::memset(&block, 0, sizeof block);
        usable(slot, one_slot_bytes);
    }
    void TearDown() override {
        serial_port_base = 0;
        text_columns = text_rows = 0;
    }

    void usable(u64 start, u64 bytes) {
        block.e820_count = 1;
        block.e820_ranges[0] = {start, bytes, static_cast<u32>(e820_kind::usable)};
    }
    void set_command_line(const char* text) {
        cmdline = text ? text : "";
        set_command_line_address(block, text ? reinterpret_cast<uptr>(cmdline.c_str()) : 0);
    }
    std::string& out() { return *console_; }

    // The BIOS area and the extended BIOS data area read as zeros where
    // nothing was put.
    fake_physical_memory memory;
    boot_parameter_block block;
    std::string cmdline;

private:
    std::string* console_ = nullptr;
};

}  // namespace extraction_machine
