// The extraction driver's sequence with the real steps: what each step is
// handed and in which order shows in what the next one finds, in the fake
// processor's and TDX module's logs, and in what the block, the console and
// the kernel proper's place hold afterwards.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "coco/accept_memory.hpp"
#include "coco/tdx.hpp"
#include "efi/firmware_call.hpp"
#include "efi/guids.hpp"
#include "efi/unaccepted_table.hpp"
#include "startup/efi_tables.hpp"
#include "tests/extract/extraction_machine.hpp"
#include "tests/fakes/fake_firmware.hpp"
#include "tests/fakes/fake_tdx.hpp"

namespace {

using namespace extraction_machine;

// The ACPI tables a BIOS leaves in its read-only area: the root pointer at
// 0xF0000, a root table naming one SRAT, whose one memory range is all the
// memory that cannot be unplugged.
constexpr u64 rsdp_at = 0xF0000;
constexpr u64 rsdt_at = 0xF0100;
constexpr u64 srat_at = 0xF0200;

void put_rsdp(fake_physical_memory &memory, u32 rsdt) {
    u8 rsdp[20] = {'R', 'S', 'D', ' ', 'P', 'T', 'R', ' '};
    std::memcpy(rsdp + 16, &rsdt, 4);
    u8 sum = 0;
    for (u8 b : rsdp) sum = static_cast<u8>(sum + b);
    rsdp[8] = static_cast<u8>(-sum);
    memory.put_bytes(rsdp_at, rsdp, sizeof rsdp);
}

void put_srat(fake_physical_memory &memory, u64 base, u64 bytes) {
    const u32 rsdt_length = 36 + 4;
    const u32 srat = srat_at;
    memory.put_bytes(rsdt_at, "RSDT", 4);
    memory.put(rsdt_at + 4, rsdt_length);
    memory.put(rsdt_at + 36, srat);
    const u32 srat_length = 48 + 40;
    memory.put_bytes(srat_at, "SRAT", 4);
    memory.put(srat_at + 4, srat_length);
    const u8 memory_affinity[2] = {1, 40};
    memory.put_bytes(srat_at + 48, memory_affinity, 2);
    memory.put(srat_at + 48 + 8, base);
    memory.put(srat_at + 48 + 16, bytes);
    memory.put(srat_at + 48 + 28, u32{1});  // enabled, not hot-pluggable
}

class extraction : public bios_machine {
protected:
    void SetUp() override {
        bios_machine::SetUp();
        memory.add(0xE0000, 0x20000);
    }
};

TEST_F(extraction, StepsInOrderWithWhatEachIsHanded) {
    // Only the SRAT narrows the wide range to the one slot: the choice sees
    // the root pointer that the lookup stored before it.
    usable(more_slots, slot + one_slot_bytes - more_slots);
    put_rsdp(memory, rsdt_at);
    put_srat(memory, slot, one_slot_bytes);
    block.boot_protocol_header.load_control_flags = randomised_placement | load_control_image_bit;

    EXPECT_EQ(run_extraction(&block, A), slot + kernel::entry_offset);

    EXPECT_EQ(out(), "") << "no step found anything to report";
    EXPECT_EQ(active_boot_block, reinterpret_cast<uptr>(&block));
    EXPECT_EQ(block.rsdp_physical_address, rsdp_at);
    // The choice was handed the carried payload and the output address, and
    // the heap to build its tables in.
    EXPECT_EQ(avoid_area_list[0].start, reinterpret_cast<uptr>(host_payload.compressed_payload));
    EXPECT_EQ(avoid_area_list[0].start + avoid_area_list[0].size, A + built_required_buffer_size);
    EXPECT_EQ(heap_start, reinterpret_cast<uptr>(decompressor_heap));
    EXPECT_EQ(heap_limit, reinterpret_cast<uptr>(decompressor_heap) + 0x30000);
    EXPECT_EQ(block.boot_protocol_header.load_control_flags, randomised_placement | load_control_image_bit)
        << "the choice sets the bit again when it randomises";
    // The unpacker placed the kernel proper at the chosen slot for the
    // chosen virtual base.
    const u64 virtual_base = kernel::relocated_for(slot);
    EXPECT_NE(virtual_base, link_physical_base) << "randomised";
    EXPECT_EQ(virtual_base % kaslr_slot_alignment, 0u);
    EXPECT_LE(virtual_base + needed, kernel_mapping_limit);
    EXPECT_EQ(std::memcmp(slot_memory(), kernel::get().unpacked.data() + 0x1000, kernel::moved_field), 0);
    // The processor was asked for TDX before anything went to the console
    // port, and the boot's exception table was taken down last.
    const auto &log = fake::fake_cpu.log;
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front().op, fake::cpu_op::cpuid);
    EXPECT_EQ(log.front().a, 0x21u);
    EXPECT_EQ(log.back().op, fake::cpu_op::lidt);
    EXPECT_EQ(fake::fake_cpu.idt_limit, 0);
    EXPECT_EQ(fake::fake_cpu.idt_base, 0u);
    // Not a TDX guest: the port routines are the processor's own.
    EXPECT_EQ(port_io_table.read_byte, port_read_byte);
    EXPECT_EQ(port_io_table.write_byte, port_write_byte);
    EXPECT_EQ(port_io_table.write_word, port_write_word);
}

