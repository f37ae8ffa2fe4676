// The memory library against the fake firmware, in both firmware widths.
#include <gtest/gtest.h>

#include "efi/firmware_call.hpp"
#include "efi/guids.hpp"
#include "efi/memory_map.hpp"
#include "efi/options.hpp"
#include "tests/fakes/fake_firmware.hpp"

namespace {
using fake::service;
// Unit for range and slot sizes; 2 * MiB is also the alignment the random-slot tests pass.
constexpr u64 MiB = 1ull << 20;
// Serves as "no upper limit", as the largest 64-bit value and, for wide firmware, as a mask that
// keeps a whole call slot.
constexpr u64 all_ones = ~u64{0};
constexpr u32 conventional = static_cast<u32>(EFI_MEMORY_TYPE::EfiConventionalMemory);

// One firmware memory range. The byte count is divided by the page size before it reaches the
// fake, so it must be a multiple of 4096 or the tail is lost.
struct range {
    u32 type;
    u64 start;
    u64 bytes;
    u64 attribute;
};

// Inputs and result of one random-slot request. The address counts only when the status is
// EFI_SUCCESS; on failure the test expects the caller's variable untouched, whatever this field
// says.
struct slot_case {
    const char *name;
    std::vector<range> ranges;
    u64 size;
    u32 random;
    u64 highest;
    u8 nosoftreserve;
    EFI_STATUS status;
    u64 address;
};

// A slot is an aligned address from which the whole size fits inside one range, at or above 16 MiB
// and with its last byte no higher than the limit. Ranges of 4 MiB at 0x1000000 and 2 MiB at
// 0x8000000 give a 2 MiB request three slots: 0x1000000, 0x1200000 and 0x8000000. Random 0 picks
// the first of them, all ones the last.
TEST(RandomSlot, ChoosesAmongFittingSlots)
{
    // 68 MiB, a multiple of the 2 MiB alignment. Placed at 0x1000000 its last byte is 0x53FFFFF,
    // so a limit of 0x53FFFFE already leaves no slot.
    const u64 kernel = 0x440'0000;
    // Once one range has the more-reliable attribute, ordinary ranges stop counting, before or
    // after it in the map. The cut range shows that the limit names the last usable byte: with
    // 0x13FFFFF, slots at 0x1000000 and 0x1200000 remain of the four in 8 MiB.
    const slot_case cases[] = {
        {"one exact slot", {{conventional, 0x100'0000, 0x440'0000, 0}}, kernel, 0xFFFF'FFFF, all_ones, 0,
         EFI_SUCCESS, 0x100'0000},
        {"one byte short has none", {{conventional, 0x100'0000, 0x440'0000, 0}}, kernel, 0,
         0x100'0000 + kernel - 2, 0, EFI_OUT_OF_RESOURCES, 0},
        {"below the lowest address is skipped", {{conventional, 0, 0x100'0000, 0}}, 2 * MiB, 0, all_ones, 0,
         EFI_OUT_OF_RESOURCES, 0},
        {"random 0 takes the first slot in map order",
         {{conventional, 0x100'0000, 6 * MiB, 0}, {conventional, 0x800'0000, 2 * MiB, 0}}, 2 * MiB, 0, all_ones,
         0, EFI_SUCCESS, 0x100'0000},
        {"all ones over three slots takes the last",
         {{conventional, 0x100'0000, 4 * MiB, 0}, {conventional, 0x800'0000, 2 * MiB, 0}}, 2 * MiB, 0xFFFF'FFFF,
         all_ones, 0, EFI_SUCCESS, 0x800'0000},
        {"unaligned start rounds up", {{conventional, 0x110'0000, 4 * MiB, 0}}, 2 * MiB, 0, all_ones, 0,
         EFI_SUCCESS, 0x120'0000},
        {"reliable memory only, random 0",
         {{conventional, 0x100'0000, 8 * MiB, 0}, {conventional, 0x800'0000, 2 * MiB, EFI_MEMORY_MORE_RELIABLE}},
         2 * MiB, 0, all_ones, 0, EFI_SUCCESS, 0x800'0000},
        {"reliable memory only, random all ones",
         {{conventional, 0x100'0000, 8 * MiB, 0}, {conventional, 0x800'0000, 2 * MiB, EFI_MEMORY_MORE_RELIABLE},
          {conventional, 0xA00'0000, 8 * MiB, 0}},
         2 * MiB, 0xFFFF'FFFF, all_ones, 0, EFI_SUCCESS, 0x800'0000},
        {"hot-pluggable memory is skipped",
         {{conventional, 0x100'0000, 2 * MiB, EFI_MEMORY_HOT_PLUGGABLE}, {conventional, 0x400'0000, 2 * MiB, 0}},
         2 * MiB, 0, all_ones, 0, EFI_SUCCESS, 0x400'0000},
        {"soft-reserved memory is skipped",
         {{conventional, 0x100'0000, 2 * MiB, EFI_MEMORY_SP}, {conventional, 0x400'0000, 2 * MiB, 0}}, 2 * MiB, 0,
         all_ones, 0, EFI_SUCCESS, 0x400'0000},
        {"soft-reserved memory serves with nosoftreserve",
         {{conventional, 0x100'0000, 2 * MiB, EFI_MEMORY_SP}, {conventional, 0x400'0000, 2 * MiB, 0}}, 2 * MiB, 0,
         all_ones, 1, EFI_SUCCESS, 0x100'0000},
        {"other types never serve",
         {{static_cast<u32>(EFI_MEMORY_TYPE::EfiBootServicesData), 0x100'0000, 8 * MiB, 0}}, 2 * MiB, 0, all_ones,
         0, EFI_OUT_OF_RESOURCES, 0},
        {"highest cuts a range", {{conventional, 0x100'0000, 8 * MiB, 0}}, 2 * MiB, 0xFFFF'FFFF, 0x140'0000 - 1,
         0, EFI_SUCCESS, 0x120'0000},
        // Its end would lie one byte below its start, the whole address
        // space as slots.
        {"a range of no pages has no slot", {{conventional, 0, 0, 0}, {conventional, 0x100'0000, 4 * MiB, 0}},
         2 * MiB, 0xFFFF'FFFF, all_ones, 0, EFI_SUCCESS, 0x120'0000},
    };
    for (bool wide : {true, false}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (wide ? " (64-bit)" : " (32-bit)"));
            fake::firmware fw(wide);
            // The fake starts with a map of its own, whose ranges would add slots and shift the
            // choice.
            fw.map.clear();
            for (const auto &r : c.ranges)
                fw.add_range(static_cast<EFI_MEMORY_TYPE>(r.type), r.start, r.bytes / EFI_PAGE_SIZE, r.attribute);
            // The allocator takes this option from a global, not from an argument, so it has to be
            // set before the call and put back afterwards for the next case.
            efi_opt_nosoftreserve = c.nosoftreserve;
            // A value no case expects as an address, so a write on a failing path shows up.
            u64 address = 0xDEAD;
            EXPECT_EQ(efi_alloc_random_slot(c.size, 2 * MiB, &address, c.random, EFI_MEMORY_TYPE::EfiLoaderCode,
                                            0x100'0000, c.highest),
                      c.status);
            EXPECT_EQ(address, c.status == EFI_SUCCESS ? c.address : 0xDEAD);
            EXPECT_TRUE(fw.pool.empty()) << "the private map is freed";
            if (c.status == EFI_SUCCESS) {
                // One request means the slot was computed from the map first and then asked for
                // once, not found by trying addresses. The count is in pages: 2 MiB becomes 512.
                ASSERT_EQ(fw.page_requests.size(), 1u);
                EXPECT_EQ(fw.page_requests[0].memory_type, static_cast<u32>(EFI_MEMORY_TYPE::EfiLoaderCode));
                EXPECT_EQ(fw.page_requests[0].count, c.size / EFI_PAGE_SIZE);
            }
            efi_opt_nosoftreserve = 0;
        }
    }
}

// The 8 MiB range offers four 2 MiB slots, so the allocator could try another address after the
// refusal. The contract is that it doesn't: the firmware's status goes straight to the caller, and
// the map buffer is still freed.
TEST(RandomSlot, FirmwareRefusalIsReturnedWithoutRetry)
{
    fake::firmware fw(true);
    fw.map.clear();
    fw.add_range(EFI_MEMORY_TYPE::EfiConventionalMemory, 0x100'0000, 8 * MiB / EFI_PAGE_SIZE);
    // The number is the one-based call of that service that fails, here the first.
    fw.fail(service::AllocatePages, 1, EFI_NOT_FOUND);
    u64 address = 0;
    EXPECT_EQ(efi_alloc_random_slot(2 * MiB, 2 * MiB, &address, 0, EFI_MEMORY_TYPE::EfiLoaderCode, 0x100'0000,
                                    all_ones),
              EFI_NOT_FOUND);
    EXPECT_EQ(fw.count(service::AllocatePages), 1u);
    EXPECT_TRUE(fw.pool.empty());
}

// The allocator needs pool memory for its private copy of the map. Without it there are no slots
// to count, so the error must surface before a page request is made.
TEST(RandomSlot, MapFailureIsReturned)
{
    fake::firmware fw(true);
    fw.fail(service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
    u64 address = 0;
    EXPECT_EQ(efi_alloc_random_slot(2 * MiB, 2 * MiB, &address, 0, EFI_MEMORY_TYPE::EfiLoaderCode, 0x100'0000,
                                    all_ones),
              EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fw.count(service::AllocatePages), 0u);
}

// Here EFI_SUCCESS means that the request is good enough to reach the firmware, not that the call
// returns success: the test lets the firmware refuse it.
struct below_case {
    const char *name;
    bool wide;
    u64 size;
    u64 highest;
    EFI_STATUS status;
    u64 requested_limit;  // what the firmware was asked for, when it was asked
    u64 pages;
};

// Splits requests into those refused by the library itself and those passed on. Size 0x1001 rounds
// up to 2 pages. A size of all_ones - 10 would wrap to 0 pages when rounded, and 0x100000000000
// bytes are 0x100000000 pages, whose low 32 bits are 0, so both must be refused beforehand. A
// limit of 0xFFF still holds the page at address 0, while 0x800 holds none.
TEST(PagesBelow, LimitsAndPageCounts)
{
    const below_case cases[] = {
        {"no limit", true, 4096, all_ones, EFI_SUCCESS, all_ones, 1},
        {"initrd ceiling stays", true, 0x1001, 0x7FFF'FFFF, EFI_SUCCESS, 0x7FFF'FFFF, 2},
        {"unaligned limit rounds down", true, 4096, 0x7FFF'FFFE, EFI_SUCCESS, 0x7FFF'EFFF, 1},
        {"mixed mode caps at 4 GiB", false, 4096, all_ones, EFI_SUCCESS, 0xFFFF'FFFF, 1},
        {"limit of exactly one page", true, 4096, 0xFFF, EFI_SUCCESS, 0xFFF, 1},
        {"limit below one page fails", true, 4096, 0x800, EFI_OUT_OF_RESOURCES, 0, 0},
        {"limit zero fails", false, 4096, 0, EFI_OUT_OF_RESOURCES, 0, 0},
        {"page count that overflows fails", true, all_ones - 10, all_ones, EFI_OUT_OF_RESOURCES, 0, 0},
        {"mixed mode page count beyond 32 bits fails", false, 0x1000'0000'0000, all_ones, EFI_OUT_OF_RESOURCES, 0,
         0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fake::firmware fw(c.wide);
        // The injected status differs from the library's own EFI_OUT_OF_RESOURCES, so the result
        // tells which side refused.
        fw.fail(service::AllocatePages, 1, EFI_NOT_FOUND);  // only the request matters here
        u64 address = 0xDEAD;
        const EFI_STATUS status = efi_alloc_pages_below(c.size, &address, c.highest);
        // Holds for both kinds of refusal: the output is written on success alone.
        EXPECT_EQ(address, 0xDEADu);
        if (c.status != EFI_SUCCESS) {
            EXPECT_EQ(status, c.status);
            // A refusal by the library must come before the firmware is asked.
            EXPECT_TRUE(fw.page_requests.empty());
            continue;
        }
        EXPECT_EQ(status, EFI_NOT_FOUND);
        ASSERT_EQ(fw.calls.size(), 1u);
        EXPECT_EQ(fw.calls[0].slots[0], static_cast<u64>(EFI_ALLOCATE_TYPE::AllocateMaxAddress));
        EXPECT_EQ(fw.calls[0].slots[1], static_cast<u64>(EFI_MEMORY_TYPE::EfiLoaderData));
        // For 32-bit firmware the argument is the low half of the slot, so the upper half is
        // masked off before comparing.
        EXPECT_EQ(fw.calls[0].slots[2] & (c.wide ? all_ones : 0xFFFF'FFFF), c.pages);
    }
}

// Lets the allocation succeed, unlike the table above. The limit travels in the address argument,
// and the firmware replaces it with the address it chose. Since the limit is inclusive, the page's
// last byte, address + 4095, is what may not exceed it.
TEST(PagesBelow, RequestedLimitReachesTheFirmware)
{
    for (const bool wide : {true, false}) {
        fake::firmware fw(wide);
        u64 address = 0;
        ASSERT_EQ(efi_alloc_pages_below(4096, &address, 0x7FFF'FFFF), EFI_SUCCESS);
        ASSERT_EQ(fw.page_requests.size(), 1u);
        EXPECT_EQ(fw.page_requests[0].address, 0x7FFF'FFFFu);
        EXPECT_LE(address + 4096 - 1, 0x7FFF'FFFFu);
        EXPECT_EQ(fw.pages.count(address), 1u);
    }
}

// Firmware frees by page count and the library by byte count, so both must round alike. The pages
// come from a 0x2000-byte request, and freeing 0x1001 bytes has to give back the same two.
TEST(FreePages, RoundsUpToWholePagesInBothWidths)
{
    for (const bool wide : {true, false}) {
        fake::firmware fw(wide);
        u64 address = 0;
        ASSERT_EQ(efi_alloc_pages_below(0x2000, &address, all_ones), EFI_SUCCESS);
        efi_free_pages(0, address);
        EXPECT_EQ(fw.count(service::FreePages), 0u) << "size 0 frees nothing";
        efi_free_pages(0x1001, address);  // fake fails loudly unless address and two pages match
        EXPECT_TRUE(fw.pages.empty());
    }
}

// The fetch first asks for the needed size, then allocates, then reads. Descriptors are 48 bytes
// apart, more than the record itself takes, so readers must step by the reported size and not by
// sizeof.
TEST(FetchMemoryMap, ReadsTheMapWithRoomToSpare)
{
    for (const bool wide : {true, false}) {
        SCOPED_TRACE(wide ? "64-bit" : "32-bit");
        fake::firmware fw(wide);
        // Taken before the fetch, so that the expected sizes rest on the map as it stood at the
        // sizing call.
        const u64 descriptors = fw.map.size();
        efi_memory_map_buffer *map = nullptr;
        ASSERT_EQ(efi_fetch_memory_map(&map, false), EFI_SUCCESS);
        // Pool memory is poisoned: every field must hold exactly its value.
        EXPECT_EQ(map->map_bytes, descriptors * 48);
        EXPECT_EQ(map->descriptor_size, 48u);
        EXPECT_EQ(map->descriptor_version, 1u);
        // The 32 spare descriptors matter because allocating the buffer can itself split ranges
        // and lengthen the map between the sizing call and the read.
        EXPECT_EQ(map->buffer_bytes, (descriptors + 32) * 48);
        EXPECT_EQ(map->memory_map_key, fw.map_key);
        // The pool block is the 0x28-byte header followed by the descriptor space. The header is
        // not part of buffer_bytes.
        EXPECT_EQ(fw.pool.at(reinterpret_cast<u64>(map)), 0x28 + (descriptors + 32) * 48);
        // Index 1 depends on the stride; index 0 would pass even with a wrong one.
        EXPECT_EQ(efi_map_descriptor(map, 1)->PhysicalStart, fw.map[1].PhysicalStart);
        // Call 0 is the sizing call and call 1 the pool allocation, whose first argument is the
        // memory type.
        EXPECT_EQ(fw.calls[1].slots[0], static_cast<u64>(EFI_MEMORY_TYPE::EfiLoaderData));
        EXPECT_TRUE(fw.config_tables.empty());
    }
}

// A published map is read by the kernel after boot services end, hence ACPI reclaim memory in
// place of loader data. The table points at the very buffer the caller gets, so that buffer must
// not be freed while the table stands.
TEST(FetchMemoryMap, InstalledMapIsPublished)
{
    fake::firmware fw(false);
    efi_memory_map_buffer *map = nullptr;
    ASSERT_EQ(efi_fetch_memory_map(&map, true), EFI_SUCCESS);
    EXPECT_EQ(fw.calls[1].slots[0], static_cast<u64>(EFI_MEMORY_TYPE::EfiACPIReclaimMemory));
    EXPECT_EQ(efi_find_config_table(BOOT_MEMORY_MAP_CONFIG_GUID), reinterpret_cast<u64>(map));
}

// One injected failure, given by service and call number, and the status the fetch must turn it
// into.
struct fetch_failure {
    const char *name;
    bool install;
    service which;
    unsigned nth;
    EFI_STATUS injected;
    EFI_STATUS status;
};

// Whatever step fails, the caller's pointer stays null and neither pool memory nor a published
// table remains, with or without installing.
TEST(FetchMemoryMap, FailuresLeaveNothingBehind)
{
    // The sizing call passes no room, so "buffer too small" is its one good answer; even success
    // becomes EFI_LOAD_ERROR. Later steps hand their status through. The table is published before
    // the second GetMemoryMap, so a failed read must also withdraw it.
    const fetch_failure cases[] = {
        {"sizing call succeeds", false, service::GetMemoryMap, 1, EFI_SUCCESS, EFI_LOAD_ERROR},
        {"sizing call refuses", false, service::GetMemoryMap, 1, EFI_INVALID_PARAMETER, EFI_LOAD_ERROR},
        {"no pool", false, service::AllocatePool, 1, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES},
        {"no table slot", true, service::InstallConfigurationTable, 1, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES},
        {"reading the map fails", false, service::GetMemoryMap, 2, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR},
        {"reading the installed map fails", true, service::GetMemoryMap, 2, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR},
    };
    for (const bool wide : {true, false}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (wide ? " (64-bit)" : " (32-bit)"));
            fake::firmware fw(wide);
            fw.fail(c.which, c.nth, c.injected);
            efi_memory_map_buffer *map = nullptr;
            EXPECT_EQ(efi_fetch_memory_map(&map, c.install), c.status);
            EXPECT_EQ(map, nullptr);
            EXPECT_TRUE(fw.pool.empty());
            EXPECT_TRUE(fw.config_tables.empty());
        }
    }
}

// When the published table cannot be taken back, its buffer stays: the
// firmware would otherwise name freed memory.
TEST(FetchMemoryMap, ATableThatCannotBeWithdrawnKeepsItsBuffer)
{
    for (const bool wide : {true, false}) {
        SCOPED_TRACE(wide ? "64-bit" : "32-bit");
        fake::firmware fw(wide);
        // The second read fails after publishing, and the second install call is the attempt to
        // withdraw the table. The caller gets the status of the read.
        fw.fail(service::GetMemoryMap, 2, EFI_DEVICE_ERROR);
        fw.fail(service::InstallConfigurationTable, 2, EFI_DEVICE_ERROR);
        efi_memory_map_buffer *map = nullptr;
        EXPECT_EQ(efi_fetch_memory_map(&map, true), EFI_DEVICE_ERROR);
        // The caller gets no usable pointer here, so the buffer is found through the table that
        // still names it.
        const u64 table = efi_find_config_table(BOOT_MEMORY_MAP_CONFIG_GUID);
        ASSERT_NE(table, 0u);
        EXPECT_EQ(fw.pool.count(table), 1u);
        EXPECT_EQ(reinterpret_cast<const efi_memory_map_buffer *>(table)->map_bytes, 0u) << "an empty map";
    }
}

// A map whose answers cannot describe the buffer they came in is refused:
// every reader of the map divides by the descriptor size and reads whole
// descriptors up to the map size.
TEST(FetchMemoryMap, AnswersThatDoNotFitTheBufferAreRefused)
{
    // Values the fake reports in place of truthful ones: the stride, bytes added to the map size,
    // and the size named by the sizing call.
    struct Case {
        const char *name;
        u64 descriptor_size;
        u64 extra_bytes;
        u64 needed_bytes;
    };
    // A stride of 24 is less than one record. The last size is 0xFFFFFFFFFFFFFFCF: adding 32 spare
    // descriptors, 0x600 bytes, wraps to 0x5CF, a tiny buffer for a huge map. Its low half,
    // 0xFFFFFFCF, overflows a 32-bit size in the same way.
    const Case cases[] = {
        {"no descriptor size", 0, 0, 0},
        {"descriptors smaller than the record", 24, 0, 0},
        {"more map bytes than the buffer holds", 48, 0x10'0000, 0},
        {"a sizing answer that wraps the allocation", 48, 0, ~u64{0} - 0x30},
    };
    for (const bool wide : {true, false}) {
        for (const Case &c : cases) {
            // Installing adds a table that has to be gone again after the refusal.
            for (const bool install : {false, true}) {
                SCOPED_TRACE(std::string(c.name) + (wide ? " (64-bit)" : " (32-bit)") + (install ? " installed" : ""));
                fake::firmware fw(wide);
                fw.told_descriptor_size = c.descriptor_size;
                fw.told_extra_bytes = c.extra_bytes;
                // A 32-bit firmware's UINTN holds only the low half.
                fw.told_needed_bytes = wide ? c.needed_bytes : c.needed_bytes & 0xFFFF'FFFF;
                efi_memory_map_buffer *map = nullptr;
                EXPECT_EQ(efi_fetch_memory_map(&map, install), EFI_LOAD_ERROR);
                EXPECT_EQ(map, nullptr);
                EXPECT_TRUE(fw.pool.empty());
                EXPECT_TRUE(fw.config_tables.empty());
            }
        }
    }
}

// The lookup goes by GUID and not by position, through table entries whose layout differs with the
// firmware's pointer size. The addresses fit in 32 bits, so both widths can hold them.
TEST(ConfigTable, FoundByGuidInBothWidths)
{
    for (const bool wide : {true, false}) {
        fake::firmware fw(wide);
        fw.config_tables.push_back({EFI_LOADED_IMAGE_PROTOCOL_GUID, 0x1111});
        fw.config_tables.push_back({DXE_SERVICES_TABLE_GUID, 0x2222'0000});
        // Goes through the firmware call path instead of the fake's list, so an entry installed
        // that way must be found as well.
        ASSERT_EQ(efi_boot_call(efi_boot::InstallConfigurationTable, &BOOT_MEMORY_MAP_CONFIG_GUID, u64{0x3333}),
                  EFI_SUCCESS);
        EXPECT_EQ(efi_find_config_table(DXE_SERVICES_TABLE_GUID), 0x2222'0000u);
        EXPECT_EQ(efi_find_config_table(BOOT_MEMORY_MAP_CONFIG_GUID), 0x3333u);
        // Zero is the answer for a GUID that is not in the table.
        EXPECT_EQ(efi_find_config_table(EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID), 0u);
    }
}

// The error flag is the top bit, so it moves between bit 31 and bit 63 while the code stays put.
// Sign extension would turn 0x8000000E into 0xFFFFFFFF8000000E, and plain truncation would turn
// the error 0x8000000000000002 into the non-error 2.
TEST(FirmwareCall, StatusesCrossTheWidths)
{
    EXPECT_EQ(efi_status_from_32(0x0000'000E), 0x0000'0000'0000'000Eu);
    EXPECT_EQ(efi_status_from_32(0x8000'000E), 0x8000'0000'0000'000Eu);
    EXPECT_EQ(efi_status_from_32(0x8000'0005), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(efi_status_to_32(0x8000'0000'0000'0002), 0x8000'0002u);
}
}  // namespace
