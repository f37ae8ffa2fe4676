// The extraction driver's sequence, against stand-ins for every step it
// calls: what each step is handed, in which order, and what the block and
// the console show afterwards.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "coco/accept_memory.hpp"
#include "coco/sev_status.hpp"
#include "coco/tdx.hpp"
#include "efi/unaccepted_table.hpp"
#include "extract/console.hpp"
#include "extract/extraction.hpp"
#include "extract/heap.hpp"
#include "extract/messages.hpp"
#include "extract/port_io.hpp"
#include "extract/serial.hpp"
#include "extract/unpack.hpp"
#include "payload_constants.hpp"
#include "startup/acpi.hpp"
#include "startup/kaslr.hpp"
#include "tests/fakes/fake_cpu.hpp"
#include "tests/fakes/fake_ports.hpp"

// ---- Stand-ins for the steps ------------------------------------------------

namespace {

struct observed {
    std::vector<std::string> calls;
    // What the steps saw when they ran.
    bool default_ports_at_tdx_probe = false;
    u64 heap_start_at_pick = 0;
    u64 heap_limit_at_pick = 0;
    u64 pick_input = 0;
    u64 pick_input_length = 0;
    u64 pick_output_in = 0;
    u64 pick_needed = 0;
    u64 pick_virtual_in = 0;
    u64 accepted_start = 0;
    u64 accepted_size = 0;
    u64 unpack_output = 0;
    u64 unpack_virtual = 0;
    bool unpack_reporter_is_fatal = false;
    usize console_at_teardown = 0;

    // What the steps answer.
    u64 rsdp = 0;
    u64 chosen_output = 0;  // 0 = leave as is
    u64 chosen_virtual = 0;
    bool unaccepted_table = false;
    bool tdx_guest = false;
    u64 entry_offset = 0x1234;
};

observed seen;
std::string* console_text = nullptr;

u8 fake_tdx_read_byte(u16) { return 0; }

}  // namespace

host_kernel_payload host_payload;
u64 sev_status_copy;
u32 early_nmi_count;

void tdx_probe_boot() {
    seen.calls.push_back("tdx_probe_boot");
    seen.default_ports_at_tdx_probe = port_io_table.read_byte == port_read_byte &&
                                      port_io_table.write_byte == port_write_byte &&
                                      port_io_table.write_word == port_write_word;
    if (seen.tdx_guest) port_io_table.read_byte = fake_tdx_read_byte;
}

u64 find_acpi_rsdp() {
    seen.calls.push_back("find_acpi_rsdp");
    return seen.rsdp;
}

void kaslr_pick_load_addresses(u64 input, u64 input_length, u64* output, u64 needed_size, u64* virtual_base) {
    seen.calls.push_back("kaslr_pick_load_addresses");
    seen.heap_start_at_pick = heap_start;
    seen.heap_limit_at_pick = heap_limit;
    seen.pick_input = input;
    seen.pick_input_length = input_length;
    seen.pick_output_in = *output;
    seen.pick_needed = needed_size;
    seen.pick_virtual_in = *virtual_base;
    if (seen.chosen_output) *output = seen.chosen_output;
    if (seen.chosen_virtual) *virtual_base = seen.chosen_virtual;
}

bool unaccepted_table_find() {
    seen.calls.push_back("unaccepted_table_find");
    return seen.unaccepted_table;
}

void unaccepted_accept_range(u64 start, u64 size) {
    seen.calls.push_back("unaccepted_accept_range");
    seen.accepted_start = start;
    seen.accepted_size = size;
}

u64 unpack_kernel_image(u8* output, u64 virtual_base, error_reporter report) {
    seen.calls.push_back("unpack_kernel_image");
    seen.unpack_output = reinterpret_cast<uptr>(output);
    seen.unpack_virtual = virtual_base;
    seen.unpack_reporter_is_fatal = report == &fatal_error;
    return seen.entry_offset;
}

void teardown_boot_exceptions() {
    seen.calls.push_back("teardown_boot_exceptions");
    seen.console_at_teardown = console_text ? console_text->size() : 0;
}

namespace {

constexpr u64 A = 0x100'0000;
const u8 carried_payload[16] = {};

class extraction : public ::testing::Test {
protected:
    void SetUp() override {
        seen = {};
        fake::fake_cpu.reset();
        console_text = &fake::capture_console();
        port_io_table = {};
        sev_status_copy = 0;
        early_nmi_count = 0;
        heap_start = heap_limit = heap_cursor = 0;
        text_columns = text_rows = 0;
        host_payload = {carried_payload, 0x6000, 0, 0};
        std::memset(&block, 0, sizeof block);
    }
    void TearDown() override {
        serial_port_base = 0;
        console_text = nullptr;
    }

