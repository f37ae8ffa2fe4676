// PCI devices: option ROMs handed on in the chain, and bus mastering
// stopped behind bridges before boot services end.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "efi/options.hpp"
#include "efi/stub_steps.hpp"
#include "image/extension_chain.hpp"
#include "tests/efi/firmware_fixture.hpp"

namespace {

// Devices on a fake PCI bus. The test parameter selects the firmware width, so the tests run once
// for each.
class Pci : public DeviceFixture {
protected:
    // Keys are configuration-space offsets: vendor, device ID, command, and the word at 0x0A with
    // the base class in its high byte. The default command 0x0007 has I/O, memory and bus
    // mastering on; mastering is bit 2, value 4.
    fake::pci_device &device(u16 vendor, u16 device_id, u16 class_word, u64 bus, u16 command = 0x0007)
    {
        auto &pci = dev.add_pci(dev.new_handle());
        pci.config = {{0x00, vendor}, {0x02, device_id}, {0x04, command}, {0x0A, class_word}};
        pci.bus = bus;
        return pci;
    }
};

// Three devices without a usable ROM stand between two good ones, so the walk must pass over them
// and still reach the last. New records go behind whatever the loader left in the chain.
TEST_P(Pci, OptionRomsJoinTheChainInHandleOrder)
{
    // The loader's own record stays first.
    std::vector<u8> loader_record(16, 0);
    loader_record[8] = 1;
    const u64 loader = dev.copy_to_arena(loader_record);
    block.boot_protocol_header.extension_chain = loader;

    const std::vector<u8> rom1 = {0x55, 0xAA, 1, 2, 3, 4, 5, 6};
    const std::vector<u8> rom2(0x200, 0x77);
    auto &first = device(0x1234, 0x5678, 0x0300, 0);
    // Nonzero and mutually different location values expose swapped fields.
    first.segment = 1, first.device = 3, first.function = 7, first.bus = 0x42;
    dev.set_rom(first, rom1.size(), dev.copy_to_arena(rom1));
    dev.set_rom(device(0x1111, 1, 0x0200, 0), 0, dev.copy_to_arena(rom1));     // empty ROM
    dev.set_rom(device(0x2222, 2, 0x0200, 0), 0x100, 0);                        // no copy
    dev.set_rom(device(0x3333, 3, 0x0200, 0), 0x100'0001, 0x1000);              // too large
    auto &last = device(0xabcd, 0xef01, 0x0200, 2);
    dev.set_rom(last, rom2.size(), dev.copy_to_arena(rom2));

    efi_collect_pci_option_roms(&block);
    const auto records = chain();
    // The loader's record plus the two good ROMs; the skipped devices leave no trace.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0], loader);
    struct Case {
        u64 record;
        u16 vendor, device_id;
        u64 segment, bus, dev_number, function;
        const std::vector<u8> &rom;
    };
    const Case cases[] = {{records[1], 0x1234, 0x5678, 1, 0x42, 3, 7, rom1},
                          {records[2], 0xabcd, 0xef01, 0, 2, 0, 0, rom2}};
    for (const Case &c : cases) {
        const auto header = *reinterpret_cast<const extension_record *>(c.record);
        const auto rom = *reinterpret_cast<const pci_rom_record *>(c.record + 0x10);
        EXPECT_EQ(header.extension_kind, 3u);
        // The payload counts the 0x30 bytes of ROM description but not the 0x10-byte header. The
        // 8-byte ROM gives 0x38, and its bytes start at 0x40 from the record.
        EXPECT_EQ(header.payload_bytes, c.rom.size() + 0x30);
        EXPECT_EQ(rom.vendor_id, c.vendor);
        EXPECT_EQ(rom.device_id, c.device_id);
        // Pool memory isn't handed out zeroed, so the reserved bytes have to be written
        // explicitly.
        EXPECT_EQ(std::memcmp(rom.reserved_04, "\0\0\0\0", 4), 0);
        EXPECT_EQ(rom.rom_bytes, c.rom.size());
        EXPECT_EQ(rom.pci_segment, c.segment);
        EXPECT_EQ(rom.pci_bus, c.bus);
        EXPECT_EQ(rom.pci_device, c.dev_number);
        EXPECT_EQ(rom.pci_function, c.function);
        EXPECT_EQ(std::memcmp(reinterpret_cast<const void *>(c.record + 0x40), c.rom.data(), c.rom.size()), 0);
    }
    EXPECT_EQ(fw.console, "");
    EXPECT_EQ(fw.pool.size(), 2u) << "only the two records stay";
}

// A failure costs one device its record and doesn't end the walk. Of vendors 0x1000 to 0x1004, the
// first fails on its vendor read, the second on its device ID and the fourth on its location. The
// ROM of 0x2000 gets no memory, which leaves 0x1002 and 0x1004.
TEST_P(Pci, FailingDevicesGetNoRecord)
{
    const u64 image = dev.copy_to_arena(std::vector<u8>(16, 1));
    for (int i = 0; i < 5; ++i)
        dev.set_rom(device(0x1000 + i, 0, 0x0200, 0), 16, image);
    auto &largest = device(0x2000, 0, 0x0200, 0);
    dev.set_rom(largest, 0x100'0000, 0x1000);
    dev.fail("Pci.Read", 1, EFI_DEVICE_ERROR);  // vendor of the first
    // Reads are counted across devices: the first stops after read 1, the second makes reads 2 and
    // 3.
    dev.fail("Pci.Read", 3, EFI_DEVICE_ERROR);  // device ID of the second
    dev.fail("GetLocation", 2, EFI_DEVICE_ERROR);  // the fourth, silently
    // Counted beforehand so that earlier pool calls don't shift the target. The collection then
    // makes one call for the handle list and one for each of the five small ROMs, which makes the
    // largest the seventh.
    const unsigned pool_calls = fw.count(fake::service::AllocatePool);
    fw.fail(fake::service::AllocatePool, pool_calls + 7, EFI_OUT_OF_RESOURCES);  // the largest

    efi_collect_pci_option_roms(&block);
    const auto records = chain();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(reinterpret_cast<const pci_rom_record *>(records[0] + 0x10)->vendor_id, 0x1002);
    EXPECT_EQ(reinterpret_cast<const pci_rom_record *>(records[1] + 0x10)->vendor_id, 0x1004);
    EXPECT_EQ(fw.console,
              "EFI stub: ERROR: Failed to read rom->vendor\r\n"
              "EFI stub: ERROR: Failed to read rom->devid\r\n"
              "EFI stub: ERROR: Failed to allocate memory for 'rom'\r\n");
    // The size limit is inclusive: 0x1000000 ROM bytes plus 0x40 of header and description were
    // still requested.
    EXPECT_EQ(pool_requests().back(), 0x100'0040u) << "exactly 16 MiB is still taken";
    EXPECT_EQ(fw.pool.size(), 2u) << "failed records are freed";
}

// The two steps treat an absence of PCI handles differently: collecting ROMs stays silent,
// stopping bus masters reports an error.
TEST_P(Pci, NoPciHandles)
{
    efi_collect_pci_option_roms(&block);
    EXPECT_EQ(block.boot_protocol_header.extension_chain, 0u);
    EXPECT_EQ(fw.console, "");
    efi_pci_stop_bus_masters();
    EXPECT_EQ(fw.console, "EFI stub: ERROR: Failed to locate PCI I/O handles\r\n");
}

// Two separate actions: drivers are disconnected from devices that are neither on bus 0 nor VGA,
// and PCI bridges, class 0x0604, lose the bus-master bit. A bridge behind another can get both.
TEST_P(Pci, BusMastersStopBehindBridges)
{
    struct Case {
        u16 class_word;
        u64 bus;
        u16 command;
        bool disconnected;
        u16 command_after;
    };
    // Display classes other than 0x0300 do lose their driver. On the bridge, 0x0107 becomes
    // 0x0103: bit 2 goes and the other bits survive.
    const Case cases[] = {
        {0x0300, 2, 0x0007, false, 0x0007},  // VGA keeps its driver
        {0x0302, 2, 0x0007, true, 0x0007},
        {0x0380, 2, 0x0007, true, 0x0007},
        {0x0200, 2, 0x0007, true, 0x0007},   // a network controller
        {0x0200, 0, 0x0007, false, 0x0007},  // bus 0 keeps its drivers
        {0x0604, 0, 0x0107, false, 0x0103},  // bridges lose bus mastering only
        {0x0604, 1, 0x0003, true, 0x0003},   // already off: not written
    };
    std::vector<u64> handles;
    for (const Case &c : cases) {
        handles.push_back(dev.new_handle());
        auto &pci = dev.add_pci(handles.back());
        pci.config = {{0x04, c.command}, {0x0A, c.class_word}};
        pci.bus = c.bus;
    }
    efi_pci_stop_bus_masters();
    std::vector<u64> wanted;
    for (size_t i = 0; i < std::size(cases); ++i) {
        if (cases[i].disconnected)
            wanted.push_back(handles[i]);
        EXPECT_EQ(dev.pcis[i].config[0x04], cases[i].command_after) << i;
        // Counts writes as well as values, since rewriting an unchanged command would go unnoticed
        // in the value.
        EXPECT_EQ(dev.pcis[i].writes.size(), cases[i].command != cases[i].command_after ? 1u : 0u) << i;
    }
    EXPECT_EQ(dev.disconnected, wanted);
    EXPECT_EQ(fw.console, "");
    EXPECT_TRUE(fw.pool.empty());

    // Turns mastering on again for the bridge on bus 0. The first run made one write, so this
    // run's write is the second and meets the failure.
    dev.pcis[5].config[0x04] = 0x0004;
    dev.fail("Pci.Write", 2, EFI_DEVICE_ERROR);
    efi_pci_stop_bus_masters();
    EXPECT_EQ(fw.console, "EFI stub: ERROR: Failed to disable PCI busmastering\r\n");
}

// Names the two variants, so a failure report shows which firmware width broke.
INSTANTIATE_TEST_SUITE_P(BothWidths, Pci, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "wide" : "narrow"; });

}  // namespace