TEST_F(extraction, NokaslrKeepsTheOutputAndTheLinkedBase) {
    set_command_line("nokaslr");
    block.boot_protocol_header.load_control_flags = randomised_placement | load_control_image_bit;
    EXPECT_EQ(run_extraction(&block, slot), slot + kernel::entry_offset);
    EXPECT_EQ(kernel::relocated_for(slot), link_physical_base);
    EXPECT_EQ(block.boot_protocol_header.load_control_flags, load_control_image_bit) << "cleared first";
    EXPECT_EQ(out(), "\r\n\r\nKASLR disabled: 'nokaslr' on cmdline.\r\n\r\n");
}

// A broken payload ends the boot with the unpacker's own message, while the
// boot's exception handlers still stand.
TEST_F(extraction, FailedUnpackingIsFatal) {
    host_payload = kernel::get().carried(true);
    EXPECT_THROW((void)run_extraction(&block, A), fake::cpu_halted);
    EXPECT_EQ(out(), "\r\n\r\nInput is not in the ZSTD format (wrong magic bytes)\r\n\r\n -- System halted");
    EXPECT_EQ(fake::fake_cpu.count(fake::cpu_op::lidt), 0);
}

TEST_F(extraction, MemoryEncryptionRequest) {
    struct Case {
        const char *cmdline;  // null: no command line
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
    for (const Case &c : cases) {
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
        const char *name;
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
    // Both text screens, for a driver that prints where it should not.
    const fake::backed_memory screens(0xB0000, 0x10000);
    for (const Case &c : cases) {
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
}

TEST_F(extraction, RootPointerStoredWhateverTheLookupSays) {
    struct Case {
        const char *name;
        u64 loader_value;
        bool in_bios_area;
        u64 stored;
    };
    const Case cases[] = {
        {"found in the BIOS area", 0, true, rsdp_at},
        {"found nowhere", 0, false, 0},
        {"the loader's", 0x7FE0'0000, true, 0x7FE0'0000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        if (c.in_bios_area) put_rsdp(memory, 0);
        block.rsdp_physical_address = c.loader_value;
        (void)run_extraction(&block, A);
        EXPECT_EQ(block.rsdp_physical_address, c.stored);
    }
}

TEST_F(extraction, StaleBlockIsSanitised) {
    block.stale_fields_marker = 1;
    block.unused_0cc[0] = 0x5A;  // outside the keep list
    block.display_info.screen_columns = 0;
    (void)run_extraction(&block, A);
    EXPECT_EQ(block.stale_fields_marker, 0);
    EXPECT_EQ(block.unused_0cc[0], 0);
    EXPECT_EQ(block.e820_count, 1) << "kept";
    EXPECT_EQ(out(), "") << "the kept range still holds the slot";
}

// The report goes out while the exception handlers still stand: on an
// SEV-ES guest every port access after the teardown would be a #VC that
// nothing serves.
TEST_F(extraction, SpuriousNmisReportedBeforeTheTeardown) {
    early_nmi_count = 3;
    (void)run_extraction(&block, A);
    EXPECT_EQ(out(), "Spurious early NMIs ignored: 3\r\n");
    ASSERT_FALSE(fake::fake_cpu.log.empty());
    EXPECT_EQ(fake::fake_cpu.log.back().op, fake::cpu_op::lidt) << "all of it printed before the teardown";
    EXPECT_EQ(fake::fake_cpu.idt_limit, 0);
}

// A TDX guest booted by UEFI: the fake firmware holds the ACPI root pointer
// and maybe the unaccepted-memory table, whose units cover the slot, and the
// block's memory map names the slot's range as not yet accepted.
class tdx_guest : public ::testing::Test {
protected:
    void SetUp() override {
        fresh_boot();
        fake::fake_tdx.reset();
        cc_platform_probed = 0;
        tdx_guest_detected = 0;
        active_unaccepted_table = 0;
        fake::fake_cpu.set_cpuid(0x21, 0, fake::tdx_guest_signature);
        // Accepting a unit that the unpacker has already written would have
        // faulted on the real machine.
        fake::fake_tdx.answer = [this](u64 leaf, tdx_call_record &registers) {
            if (leaf == 6 && !slot_untouched()) accepted_after_unpacking = true;
            return fake::fake_tdx.module_answer(leaf, registers);
        };

        std::memset(&block, 0, sizeof block);
        block.efi_loader_info.loader_tag = loader_tag_efi64;
        set_system_table_address(block, fw.system_table);
        map = {static_cast<u32>(EFI_MEMORY_TYPE::EfiUnacceptedMemoryType), 0, slot, 0, one_slot_bytes / page_size, 0};
        set_memory_map_address(block, reinterpret_cast<uptr>(&map));
        block.efi_loader_info.memory_map_bytes = sizeof map;
        block.efi_loader_info.descriptor_size = sizeof map;

        rsdp = fw.arena_alloc(36);
        std::memset(reinterpret_cast<void *>(rsdp), 0, 36);
        EXPECT_EQ(efi_boot_call(efi_boot::InstallConfigurationTable, &ACPI_20_TABLE_GUID, rsdp), EFI_SUCCESS);
    }
    void TearDown() override {
        fake::fake_tdx.reset();
        active_unaccepted_table = 0;
        serial_port_base = 0;
    }

    void install_unaccepted_table() {
        const u64 units = (one_slot_bytes + unaccepted_unit_bytes - 1) / unaccepted_unit_bytes;
        const u64 bitmap_bytes = (units + 7) / 8;
        const u64 table = fw.arena_alloc(sizeof(unaccepted_memory_table) + bitmap_bytes);
        const unaccepted_memory_table header{unaccepted_table_version, unaccepted_unit_bytes, slot, bitmap_bytes};
        std::memcpy(reinterpret_cast<void *>(table), &header, sizeof header);
        std::memset(reinterpret_cast<u8 *>(table) + sizeof header, 0, bitmap_bytes);
        bitmap_set_range(reinterpret_cast<u8 *>(table) + sizeof header, 0, static_cast<u32>(units));
        ASSERT_EQ(efi_boot_call(efi_boot::InstallConfigurationTable, &UNACCEPTED_BITMAP_CONFIG_GUID, table),
                  EFI_SUCCESS);
    }

    fake::firmware fw{true};
    boot_parameter_block block;
    EFI_MEMORY_DESCRIPTOR map;
    u64 rsdp = 0;
    bool accepted_after_unpacking = false;
};

TEST_F(tdx_guest, AcceptsTheChosenSlotBeforeUnpackingIntoIt) {
    struct Case {
        const char *name;
        bool table;
        std::vector<std::pair<u64, u64>> accepted;
    };
    const u64 accepted_end = slot + (needed + unaccepted_unit_bytes - 1) / unaccepted_unit_bytes * unaccepted_unit_bytes;
    // The firmware keeps what it was given: the case without a table first.
    const Case cases[] = {
        {"no table: nothing accepted", false, {}},
        {"unaccepted table", true, {{slot, accepted_end}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        if (c.table) install_unaccepted_table();
        EXPECT_EQ(run_extraction(&block, A), slot + kernel::entry_offset);
        EXPECT_EQ(block.rsdp_physical_address, rsdp) << "from the firmware's tables";
        std::vector<std::pair<u64, u64>> accepted;
        for (const auto &range : fake::fake_tdx.accepted)
            if (accepted.empty() || accepted.back().second != range.first) accepted.push_back(range);
            else accepted.back().second = range.second;
        EXPECT_EQ(accepted, c.accepted);
        EXPECT_FALSE(accepted_after_unpacking);
        EXPECT_FALSE(slot_untouched());
    }
}

// The probe's port routines stay: the console of a TDX guest goes through
// the TDX module to the end.
TEST_F(tdx_guest, HypervisorPortRoutinesStayInstalled) {
    (void)run_extraction(&block, A);
    EXPECT_EQ(port_io_table.read_byte, tdvmcall_port_inb);
    EXPECT_EQ(port_io_table.write_byte, tdvmcall_port_outb);
    EXPECT_EQ(port_io_table.write_word, tdvmcall_port_outw);
}

}  // namespace
