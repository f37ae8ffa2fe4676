// Leaving boot services and the E820 conversion, against the fake firmware.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "efi/exit_boot.hpp"
#include "efi/firmware_call.hpp"
#include "efi/guids.hpp"
#include "efi/options.hpp"
#include "image/extension_chain.hpp"
#include "tests/fakes/fake_cpu.hpp"
#include "tests/fakes/fake_firmware.hpp"
#include "tests/fakes/fake_tdx.hpp"

namespace {
using fake::service;
using T = EFI_MEMORY_TYPE;

// Pages are 4 KiB each, so 0x100 pages from 0x10'0000 end at 0x20'0000, exactly where the next
// range in the merge cases begins.
struct descriptor {
    T type;
    u64 start;
    u64 pages;
    u64 attribute;
};
struct e820 {
    u64 base;
    u64 length;
    u32 kind;
};

// An EFI map as the final map would hold it, with the firmware's 48-byte stride.
struct final_map {
    std::vector<u8> bytes;
    // The storage starts zeroed at 48 bytes per descriptor, and the copy fills only the first
    // sizeof d bytes of each slot, so the tail of a slot stays zero.
    explicit final_map(const std::vector<descriptor> &list) : bytes(list.size() * 48)
    {
        for (size_t i = 0; i < list.size(); ++i) {
            EFI_MEMORY_DESCRIPTOR d{};
            d.Type = static_cast<u32>(list[i].type);
            d.PhysicalStart = list[i].start;
            d.NumberOfPages = list[i].pages;
            d.Attribute = list[i].attribute;
            // The slot offset uses the stride, not sizeof d: descriptor 2 starts at byte 96. Code
            // that steps by the structure's own size would misread everything after the first
            // descriptor.
            std::memcpy(bytes.data() + i * 48, &d, sizeof d);
        }
    }
    // Only the address of the bytes goes into the block, so this object must outlive the
    // conversion that reads the map through it.
    void describe(boot_parameter_block &block) const
    {
        block.efi_loader_info.descriptor_size = 48;
        block.efi_loader_info.memory_map_bytes = static_cast<u32>(bytes.size());
        set_memory_map_address(block.efi_loader_info, reinterpret_cast<u64>(bytes.data()));
    }
};

// Reads just the entries counted in the block itself; entries that went to a spill record do not
// show up here.
std::vector<e820> table_of(const boot_parameter_block &block)
{
    std::vector<e820> out;
    for (unsigned i = 0; i < block.e820_count; ++i)
        out.push_back({block.e820_ranges[i].range_base, block.e820_ranges[i].range_length,
                       block.e820_ranges[i].range_kind});
    return out;
}

// The expected list is the whole table in order, so an extra entry fails a case as surely as a
// wrong one.
struct conversion_case {
    const char *name;
    std::vector<descriptor> map;
    u8 nosoftreserve;
    std::vector<e820> expected;
};

TEST(E820Conversion, KindsAndMerging)
{
    // Unaccepted memory is accepted as it is converted, which only a guest
    // can do: this one is a TDX guest whose module accepts every page.
    fake::fake_cpu.set_cpuid(0x21, 0, fake::tdx_guest_signature);
    const u32 soft = 0xEFFF'FFFF;
    // Two ranges merge when the first ends where the second starts and both convert to the same
    // kind: 0x10'0000 plus 0x100 pages gives 0x20'0000, so one entry of 0x20'0000 bytes results.
    // The last case spaces its one-page ranges 0x2'0000 apart, so neighbours of equal kind, such
    // as types 1 to 4, still get an entry each and all sixteen can be checked.
    const conversion_case cases[] = {
        {"adjacent usable kinds merge",
         {{T::EfiConventionalMemory, 0x10'0000, 0x100, 0}, {T::EfiBootServicesData, 0x20'0000, 0x100, 0}},
         0,
         {{0x10'0000, 0x20'0000, 1}}},
        {"soft-reserved part stays apart",
         {{T::EfiConventionalMemory, 0x10'0000, 0x100, 0}, {T::EfiBootServicesData, 0x20'0000, 0x100, EFI_MEMORY_SP}},
         0,
         {{0x10'0000, 0x10'0000, 1}, {0x20'0000, 0x10'0000, soft}}},
        {"nosoftreserve merges it",
         {{T::EfiConventionalMemory, 0x10'0000, 0x100, 0}, {T::EfiBootServicesData, 0x20'0000, 0x100, EFI_MEMORY_SP}},
         1,
         {{0x10'0000, 0x20'0000, 1}}},
        {"a gap keeps reserved ranges apart",
         {{T::EfiReservedMemoryType, 0x1000, 1, 0}, {T::EfiReservedMemoryType, 0x3000, 1, 0}},
         0,
         {{0x1000, 0x1000, 2}, {0x3000, 0x1000, 2}}},
        {"unknown types leave no entry and do not break a merge",
         {{T::EfiConventionalMemory, 0x10'0000, 0x100, 0},
          {static_cast<T>(16), 0x9000'0000, 1, 0},
          {T::EfiLoaderCode, 0x20'0000, 0x100, 0}},
         0,
         {{0x10'0000, 0x20'0000, 1}}},
        {"every EFI type has its kind",
         {{static_cast<T>(0), 0x0000'0000, 1, 0},  {static_cast<T>(1), 0x0002'0000, 1, 0},
          {static_cast<T>(2), 0x0004'0000, 1, 0},  {static_cast<T>(3), 0x0006'0000, 1, 0},
          {static_cast<T>(4), 0x0008'0000, 1, 0},  {static_cast<T>(5), 0x000A'0000, 1, 0},
          {static_cast<T>(6), 0x000C'0000, 1, 0},  {static_cast<T>(7), 0x000E'0000, 1, 0},
          {static_cast<T>(8), 0x0010'0000, 1, 0},  {static_cast<T>(9), 0x0012'0000, 1, 0},
          {static_cast<T>(10), 0x0014'0000, 1, 0}, {static_cast<T>(11), 0x0016'0000, 1, 0},
          {static_cast<T>(12), 0x0018'0000, 1, 0}, {static_cast<T>(13), 0x001A'0000, 1, 0},
          {static_cast<T>(14), 0x001C'0000, 1, 0}, {static_cast<T>(15), 0x001E'0000, 1, 0}},
         0,
         {{0x0000'0000, 0x1000, 2}, {0x0002'0000, 0x1000, 1}, {0x0004'0000, 0x1000, 1}, {0x0006'0000, 0x1000, 1},
          {0x0008'0000, 0x1000, 1}, {0x000A'0000, 0x1000, 2}, {0x000C'0000, 0x1000, 2}, {0x000E'0000, 0x1000, 1},
          {0x0010'0000, 0x1000, 5}, {0x0012'0000, 0x1000, 3}, {0x0014'0000, 0x1000, 4}, {0x0016'0000, 0x1000, 2},
          {0x0018'0000, 0x1000, 2}, {0x001A'0000, 0x1000, 2}, {0x001C'0000, 0x1000, 7}, {0x001E'0000, 0x1000, 1}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The option lives outside the block, so it has to be set for each case before the
        // conversion reads it.
        efi_opt_nosoftreserve = c.nosoftreserve;
        auto block = std::make_unique<boot_parameter_block>();
        std::memset(block.get(), 0, sizeof *block);
        const final_map map(c.map);
        map.describe(*block);
        // An empty spill is enough here, since no case comes near the 128 entries the block holds.
        // That is also why the extension chain must still be 0 afterwards.
        ASSERT_EQ(efi_convert_memory_map_to_e820(block.get(), {}), EFI_SUCCESS);
        // The same value is expected for every case although the maps differ, so it is a fixed
        // figure and not a sum over the ranges.
        EXPECT_EQ(block->e801_memory_kib, 0x8000u);
        const auto got = table_of(*block);
        // Stops the case on a wrong count, which keeps the index below within the expected list.
        ASSERT_EQ(got.size(), c.expected.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].base, c.expected[i].base) << i;
            EXPECT_EQ(got[i].length, c.expected[i].length) << i;
            EXPECT_EQ(got[i].kind, c.expected[i].kind) << i;
        }
        EXPECT_EQ(block->boot_protocol_header.extension_chain, 0u);
        efi_opt_nosoftreserve = 0;
    }
}

// Builds n reserved one-page ranges that cannot merge: each starts 0x2000 after the last and
// covers 0x1000, leaving a one-page hole. So n descriptors give exactly n entries, which lets the
// tests aim at the 128 limit.
std::vector<descriptor> separate_ranges(unsigned n)
{
    std::vector<descriptor> list;
    for (unsigned i = 0; i < n; ++i)
        list.push_back({T::EfiReservedMemoryType, 0x100'0000 + i * 0x2000ull, 1, 0});
    return list;
}

// The count and linked fields matter only for cases that succeed; the loop leaves a failing case
// right after its status.
struct overflow_case {
    const char *name;
    unsigned descriptors;
    u64 spill_bytes;
    bool chain_has_record;
    EFI_STATUS status;
    unsigned count;
    bool linked;
};

TEST(E820Conversion, EntriesBeyond128Spill)
{
    // A spill record takes a 16-byte header and 20 bytes per entry, so the one entry beyond 128
    // needs 16 + 20 = 36 bytes. With 35 the conversion must report EFI_BUFFER_TOO_SMALL, the same
    // answer as with no record at all.
    const overflow_case cases[] = {
        {"exactly 128 links nothing", 128, 0, false, EFI_SUCCESS, 128, false},
        {"128 with a spill record allocated still links nothing", 128, 16 + 40 * 20, false, EFI_SUCCESS, 128, false},
        {"129 spills one entry", 129, 36, false, EFI_SUCCESS, 128, true},
        {"129 behind an existing record", 129, 36, true, EFI_SUCCESS, 128, true},
        {"129 without a spill record", 129, 0, false, EFI_BUFFER_TOO_SMALL, 0, false},
        {"129 with a spill record one byte short", 129, 35, false, EFI_BUFFER_TOO_SMALL, 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto block = std::make_unique<boot_parameter_block>();
        std::memset(block.get(), 0, sizeof *block);
        const final_map map(separate_ranges(c.descriptors));
        map.describe(*block);
        // The extra byte keeps the vector non-empty when the case has no spill. The 0xA5 fill
        // means that a zero read back from the header later was really written by the conversion.
        std::vector<u8> spill(c.spill_bytes + 1, 0xA5);
        // Zeroed, so its next_extension of 0 makes it the last record of the chain and the place
        // where a spill is to be hung.
        extension_record existing{};
        if (c.chain_has_record)
            block->boot_protocol_header.extension_chain = reinterpret_cast<u64>(&existing);
        // A case without spill bytes passes address 0 too, which stands for no record.
        const efi_e820_spill room{c.spill_bytes ? reinterpret_cast<u64>(spill.data()) : 0, c.spill_bytes};

        ASSERT_EQ(efi_convert_memory_map_to_e820(block.get(), room), c.status);
        if (c.status != EFI_SUCCESS)
            continue;
        EXPECT_EQ(block->e820_count, c.count);
        // Entry 127 is the last one in the block, at 0x100'0000 + 127 * 0x2000 = 0x10F'E000. Range
        // 128, at 0x110'0000, is the first to spill.
        EXPECT_EQ(block->e820_ranges[127].range_base, 0x100'0000 + 127 * 0x2000ull);
        const u64 head = block->boot_protocol_header.extension_chain;
        // The spill goes at the end of the chain: in the existing record's link if there is one,
        // otherwise in the head field of the block.
        const u64 linked = c.chain_has_record ? existing.next_extension : head;
        // Having room is not a reason to link it. With 128 entries everything fits in the block,
        // so the allocated record stays out of the chain.
        if (!c.linked) {
            EXPECT_EQ(linked, c.chain_has_record ? 0 : 0u);
            continue;
        }
        ASSERT_EQ(linked, reinterpret_cast<u64>(spill.data()));
        extension_record header;
        std::memcpy(&header, spill.data(), sizeof header);
        EXPECT_EQ(header.next_extension, 0u);
        EXPECT_EQ(header.extension_kind, 1u);
        // The payload size leaves out the header: 36 - 16 = 20 bytes, one entry.
        EXPECT_EQ(header.payload_bytes, 20u);
        e820_range_descriptor spilled;
        std::memcpy(&spilled, spill.data() + 16, sizeof spilled);
        EXPECT_EQ(spilled.range_base, 0x100'0000 + 128 * 0x2000ull);
        EXPECT_EQ(spilled.range_length, 0x1000u);
        EXPECT_EQ(spilled.range_kind, 2u);
    }
}

// A loader's chain that loops has no last record: the spill is not hung on
// it and the chain is left as the loader made it.
TEST(E820Conversion, SpillIsNotHungOnALoopingChain)
{
    auto block = std::make_unique<boot_parameter_block>();
    std::memset(block.get(), 0, sizeof *block);
    const final_map map(separate_ranges(129));
    map.describe(*block);
    std::vector<u8> spill(37, 0xA5);
    extension_record looping{};
    // The record names itself as its successor, so following the links never reaches 0.
    looping.next_extension = reinterpret_cast<u64>(&looping);
    block->boot_protocol_header.extension_chain = reinterpret_cast<u64>(&looping);

    // The 36 bytes offered are enough for the one spilled entry, so the error can come only from
    // the chain.
    EXPECT_EQ(efi_convert_memory_map_to_e820(block.get(), {reinterpret_cast<u64>(spill.data()), 36}),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(looping.next_extension, reinterpret_cast<u64>(&looping));
}

// A firmware whose map holds exactly `n` descriptors, the backed ranges included.
void shape_map(fake::firmware &fw, unsigned n)
{
    // Ranges are only added, so n must not be smaller than the number the fake firmware starts
    // with. Each new address depends on the current map size, which keeps the added one-page
    // ranges from touching each other.
    while (fw.map.size() < n)
        fw.add_range(T::EfiReservedMemoryType, 0xE000'0000 + fw.map.size() * 0x2000ull, 1);
}

// Returns the address stored with the matching configuration table, or 0 when none was installed.
u64 published_map(const fake::firmware &fw)
{
    for (const auto &[guid, table] : fw.config_tables)
        if (efi_guid_equal(guid, BOOT_MEMORY_MAP_CONFIG_GUID))
            return table;
    return 0;
}

// The block must be declared before the context, because members are initialised in declaration
// order and the context takes pointers into the block. The spill is filled in by exit_boot and
// then handed on to the E820 conversion.
struct exit_fixture {
    std::unique_ptr<boot_parameter_block> block{new boot_parameter_block{}};
    efi_exit_boot_context context{block.get(), &block->efi_loader_info};
    efi_e820_spill spill{};
    EFI_STATUS run(fake::firmware &fw)
    {
        // This flag outlives a single run, so it is cleared first; otherwise a case that fails
        // before the exit call would see the value left by an earlier one.
        efi_exit_boot_services_called = false;
        return exit_boot(fw.image_handle, &context, &spill);
    }
};

TEST(ExitBoot, LeavesWithThePublishedMapInBothWidths)
{
    for (const bool wide : {true, false}) {
        SCOPED_TRACE(wide ? "64-bit" : "32-bit");
        fake::firmware fw(wide);
        exit_fixture f;
        ASSERT_EQ(f.run(fw), EFI_SUCCESS);
        EXPECT_TRUE(fw.exited_boot_services);
        const efi_loader_info &info = f.block->efi_loader_info;
        EXPECT_EQ(info.loader_tag, wide ? four_character_tag("EL64") : four_character_tag("EL32"));
        EXPECT_EQ(system_table_address(info), fw.system_table);
        EXPECT_EQ(info.descriptor_size, 48u);
        EXPECT_EQ(info.descriptor_version, 1u);
        EXPECT_EQ(info.memory_map_bytes, fw.map.size() * 48);
        const u64 published = published_map(fw);
        // The descriptors begin 0x28 bytes into the published table, so the loader info points
        // into that same allocation and not at a copy.
        EXPECT_EQ(memory_map_address(info), published + 0x28);
        EXPECT_EQ(fw.pool.size(), 1u) << "only the published map stays";
        EXPECT_EQ(f.spill.record, 0u);

        // The conversion runs after boot services are gone, so it must manage without calling
        // them; the call count below checks that.
        ASSERT_EQ(efi_convert_memory_map_to_e820(f.block.get(), f.spill), EFI_SUCCESS);
        EXPECT_GT(f.block->e820_count, 0u);
        EXPECT_EQ(fw.calls_after_exit, 0u);
    }
}

TEST(ExitBoot, WorkingMapSizesTheSpillRecord)
{
    // Spill entries are descriptors - 96, although the block holds 128, so space is set aside 32
    // descriptors early. 97 gives one entry, 16 + 20 = 36 bytes, and 140 gives 44 entries.
    struct spill_case {
        unsigned descriptors;
        u64 spill_bytes;
    } cases[] = {{96, 0}, {97, 36}, {140, 16 + 44 * 20}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.descriptors);
        fake::firmware fw(true);
        shape_map(fw, c.descriptors);
        exit_fixture f;
        ASSERT_EQ(f.run(fw), EFI_SUCCESS);
        EXPECT_EQ(f.spill.bytes, c.spill_bytes);
        EXPECT_EQ(f.spill.record != 0, c.spill_bytes != 0);
        if (c.spill_bytes) {
            EXPECT_EQ(fw.pool.at(f.spill.record), c.spill_bytes);
        }
        EXPECT_EQ(fw.pool.size(), c.spill_bytes ? 2u : 1u);
    }
}

TEST(ExitBoot, ChangedMapIsReadAgainIntoTheSameBuffer)
{
    for (const bool wide : {true, false}) {
        SCOPED_TRACE(wide ? "64-bit" : "32-bit");
        fake::firmware fw(wide);
        fw.change_map_after_get = {4};  // right after the final map was read
        exit_fixture f;
        // Taken before the run: the change during it adds one descriptor, so the size published at
        // the end must be that of before + 1.
        const u64 before = fw.map.size();
        ASSERT_EQ(f.run(fw), EFI_SUCCESS);
        EXPECT_EQ(fw.count(service::ExitBootServices), 2u);
        // Four reads come before the first exit attempt. The refusal of the outdated map leads to
        // the fifth, and the second attempt then succeeds.
        EXPECT_EQ(fw.count(service::GetMemoryMap), 5u);
        EXPECT_EQ(f.block->efi_loader_info.memory_map_bytes, (before + 1) * 48) << "describes the second map";
        EXPECT_EQ(memory_map_address(f.block->efi_loader_info), published_map(fw) + 0x28);
        EXPECT_EQ(fw.calls_after_exit, 0u);
    }
}

// nth counts calls of the chosen service from 1. exit_called tells whether ExitBootServices was
// attempted, not whether it worked, so it is true even in cases where the firmware refuses.
struct exit_failure {
    const char *name;
    unsigned descriptors;
    std::set<unsigned> map_changes;
    service which;
    unsigned nth;
    EFI_STATUS injected;
    EFI_STATUS status;
    bool exit_called;
    size_t pool_left;
};

TEST(ExitBoot, Failures)
{
    // With 97 descriptors a spill record is needed, which makes it the second pool allocation;
    // with 10 there is none. Only one retry is made: changes after reads 4 and 5 spoil both
    // attempts and EFI_INVALID_PARAMETER comes back. A failed read before the first attempt is
    // reported as EFI_LOAD_ERROR, while a failed fifth read keeps the firmware's own status.
    const exit_failure cases[] = {
        {"working map", 10, {}, service::AllocatePool, 1, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES, false, 0},
        {"spill record", 97, {}, service::AllocatePool, 2, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES, false, 0},
        {"final map", 97, {}, service::GetMemoryMap, 3, EFI_DEVICE_ERROR, EFI_LOAD_ERROR, false, 1},
        {"exit refused otherwise", 10, {}, service::ExitBootServices, 1, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, true, 1},
        {"map changes twice", 10, {4, 5}, service::count, 0, 0, EFI_INVALID_PARAMETER, true, 1},
        {"second read fails", 10, {4}, service::GetMemoryMap, 5, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, true, 1},
        {"second read claims more than its buffer", 10, {4}, service::count, 0, 0, EFI_LOAD_ERROR, true, 1},
    };
    for (const bool wide : {true, false}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (wide ? " (64-bit)" : " (32-bit)"));
            fake::firmware fw(wide);
            shape_map(fw, c.descriptors);
            fw.change_map_after_get = c.map_changes;
            // service::count is no real service here but marks a case that injects no failure.
            if (c.which != service::count)
                fw.fail(c.which, c.nth, c.injected);
            // Matches only the last case: the final map case also expects EFI_LOAD_ERROR, but
            // without an exit call. The firmware then reports 0x10'0000 bytes too many from the
            // fifth read on, more than the buffer can hold.
            if (c.status == EFI_LOAD_ERROR && c.exit_called) {
                fw.told_extra_bytes = 0x10'0000;
                fw.told_extra_from_get = 5;
            }
            exit_fixture f;
            EXPECT_EQ(f.run(fw), c.status);
            EXPECT_FALSE(fw.exited_boot_services);
            EXPECT_EQ(efi_exit_boot_services_called, c.exit_called);
            EXPECT_EQ(fw.pool.size(), c.pool_left);
        }
    }
}
}  // namespace
