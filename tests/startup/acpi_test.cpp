// The root-pointer search, the SRAT walk and the EFI configuration tables,
// over fake physical memory laid out as firmware leaves it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "extract/serial.hpp"
#include "image/boot_block.hpp"
#include "image/extension_chain.hpp"
#include "startup/acpi.hpp"
#include "startup/efi_tables.hpp"
#include "tests/fakes/fake_cpu.hpp"
#include "tests/fakes/fake_ports.hpp"
#include "tests/fakes/fake_physical_memory.hpp"

// Kept outside the unnamed namespace so that argument-dependent lookup finds it when std::vector
// compares its elements.
bool operator==(const memory_region& a, const memory_region& b) { return a.start == b.start && a.size == b.size; }

namespace {

// The word holds a real-mode segment, so 0x9FC0 there means linear address 0x9FC00.
constexpr u64 ebda_segment_word = 0x40E;

class acpi_lookup : public ::testing::Test {
public:
    // Table-driven tests call this again before a case to start from a fresh state. Their
    // expectations hold only if adding a region again drops what earlier cases wrote: an RSDP left
    // at 0xF0000 would be found before one at 0xFFFF0.
    void SetUp() override {
        fake::fake_cpu.reset();
        fake::fake_ports.reset();
        fake::fake_ports.install();
        serial_port_base = 0;
        std::memset(&block, 0, sizeof block);
        active_boot_block = reinterpret_cast<uptr>(&block);
        memory.add(0, 0x1000);            // BIOS data area
        memory.add(0x9F000, 0x1000);      // extended BIOS data area
        // The region runs to 0x1000FF because an RSDP at 0xFFFF0 takes 36 bytes and so ends past 1
        // MiB, at 0x100014.
        memory.add(0xE0000, 0x20100);     // BIOS read-only area and a little beyond
        memory.add(0x7000'0000, 0x10000); // firmware tables
    }

    void set_command_line(const char* text) {
        // The block stores only an address, so the text is kept in a member that lives as long as
        // the fixture.
        cmdline = text;
        set_command_line_address(block, reinterpret_cast<uptr>(cmdline.c_str()));
    }

    // An RSDP whose two checksums hold unless a test breaks one.
    void put_rsdp(u64 at, u8 revision, u32 rsdt, u64 xsdt, bool break_checksum = false,
                  bool break_extended = false) {
        u8 r[36] = {'R', 'S', 'D', ' ', 'P', 'T', 'R', ' '};
        r[15] = revision;
        std::memcpy(r + 16, &rsdt, 4);
        const u32 length = 36;
        std::memcpy(r + 20, &length, 4);
        std::memcpy(r + 24, &xsdt, 8);
        // The checksum byte is still 0 while the sum is taken, so storing the negated sum brings
        // the total to 0 modulo 256: a sum of 0x34 stores 0xCC. Adding 1 breaks exactly that.
        r[8] = static_cast<u8>(-sum(r, 20) + (break_checksum ? 1 : 0));
        // Has to follow the first checksum, which is one of the 36 bytes summed here. A broken
        // first checksum therefore still leaves the extended one valid.
        r[32] = static_cast<u8>(-sum(r, 36) + (break_extended ? 1 : 0));
        memory.put_bytes(at, r, sizeof r);
    }

    static u8 sum(const u8* p, int n) {
        u8 s = 0;
        for (int i = 0; i < n; ++i) s = static_cast<u8>(s + p[i]);
        return s;
    }

    // Writes just the first 8 bytes of the header. Calling it on an existing table changes the
    // stated length and leaves the contents in place, which the malformed-table cases use.
    void put_table_header(u64 at, const char* signature, u32 length) {
        memory.put_bytes(at, signature, 4);
        memory.put(at + 4, length);
    }

    void put_root(u64 at, const char* signature, const std::vector<u64>& entries, u32 entry_bytes) {
        // Entries follow the 36-byte header, 4 bytes each in an RSDT and 8 in an XSDT: three RSDT
        // entries give a length of 48.
        put_table_header(at, signature, static_cast<u32>(36 + entries.size() * entry_bytes));
        // Copying the first entry_bytes of a u64 yields its low half for an RSDT, which relies on
        // a little-endian host.
        for (usize i = 0; i < entries.size(); ++i) memory.put_bytes(at + 36 + i * entry_bytes, &entries[i], entry_bytes);
    }

    // Type 1 is a memory range and type 0 a processor. Bit 1 of flags marks memory as
    // hot-pluggable.
    struct affinity {
        u8 type;
        u8 length;
        u64 base;
        u64 size;
        u32 flags;
    };

    void put_srat(u64 at, const std::vector<affinity>& subtables) {
        // Subtables begin after the 36-byte header and 12 reserved bytes.
        u64 sub = at + 48;
        for (const affinity& a : subtables) {
            memory.put(sub, a.type);
            memory.put(sub + 1, a.length);
            // The last field ends at byte 32, so a shorter subtable gets none of them; writing
            // them would spill into its successor.
            if (a.length >= 32) {
                memory.put(sub + 8, a.base);
                memory.put(sub + 16, a.size);
                memory.put(sub + 28, a.flags);
            }
            // A subtable of length 0 still takes 40 bytes of the table, so a walk meets the zero
            // length inside the table and not at its end.
            sub += a.length ? a.length : 40;
        }
        // Comes last because the total length is known only after the subtables are laid out.
        put_table_header(at, "SRAT", static_cast<u32>(sub - at));
    }

    fake_physical_memory memory;
    boot_parameter_block block;
    std::string cmdline;
};

// Segment 0x9FC0 puts the extended area at 0x9FC00, and the RSDP at 0x9FC10 lies one paragraph
// into it. For segment 0x40 a valid RSDP waits at 0x420, so the case fails if that area is
// searched after all. The one at 0xF0008 is valid too and is missed only because the search moves
// in steps of 16.
TEST_F(acpi_lookup, RootPointerSearchInLowMemory) {
    struct Case {
        const char* name;
        u16 ebda_segment;
        u64 ebda_rsdp;    // 0 = none placed
        u64 bios_rsdp;
        u8 revision;
        bool break_checksum;
        bool break_extended;
        u64 expected;
    };
    const Case cases[] = {
        {"bios area only", 0, 0, 0xF0000, 2, false, false, 0xF0000},
        {"extended data area first", 0x9FC0, 0x9FC10, 0xF0000, 2, false, false, 0x9FC10},
        {"segment 0x40 is not looked at", 0x40, 0x420, 0xE0010, 2, false, false, 0xE0010},
        {"last paragraph of the bios area", 0, 0, 0xFFFF0, 0, false, false, 0xFFFF0},
        {"revision 0 ignores the extended checksum", 0, 0, 0xF0000, 0, false, true, 0xF0000},
        {"revision 2 needs the extended checksum", 0, 0, 0xF0000, 2, false, true, 0},
        {"first checksum broken", 0, 0, 0xF0000, 0, true, false, 0},
        {"off the 16-byte grid", 0, 0, 0xF0008, 0, false, false, 0},
        {"nothing anywhere", 0x9FC0, 0, 0, 0, false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        memory.put(ebda_segment_word, c.ebda_segment);
        if (c.ebda_rsdp) put_rsdp(c.ebda_rsdp, c.revision, 0x1000, 0x2000, c.break_checksum, c.break_extended);
        if (c.bios_rsdp) put_rsdp(c.bios_rsdp, c.revision, 0x1000, 0x2000, c.break_checksum, c.break_extended);
        EXPECT_EQ(find_acpi_rsdp(), c.expected);
    }
}

// The block's address lies outside the fake memory regions, so it has to be returned without being
// read. A valid RSDP in low memory would show up as 0xF0000 if the search ran first.
TEST_F(acpi_lookup, LoaderRootPointerWinsWithoutLooking) {
    put_rsdp(0xF0000, 2, 0x1000, 0x2000);
    block.rsdp_physical_address = 0x7654'3210;
    set_system_table_address(block, 0);
    block.efi_loader_info.loader_tag = loader_tag_efi64;  // would be fatal if looked at
    EXPECT_EQ(find_acpi_rsdp(), 0x7654'3210u);
}

// A 64-bit system table at 0x7000'0000 with its configuration entries at
// 0x7000'1000, or the 32-bit shapes of both.
class efi_tables : public acpi_lookup {
public:
    // The table address is only passed through: values such as 0xA0000 and 0xB0000 have no fake
    // memory behind them.
    struct entry {
        EFI_GUID guid;
        u64 table;
    };

    void put_system_table(bool wide, const std::vector<entry>& entries) {
        constexpr u64 system_table = 0x7000'0000;
        constexpr u64 config = 0x7000'1000;
        block.efi_loader_info.loader_tag = wide ? loader_tag_efi64 : loader_tag_efi32;
        set_system_table_address(block, system_table);
        const u32 count = static_cast<u32>(entries.size());
        // The entry count sits at 0x68 in the 64-bit system table and at 0x40 in the 32-bit one,
        // each followed by the address of the entries at 0x70 or 0x44.
        memory.put(system_table + (wide ? 0x68 : 0x40), count);
        if (wide) {
            memory.put(system_table + 0x70, config);
        } else {
            memory.put(system_table + 0x44, static_cast<u32>(config));
        }
        // An entry is a 16-byte GUID and an address of 8 or 4 bytes. In the 32-bit form entry 2
        // starts at 0x7000'1028 and its address at 0x7000'1038.
        const u64 stride = wide ? 24 : 20;
        for (usize i = 0; i < entries.size(); ++i) {
            memory.put(config + i * stride, entries[i].guid);
            memory.put_bytes(config + i * stride + 16, &entries[i].table, wide ? 8 : 4);
        }
    }

    static constexpr EFI_GUID other_guid{0x12345678, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
};

TEST_F(efi_tables, RootPointerFromConfigurationTables) {
    struct Case {
        const char* name;
        bool wide;
        std::vector<entry> entries;
        u64 expected;
    };
    const Case cases[] = {
        {"2.0 table preferred even when listed later", true,
         {{other_guid, 0x1}, {ACPI_TABLE_GUID, 0xA0000}, {ACPI_20_TABLE_GUID, 0xB0000}}, 0xB0000},
        {"1.0 table when there is no 2.0 one", true, {{other_guid, 0x1}, {ACPI_TABLE_GUID, 0xA0000}}, 0xA0000},
        {"32-bit firmware: 20-byte entries", false,
         {{other_guid, 0x1}, {ACPI_TABLE_GUID, 0xA0000}, {ACPI_20_TABLE_GUID, 0xB0000}}, 0xB0000},
        {"neither: low memory is searched", true, {{other_guid, 0x1}}, 0xE0040},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // Present in every case, so an EFI lookup that finds nothing gives 0xE0040, which no
        // configuration entry names.
        put_rsdp(0xE0040, 0, 0x1000, 0);
        put_system_table(c.wide, c.entries);
        EXPECT_EQ(find_acpi_rsdp(), c.expected);
    }
}

TEST_F(efi_tables, ExtensionRecordMovesTheConfigurationTable) {
    put_system_table(true, {{ACPI_20_TABLE_GUID, 0xB0000}});
    // The same count, but the entries live elsewhere.
    const u64 record = 0x7000'2000;
    // The record header takes 16 bytes and its last field counts the payload. The address occupies
    // payload bytes 0x10 to 0x17, so 0x18 is the smallest length that holds it and 0x17 is one
    // byte short.
    memory.put(record, extension_record{0, static_cast<u32>(extension_kind::ext_efi_tables), 0x18});
    memory.put(record + 16 + 0x10, u64{0x7000'3000});
    memory.put(0x7000'3000, ACPI_20_TABLE_GUID);
    memory.put(0x7000'3000 + 16, u64{0xC0000});
    block.boot_protocol_header.extension_chain = record;
    EXPECT_EQ(find_acpi_rsdp(), 0xC0000u);

    // A record too short to hold the address names none either: the bytes
    // behind its end are not its own.
    memory.put(record, extension_record{0, static_cast<u32>(extension_kind::ext_efi_tables), 0x17});
    EXPECT_EQ(find_acpi_rsdp(), 0xB0000u);

    // A record that names no table leaves the firmware's in use.
    memory.put(record, extension_record{0, static_cast<u32>(extension_kind::ext_efi_tables), 0x18});
    memory.put(record + 16 + 0x10, u64{0});
    EXPECT_EQ(find_acpi_rsdp(), 0xB0000u);
}

TEST_F(efi_tables, ConfigTableAddressRefusals) {
    u64 table = 0;
    u32 count = 0;
    // Everything is valid at first, so each refusal below has a single cause.
    put_system_table(true, {{ACPI_TABLE_GUID, 0xA0000}});
    EXPECT_EQ(efi_config_table_addr(&block, nullptr, &count), -22);
    EXPECT_EQ(efi_config_table_addr(&block, &table, nullptr), -22);
    block.efi_loader_info.loader_tag = four_character_tag("EL16");
    EXPECT_EQ(efi_config_table_addr(&block, &table, &count), -22);
    // The table address and count are correct and the GUID is listed, so the 0 can come only from
    // the unknown loader tag.
    EXPECT_EQ(efi_vendor_table_by_guid(&block, 0x7000'1000, 1, guid_halves(ACPI_TABLE_GUID).low,
                                       guid_halves(ACPI_TABLE_GUID).high),
              0u);
    // A known tag again, which leaves the missing system table as the only reason to refuse.
    block.efi_loader_info.loader_tag = loader_tag_efi32;
    set_system_table_address(block, 0);
    EXPECT_EQ(efi_config_table_addr(&block, &table, &count), -22);
}

TEST_F(efi_tables, UnusableEfiInformationHalts) {
    struct Case {
        const char* name;
        u64 system_table;
        bool zero_config_table;
        const char* message;
    };
    const Case cases[] = {
        {"no system table", 0, false, "EFI support advertised, but unable to locate system table."},
        {"no configuration table", 0x7000'0000, true, "EFI config table not found."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        put_system_table(true, {{ACPI_TABLE_GUID, 0xA0000}});
        // Must follow put_system_table, which stores its own address in the block.
        set_system_table_address(block, c.system_table);
        // This is the 64-bit system table's pointer to its configuration entries; the count stays
        // 1.
        if (c.zero_config_table) memory.put(u64{0x7000'0070}, u64{0});
        auto& out = fake::capture_console();
        // The fake CPU turns the halt into an exception, so the test goes on and can check what
        // was printed before it.
        EXPECT_THROW((void)find_acpi_rsdp(), fake::cpu_halted);
        EXPECT_EQ(out, std::string("\r\n\r\n") + c.message + "\r\n\r\n -- System halted");
    }
}

// RSDP at 0xF0000; RSDT at 0x7000'4000 and XSDT at 0x7000'5000, each naming
// a table that is not an SRAT first; the SRAT behind the XSDT at
// 0x7000'6000, the one behind the RSDT at 0x7000'8000.
class srat_walk : public acpi_lookup {
public:
    void SetUp() override {
        acpi_lookup::SetUp();
        // Naming the RSDP in the block makes the walk independent of the low-memory search.
        block.rsdp_physical_address = 0xF0000;
        put_rsdp(0xF0000, 2, 0x7000'4000, 0x7000'5000);
        put_table_header(0x7000'3000, "APIC", 36);
        // The 0 between the two addresses checks that an empty entry is skipped and does not end
        // the walk, since the SRAT comes after it.
        put_root(0x7000'4000, "RSDT", {0x7000'3000, 0, 0x7000'8000}, 4);
        put_root(0x7000'5000, "XSDT", {0x7000'3000, 0, 0x7000'6000}, 8);
        // Two of the five subtables count. The 16-byte one in front checks that the walk advances
        // by each subtable's own length.
        put_srat(0x7000'6000, {
            {0, 16, 0, 0, 0},                               // processor affinity
            {1, 40, 0x0, 0xA0000, 1},                       // kept
            {1, 40, 0x1'0000'0000, 0x4000'0000, 1 | 2},     // hot-pluggable
            {1, 40, 0x2'0000'0000, 0, 1},                   // empty
            {1, 40, 0x10'0000, 0x7FF0'0000, 1},             // kept
        });
        // One range here against two behind the XSDT lets a bare count tell which root table was
        // used. Flags of 0 still count, so the enabled bit is not required.
        put_srat(0x7000'8000, {{1, 40, 0x5000'0000, 0x1000'0000, 0}});
    }

    std::vector<memory_region> collected() {
        // The ranges land in a global array. Copying only the first n leaves out whatever an
        // earlier call stored behind them.
        const u32 n = collect_immovable_ranges();
        return {immovable_ranges, immovable_ranges + n};
    }
};

TEST_F(srat_walk, NonHotPluggableRangesThroughTheRightRootTable) {
    const std::vector<memory_region> through_xsdt = {{0x0, 0xA0000}, {0x10'0000, 0x7FF0'0000}};
    const std::vector<memory_region> through_rsdt = {{0x5000'0000, 0x1000'0000}};
    struct Case {
        const char* name;
        const char* cmdline;
        u8 revision;
        u64 xsdt;
        std::vector<memory_region> expected;
    };
    const Case cases[] = {
        {"XSDT by default", "", 2, 0x7000'5000, through_xsdt},
        {"acpi=rsdt", "acpi=rsdt", 2, 0x7000'5000, through_rsdt},
        {"revision 1 has no XSDT", "", 1, 0x7000'5000, through_rsdt},
        {"XSDT address 0", "", 2, 0, through_rsdt},
        {"acpi=off", "acpi=off", 2, 0x7000'5000, {}},
        {"acpi=offx is not off", "acpi=offx", 2, 0x7000'5000, through_xsdt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // No new SetUp is needed, because each case rewrites the RSDP, with valid checksums, and
        // the command line, and nothing else varies. The XSDT address stays nonzero for revision
        // 1, so the revision alone must rule it out.
        put_rsdp(0xF0000, c.revision, 0x7000'4000, c.xsdt);
        set_command_line(c.cmdline);
        EXPECT_EQ(collected(), c.expected);
    }
}

TEST_F(srat_walk, RootPointerFromTheCommandLine) {
    // A second RSDP that only the option names, pointing at the RSDT's SRAT.
    put_rsdp(0xE0100, 0, 0x7000'4000, 0);
    // The count identifies the RSDP in use: 1 for the option's, which leads to the RSDT, 2 for the
    // block's, which leads to the XSDT, and 0 for none. Valid RSDPs stand at 0xF0000 and 0xE0100
    // throughout, so the 0 in the last case also shows that collecting ranges does not search low
    // memory.
    struct Case {
        const char* name;
        const char* cmdline;
        u64 block_rsdp;
        u32 expected_count;
        const char* warning;
    };
    const Case cases[] = {
        {"option wins", "acpi_rsdp=0xE0100", 0xF0000, 1, ""},
        {"plain hex", "acpi_rsdp=e0100", 0xF0000, 1, ""},
        {"19 characters: ignored", "acpi_rsdp=0x000000000000E0100", 0xF0000, 2,
         "\r\n\r\nacpi_rsdp= value too long; ignoring\r\n\r\n"},
        {"18 characters still count", "acpi_rsdp=0x00000000000E0100", 0xF0000, 1, ""},
        {"not a number: the block's", "acpi_rsdp=zz", 0xF0000, 2, ""},
        {"neither", "acpi_rsdp=0", 0, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto& out = fake::capture_console();
        block.rsdp_physical_address = c.block_rsdp;
        set_command_line(c.cmdline);
        EXPECT_EQ(collect_immovable_ranges(), c.expected_count);
        EXPECT_EQ(out, c.warning);
    }
    serial_port_base = 0;
}

// A zero-length or too short subtable discards the ranges already found, giving 0, while a
// subtable cut off by the table's length merely ends the walk and keeps the earlier ones. The XSDT
// length of 43 is one byte less than the header plus one 8-byte entry.
TEST_F(srat_walk, MalformedTablesMeanNoRestriction) {
    struct Case {
        const char* name;
        void (*spoil)(srat_walk&);
        u32 expected;
    };
    const Case cases[] = {
        {"subtable of length 0", [](srat_walk& t) { t.put_srat(0x7000'6000, {{1, 40, 0, 0x1000, 0}, {0, 0, 0, 0, 0}}); }, 0},
        {"XSDT too short for one entry", [](srat_walk& t) { t.put_table_header(0x7000'5000, "XSDT", 43); }, 0},
        {"no SRAT listed", [](srat_walk& t) { t.put_root(0x7000'5000, "XSDT", {0x7000'3000}, 8); }, 0},
        {"RSDT address 0", [](srat_walk& t) { t.put_rsdp(0xF0000, 0, 0, 0); }, 0},
        {"last subtable cut by the length", [](srat_walk& t) {
             t.put_srat(0x7000'6000, {{1, 40, 0, 0x1000, 0}, {1, 40, 0x10000, 0x1000, 0}});
             // The stated length of 89 takes in just the first byte of the second subtable, so its
             // length byte is already outside.
             t.put_table_header(0x7000'6000, "SRAT", 48 + 40 + 1);
         }, 1},
        // The fields of a memory subtable are read only where they lie in
        // the table and in the subtable itself.
        {"last memory subtable's fields cut by the length", [](srat_walk& t) {
             t.put_srat(0x7000'6000, {{1, 40, 0, 0x1000, 0}, {1, 40, 0x10000, 0x1000, 0}});
             // At 98 bytes the second subtable's type and length are inside the table, but its
             // base and size are not.
             t.put_table_header(0x7000'6000, "SRAT", 48 + 40 + 10);
         }, 1},
        {"memory subtable shorter than its fields", [](srat_walk& t) {
             // The 24-byte subtable ends before the flags at byte 28. Valid ranges stand on both
             // sides of it, yet the expected count is 0.
             t.put_srat(0x7000'6000, {{1, 40, 0, 0x1000, 0}, {1, 24, 0, 0, 0}, {1, 40, 0x10000, 0x1000, 0}});
         }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Repairs what the previous case spoiled, so each case differs from the good layout in one
        // way.
        SetUp();
        c.spoil(*this);
        EXPECT_EQ(collect_immovable_ranges(), c.expected);
    }
}

TEST_F(srat_walk, AFullTableIsNotTrusted) {
    // The limit is exact: 2047 ranges are returned, while 2048 give 0 and not a list that might be
    // incomplete.
    for (u32 n : {2047u, 2048u}) {
        SCOPED_TRACE(n);
        std::vector<affinity> many(n, affinity{1, 40, 0, 0x20'0000, 0});
        // Each range is 2 MiB and starts where the one before ends: range 2 covers 0x40'0000 up to
        // 0x60'0000, where range 3 begins. The expected 2047 therefore also shows that adjacent
        // ranges are not merged.
        for (u32 i = 0; i < n; ++i) many[i].base = u64{i} << 21;
        // Room for 2100 subtables, more than the 2048 of the larger round.
        memory.add(0x8000'0000, 48 + 40 * 2100);
        put_srat(0x8000'0000, many);
        put_root(0x7000'5000, "XSDT", {0x8000'0000}, 8);
        EXPECT_EQ(collect_immovable_ranges(), n == 2048 ? 0u : 2047u);
    }
}

}  // namespace