    void set_command_line(const char* text) {
        cmdline = text ? text : "";
        set_command_line_address(block, text ? reinterpret_cast<uptr>(cmdline.c_str()) : 0);
    }

    std::string& out() { return *console_text; }

    boot_parameter_block block;
    std::string cmdline;
};

TEST_F(extraction, StepsInOrderWithWhatEachIsHanded) {
    seen.chosen_output = 0x3200'0000;
    seen.chosen_virtual = 0x0540'0000;
    seen.unaccepted_table = true;
    block.boot_protocol_header.load_control_flags = randomised_placement | load_control_image_bit;

    EXPECT_EQ(run_extraction(&block, A), 0x3200'1234u);

    EXPECT_EQ(seen.calls, (std::vector<std::string>{"tdx_probe_boot", "find_acpi_rsdp", "kaslr_pick_load_addresses",
                                                    "unaccepted_table_find", "unaccepted_accept_range",
                                                    "unpack_kernel_image", "teardown_boot_exceptions"}));
    EXPECT_EQ(active_boot_block, reinterpret_cast<uptr>(&block));
    EXPECT_TRUE(seen.default_ports_at_tdx_probe);
    EXPECT_EQ(seen.heap_start_at_pick, reinterpret_cast<uptr>(decompressor_heap));
    EXPECT_EQ(seen.heap_limit_at_pick, reinterpret_cast<uptr>(decompressor_heap) + 0x30000);
    EXPECT_EQ(seen.pick_input, reinterpret_cast<uptr>(carried_payload));
    EXPECT_EQ(seen.pick_input_length, 0x6000u);
    EXPECT_EQ(seen.pick_output_in, A);
    EXPECT_EQ(seen.pick_virtual_in, 0x100'0000u);
    EXPECT_EQ(seen.pick_needed, kernel_output_buffer_size);
    EXPECT_EQ(seen.accepted_start, 0x3200'0000u);
    EXPECT_EQ(seen.accepted_size, kernel_output_buffer_size);
    EXPECT_EQ(seen.unpack_output, 0x3200'0000u);
    EXPECT_EQ(seen.unpack_virtual, 0x0540'0000u);
    EXPECT_TRUE(seen.unpack_reporter_is_fatal);
    // The choice sets the bit again when it randomises; the stand-in did not.
    EXPECT_EQ(block.boot_protocol_header.load_control_flags, load_control_image_bit);
    EXPECT_EQ(out(), "");
}

TEST_F(extraction, NoUnacceptedTableNothingAccepted) {
    EXPECT_EQ(run_extraction(&block, A), A + 0x1234);
    EXPECT_EQ(seen.calls, (std::vector<std::string>{"tdx_probe_boot", "find_acpi_rsdp", "kaslr_pick_load_addresses",
                                                    "unaccepted_table_find", "unpack_kernel_image",
                                                    "teardown_boot_exceptions"}));
}

TEST_F(extraction, HypervisorPortRoutinesStayInstalled) {
    seen.tdx_guest = true;
    (void)run_extraction(&block, A);
    EXPECT_EQ(port_io_table.read_byte, fake_tdx_read_byte);
}

TEST_F(extraction, MemoryEncryptionRequest) {
    struct Case {
        const char* cmdline;  // null: no command line
        u16 loader_flags;
        bool requested;
    };
    const u16 bit = memory_encryption_requested;
    const Case cases[] = {
        {"mem_encrypt=on", 0, true},
        {"mem_encrypt=off mem_encrypt=on", 0, true},
        {"mem_encrypt=on mem_encrypt=off", 0, false},
        {"mem_encrypt=on mem_encrypt=off mem_encrypt=on", 0, false},
        {"mem_encrypt=off", 0, false},
        {"quiet", 0, false},
        {"xmem_encrypt=on", 0, false},
        {nullptr, 0, false},
        {nullptr, bit, true},
        {"quiet", bit, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cmdline ? c.cmdline : "(none)");
        SetUp();
        set_command_line(c.cmdline);
        block.boot_protocol_header.capability_flags = c.loader_flags;
        (void)run_extraction(&block, A);
        EXPECT_EQ((block.boot_protocol_header.capability_flags & bit) != 0, c.requested);
    }
}

TEST_F(extraction, ConsoleGeometryFromTheScreenRecord) {
    struct Case {
        const char* name;
        u8 video_mode;
        u8 columns;
        u8 rows;
        u64 sev_status;
        u64 text_memory;
        u32 crtc;
        u32 columns_after;
        u32 rows_after;
    };
    const Case cases[] = {
        {"colour text", 3, 80, 25, 0, 0xB8000, 0x3D4, 80, 25},
        {"monochrome mode 7", 7, 80, 25, 0, 0xB0000, 0x3B4, 80, 25},
        {"no columns: no VGA output", 3, 0, 25, 0, 0xB8000, 0x3D4, 0, 25},
        {"SEV-ES guest: serial only", 3, 80, 25, 0x3, 0xB8000, 0x3D4, 0, 0},
        {"SEV without ES keeps VGA", 3, 80, 25, 0x1, 0xB8000, 0x3D4, 80, 25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        block.display_info.video_mode = c.video_mode;
        block.display_info.screen_columns = c.columns;
        block.display_info.screen_rows = c.rows;
        sev_status_copy = c.sev_status;
        (void)run_extraction(&block, A);
        EXPECT_EQ(text_memory, c.text_memory);
        EXPECT_EQ(crtc_index_port, c.crtc);
        EXPECT_EQ(text_columns, c.columns_after);
        EXPECT_EQ(text_rows, c.rows_after);
    }
    text_columns = text_rows = 0;
}

TEST_F(extraction, RootPointerStoredWhateverTheLookupSays) {
    for (u64 found : {u64{0xF0000}, u64{0}}) {
        SCOPED_TRACE(found);
        SetUp();
        block.rsdp_physical_address = 0x7FE0'0000;
        seen.rsdp = found;
        (void)run_extraction(&block, A);
        EXPECT_EQ(block.rsdp_physical_address, found);
    }
}

TEST_F(extraction, StaleBlockIsSanitised) {
    block.stale_fields_marker = 1;
    block.unused_0cc[0] = 0x5A;           // outside the keep list
    block.e820_count = 3;                  // kept
    block.display_info.screen_columns = 0;
    (void)run_extraction(&block, A);
    EXPECT_EQ(block.stale_fields_marker, 0);
    EXPECT_EQ(block.unused_0cc[0], 0);
    EXPECT_EQ(block.e820_count, 3);
}

TEST_F(extraction, DestinationChecks) {
    struct Case {
        u64 output;
        u64 virtual_base;
        const char* message;  // null: passes
    };
    const u64 last_virtual = kernel_mapping_limit - kernel_output_buffer_size;
    const Case cases[] = {
        {0x3210'0000, 0x100'0000, "Destination physical address inappropriately aligned"},
        {0x3200'1000, 0x100'0000, "Destination physical address inappropriately aligned"},
        {0x3200'0000, 0x110'0000, "Destination virtual address inappropriately aligned"},
        {0x3210'0000, 0x110'0000, "Destination physical address inappropriately aligned"},
        {0x3200'0000, last_virtual, nullptr},
        {0x3200'0000, last_virtual + 0x20'0000, "Destination virtual address is beyond the kernel mapping area"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message ? c.message : "passes");
        SetUp();
        seen.chosen_output = c.output;
        seen.chosen_virtual = c.virtual_base;
        if (c.message == nullptr) {
            EXPECT_EQ(run_extraction(&block, A), c.output + 0x1234);
            continue;
        }
        EXPECT_THROW((void)run_extraction(&block, A), fake::cpu_halted);
        EXPECT_EQ(out(), std::string("\r\n\r\n") + c.message + "\r\n\r\n -- System halted");
        EXPECT_EQ(seen.calls.back(), "kaslr_pick_load_addresses") << "nothing is unpacked";
    }
}

// The report goes out while the exception handlers still stand: on an
// SEV-ES guest every port access after the teardown would be a #VC that
// nothing serves.
TEST_F(extraction, SpuriousNmisReportedBeforeTheTeardown) {
    early_nmi_count = 3;
    (void)run_extraction(&block, A);
    EXPECT_EQ(out(), "Spurious early NMIs ignored: 3\r\n");
    EXPECT_EQ(seen.console_at_teardown, out().size()) << "all of it printed before the teardown";
    EXPECT_EQ(seen.calls.back(), "teardown_boot_exceptions");
}

}  // namespace
