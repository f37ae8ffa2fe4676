// EDD probing and MBR signatures over a scripted set of BIOS drives.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "realmode/steps.hpp"
#include "tests/fakes/fake_bios_disks.hpp"
#include "tests/fakes/fake_machine.hpp"

namespace {

// Runs `edd_probe()` against a table of fake drives and checks the drive records and MBR
// signatures it leaves in `setup_block`, the text it prints and the INT 13h calls it makes.
// `SetUp()` resets the machine, attaches `bios` and gives the header a usable heap and command
// line address; a test then changes drives or header fields before `run()`. Table tests call
// `SetUp()` again for each case to get an empty call log, but `bios.drives` is a fixture member
// and keeps its contents until it is assigned.
class EddProbe : public ::testing::Test {
protected:
    fake::bios_disks bios;

    void SetUp() override {
        fake::reset().services.push_back(&bios);
        setup_block.boot_protocol_header.load_control_flags = heap_offset_valid;
        setup_block.boot_protocol_header.heap_boundary_offset = 0x8000;
        setup_block.boot_protocol_header.command_line_low = 0x20000;
    }
    void run() { edd_probe(); }
    int sector_reads() const { return static_cast<int>(fake::bios_calls_of(0x13, 0x02).size()); }
    static std::string output() { return fake::screen_lines(); }
};

TEST_F(EddProbe, OptionsChooseWhatIsCollectedAndPrinted) {
    struct Case {
        const char* name;
        u32 address;
        const char* command_line;
        int records;
        // Sector reads go by drive number, not by drives present: sixteen numbers are tried, so
        // two drives still give 16 reads.
        int reads;
        const char* output;
    } cases[] = {
        {"default", 0x20000, "", 2, 16, "Probing EDD (edd=off to disable)... ok\n"},
        {"on", 0x20000, "edd=on", 2, 16, "Probing EDD (edd=off to disable)... ok\n"},
        {"unknown word", 0x20000, "edd=onx", 2, 16, "Probing EDD (edd=off to disable)... ok\n"},
        {"empty value", 0x20000, "edd=", 2, 16, "Probing EDD (edd=off to disable)... ok\n"},
        {"off", 0x20000, "edd=off", 0, 0, ""},
        {"skipmbr", 0x20000, "edd=skipmbr", 2, 0, "Probing EDD (edd=off to disable)... ok\n"},
        {"skip", 0x20000, "edd=skip quiet", 2, 0, ""},
        {"cut to seven", 0x20000, "edd=skipmbrs", 2, 0, "Probing EDD (edd=off to disable)... ok\n"},
        {"quiet", 0x20000, "quiet", 2, 16, ""},
        {"no command line", 0, "edd=off", 2, 16, ""},
        {"above 1 MiB", 0x100000, "edd=off", 2, 16, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        bios.drives = {{0x80, {.signature = 0x11111111}}, {0x81, {.signature = 0x22222222}}};
        // Address 0 and addresses from 1 MiB up are not written: those cases show that "edd=off"
        // has no effect there and that the probe turns quiet.
        if (c.address != 0 && c.address < 0x10'0000) fake::poke(c.address, std::string(c.command_line) + '\0');
        setup_block.boot_protocol_header.command_line_low = c.address;
        run();
        EXPECT_EQ(setup_block.edd_record_count, c.records);
        EXPECT_EQ(sector_reads(), c.reads);
        EXPECT_EQ(setup_block.mbr_signature_count, c.reads != 0 ? 2 : 0);
        // Slot 1 belongs to drive 0x81, so this also shows that the second drive was reached.
        EXPECT_EQ(setup_block.mbr_signatures[1], c.reads != 0 ? 0x22222222u : 0u);
        EXPECT_EQ(output(), c.output);
    }
}

TEST_F(EddProbe, EightDrivesGiveSixRecordsAndEightSignatures) {
    for (u8 d = 0x80; d < 0x88; ++d) {
        bios.drives[d] = {.signature = 0xD15C0000u + d};
    }
    // This drive still gets a record; its three geometry fields are expected to be zero.
    bios.drives[0x81].geometry = false;
    run();

    ASSERT_EQ(setup_block.edd_record_count, 6);
    const edd_drive_record& first = setup_block.edd_records[0];
    EXPECT_EQ(first.drive_number, 0x80);
    EXPECT_EQ(first.edd_version, 0x30);
    EXPECT_EQ(first.interface_bitmap, 0x0007);
    EXPECT_EQ(first.bios_max_cylinder, 0x3FE);
    EXPECT_EQ(first.bios_max_head, 0x0F);
    EXPECT_EQ(first.bios_sectors_per_track, 0x3F);
    EXPECT_EQ(first.device_parameters[0], 0x4A);
    EXPECT_EQ(first.device_parameters[0x18], 0x00);
    // Bytes 0x18 and 0x19 form the little-endian sector size: 0x00 and 0x02 make 0x0200, or 512
    // bytes.
    EXPECT_EQ(first.device_parameters[0x19], 0x02);

    const edd_drive_record& no_geometry = setup_block.edd_records[1];
    EXPECT_EQ(no_geometry.drive_number, 0x81);
    EXPECT_EQ(no_geometry.bios_max_cylinder, 0);
    EXPECT_EQ(no_geometry.bios_max_head, 0);
    EXPECT_EQ(no_geometry.bios_sectors_per_track, 0);
    // The sixth and last record is drive 0x85; drives 0x86 and 0x87 find the table full.
    EXPECT_EQ(setup_block.edd_records[5].drive_number, 0x85);

    // Signatures have their own table, so slots 6 and 7 are filled although those drives have no
    // record.
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(setup_block.mbr_signatures[i], 0xD15C0080u + i) << i;
    }
    EXPECT_EQ(setup_block.mbr_signatures[8], 0u);
    EXPECT_EQ(setup_block.mbr_signature_count, 8);
    EXPECT_EQ(sector_reads(), 16);

    // The parameter call reuses the check's frame and points DS:SI at the record's table.
    const auto params = fake::bios_calls_of(0x13, 0x48);
    // The parameter call is made for all eight drives, including the two whose records are not
    // kept.
    ASSERT_EQ(params.size(), 8u);
    // 0x55AA is what the installation check passes in BX; a freshly cleared frame would show 0
    // here.
    EXPECT_EQ(low_word(params[0].in.ebx), 0x55AA);
    EXPECT_EQ(params[0].in.ds, 0x1000);
}

TEST_F(EddProbe, SignatureCountFollowsTheHighestBootableSector) {
    struct Case {
        const char* name;
        std::map<u8, fake::bios_drive> drives;
        // One more than the index of the last bootable drive, not the number of signatures found:
        // drives 0 and 2 give 3. A sector without 55AA still fills its slot but does not raise the
        // count.
        int count;
        u32 slot0, slot1, slot2;
    } cases[] = {
        {"unreadable middle drive",
         {{0x80, {.signature = 0xA}}, {0x81, {.readable = false}}, {0x82, {.signature = 0xC}}},
         3, 0xA, 0, 0xC},
        {"no 55AA on the last drive",
         {{0x80, {.signature = 0xA}}, {0x81, {.edd = false, .signature = 0xB}},
          {0x82, {.boot_signature = false, .signature = 0xC}}},
         2, 0xA, 0xB, 0xC},
        {"no bootable sector", {{0x80, {.boot_signature = false, .signature = 0xA}}}, 0, 0xA, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        bios.drives = c.drives;
        run();
        EXPECT_EQ(setup_block.mbr_signature_count, c.count);
        EXPECT_EQ(setup_block.mbr_signatures[0], c.slot0);
        EXPECT_EQ(setup_block.mbr_signatures[1], c.slot1);
        EXPECT_EQ(setup_block.mbr_signatures[2], c.slot2);
    }
}

TEST_F(EddProbe, SectorBufferIsAlignedAndMustFitBelowTheHeapBoundary) {
    // Segment 0x1000: linear 0x10000 + 0x5A00, rounded up to 4096 bytes, is offset 0x6000.
    bios.drives = {{0x80, {.sector_bytes = 4096, .signature = 0x4096}}, {0x81, {.signature = 0x512}}};
    run();
    auto reads = fake::bios_calls_of(0x13, 0x02);
    ASSERT_EQ(reads.size(), 16u);
    EXPECT_EQ(low_word(reads[0].in.ebx), 0x6000);
    EXPECT_EQ(reads[0].in.es, 0x1000);
    // CX = 1 means cylinder 0, sector 1, and AX = 0x0201 below asks INT 13h to read one sector.
    EXPECT_EQ(reads[0].in.ecx, 1u);
    EXPECT_EQ(low_word(reads[0].in.eax), 0x0201);
    // Linear 0x15A00 is already a multiple of 512, so this drive's buffer starts right at 0x5A00.
    EXPECT_EQ(low_word(reads[1].in.ebx), 0x5A00);
    EXPECT_EQ(setup_block.mbr_signatures[0], 0x4096u);

    struct Case {
        const char* name;
        u8 flags;
        // The buffer's end must not pass the boundary: 0x6000 + 0x1000 = 0x7000 is over 0x6FFF,
        // which costs the 4096-byte drive its read, and 0x5A00 + 0x200 = 0x5C00 is over 0x5BFF,
        // which costs all of them.
        u16 boundary;
        int reads;
        u32 slot0;
    } cases[] = {
        {"4096 bytes do not fit", heap_offset_valid, 0x6FFF, 15, 0},
        {"512 bytes do not fit either", heap_offset_valid, 0x5BFF, 0, 0},
        {"no heap from the loader", 0, 0x8000, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The two drives set at the top of the test are still in place; just the machine and the
        // header start afresh.
        SetUp();
        setup_block.boot_protocol_header.load_control_flags = c.flags;
        setup_block.boot_protocol_header.heap_boundary_offset = c.boundary;
        run();
        EXPECT_EQ(sector_reads(), c.reads);
        EXPECT_EQ(setup_block.mbr_signatures[0], c.slot0);
        EXPECT_EQ(setup_block.mbr_signatures[1], c.reads != 0 ? 0x512u : 0u);
        // The records need no sector buffer, so they are complete even without a heap.
        EXPECT_EQ(setup_block.edd_record_count, 2);
    }
}

// A drive with sectors below 512 bytes returns no MBR signature: the bytes
// at 0x1B8 and 0x1FE are not its own, whatever the buffer held before.
TEST_F(EddProbe, SmallSectorsRecordNothingOfAnotherDrive) {
    bios.drives = {{0x80, {.signature = 0xA}}, {0x81, {.sector_bytes = 256, .signature = 0xB}},
                   {0x82, {.sector_bytes = 128, .signature = 0xC}}};
    run();
    EXPECT_EQ(setup_block.mbr_signatures[0], 0xAu);
    // Drive 0x80 was read first, so a signature copied from the stale buffer would appear here as
    // 0xA.
    EXPECT_EQ(setup_block.mbr_signatures[1], 0u);
    EXPECT_EQ(setup_block.mbr_signatures[2], 0u);
    EXPECT_EQ(setup_block.mbr_signature_count, 1);
}

}  // namespace
