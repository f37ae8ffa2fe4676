#pragma once
// Puts every runtime global back to its power-on state and wires the fakes in.
#include <gtest/gtest.h>

#include <cstring>

#include "extract/console.hpp"
#include "extract/cpu_flags.hpp"
#include "extract/heap.hpp"
#include "extract/serial.hpp"
#include "image/boot_block.hpp"
#include "tests/fakes/fake_cpu.hpp"
#include "tests/fakes/fake_ports.hpp"

class runtime_fixture : public ::testing::Test {
protected:
    void SetUp() override {
        fake::fake_cpu.reset();
        fake::fake_ports.reset();
        fake::fake_ports.install();
        serial_port_base = 0;
        text_columns = 0;
        text_rows = 0;
        text_memory = 0;
        crtc_index_port = 0;
        cpu_feature_state = {};
        heap_start = heap_limit = heap_cursor = 0;
        heap_live_count = 0;
        std::memset(&block, 0, sizeof block);
        active_boot_block = reinterpret_cast<uptr>(&block);
    }

    void set_command_line(const char* text) {
        set_command_line_address(block, text ? reinterpret_cast<uptr>(text) : 0);
    }

    boot_parameter_block block;
};

// The same with a UART on COM1, where the console writes.
class serial_runtime_fixture : public runtime_fixture {
protected:
    void SetUp() override {
        runtime_fixture::SetUp();
        serial = &fake::fake_ports.attach_uart(0x3F8);
        serial_port_base = 0x3F8;
    }
    fake::fake_uart* serial;
};
