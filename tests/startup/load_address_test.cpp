// The load-address choice: what the command line and the block rule out,
// how usable memory becomes runs of slots, and how a random value picks one.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "efi/efi_types.hpp"
#include "extract/heap.hpp"
#include "extract/serial.hpp"
#include "image/boot_block.hpp"
#include "image/extension_chain.hpp"
#include "startup/kaslr.hpp"
#include "startup/kaslr_pieces.hpp"
#include "tests/fakes/fake_cpu.hpp"
#include "tests/fakes/fake_ports.hpp"
#include "startup/paging_levels.hpp"
#include "tests/fakes/fake_physical_memory.hpp"
#include "tests/startup/choice_state.hpp"
#include "tests/startup/load_address_reference.hpp"

namespace {

constexpr u64 MiB = 0x10'0000;
constexpr u64 GiB = 0x4000'0000;

// The defaulted equality lets one EXPECT_EQ on two vectors check the starts, counts, number and
// order of runs together.
struct run {
    u64 start;
    u64 slots;
    bool operator==(const run&) const = default;
};

// gtest finds this by argument-dependent lookup when a comparison fails, so it has to stay in the
// namespace of run.
void PrintTo(const run& r, std::ostream* os) { *os << "{0x" << std::hex << r.start << ", " << std::dec << r.slots << "}"; }

// Copies the first slot_run_count entries of the global table and ignores what lies behind them,
// so a test can empty the result by setting the count to 0.
std::vector<run> stored_runs() {
    std::vector<run> runs;
    for (u32 i = 0; i < slot_run_count; ++i) runs.push_back({slot_runs[i].start, slot_runs[i].slot_count});
    return runs;
}

// The block and the command line sit at fixed low addresses, so that the
// choice has to step around them like any other avoided area.
constexpr u64 cmdline_at = 0x3000'0000;  // 768 MiB
constexpr u64 block_at = 0x3800'0000;    // 896 MiB

// Runs the choice in the test process against two pages mapped at fixed low addresses, plus a fake
// for physical memory. The choice keeps its state in globals, so SetUp brings them to a known
// start, and loops over whole boots call reset_choice_state() again between cases.
class load_address : public ::testing::Test {
protected:
    void SetUp() override {
        cmdline_page = map_at(cmdline_at);
        block_page = map_at(block_at);
        // A skip here leaves out the test body, but TearDown still runs; one page may be mapped
        // when the other is not, so it checks each pointer by itself.
        if (!cmdline_page || !block_page) GTEST_SKIP() << "low addresses taken on this host";
        fake::fake_cpu.reset();
        fake::fake_ports.reset();
        fake::fake_ports.install();
        serial_port_base = 0;
        reset_choice_state();
        paging_5level_enabled = 0;
        block = reinterpret_cast<boot_parameter_block*>(block_page);
        std::memset(block, 0, sizeof *block);
        active_boot_block = block_at;
        block->boot_protocol_header.required_buffer_size = 128 * MiB;
        memory.add(0x0C00'0000, 0x1000);
    }
    void TearDown() override {
        if (cmdline_page) munmap(cmdline_page, 0x1000);
        if (block_page) munmap(block_page, 0x1000);
    }

    // MAP_FIXED_NOREPLACE makes the kernel refuse an address already in use instead of replacing
    // what is mapped there; the refusal comes back as nullptr, which SetUp turns into a skip.
    static void* map_at(u64 address) {
        void* p = mmap(reinterpret_cast<void*>(address), 0x1000, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        return p == MAP_FAILED ? nullptr : p;
    }

    // nullptr stands for a loader that passed no command line, which is address 0 and not an empty
    // string. The text and its terminating zero must fit in the one mapped page.
    void set_command_line(const char* text) {
        if (text == nullptr) {
            set_command_line_address(*block, 0);
            return;
        }
        std::strcpy(static_cast<char*>(cmdline_page), text);
        set_command_line_address(*block, cmdline_at);
    }

    void set_e820(const std::vector<e820_range_descriptor>& ranges) {
        block->e820_count = static_cast<u8>(ranges.size());
        for (usize i = 0; i < ranges.size(); ++i) block->e820_ranges[i] = ranges[i];
    }

    // A = 16 MiB; the compressed input from 96 MiB up to the buffer's end
    // at A + 128 MiB is avoided.
    void pick(u64 needed = 64 * MiB) {
        // Goes in as A and comes back as the chosen address, so it has to be set afresh before
        // every call.
        output = 16 * MiB;
        virtual_base = 0x100'0000;
        kaslr_pick_load_addresses(96 * MiB, 0x6000, &output, needed, &virtual_base);
    }

    void* cmdline_page = nullptr;
    void* block_page = nullptr;
    boot_parameter_block* block = nullptr;
    fake_physical_memory memory;
    u64 output = 0;
    u64 virtual_base = 0;
};

TEST_F(load_address, CommandLineScan) {
    struct Case {
        const char* cmdline;
        u64 memory_end;
        std::vector<avoid_area> memmap_areas;
        bool overflow;
        bool size_1g;
        u64 budget;
    };
    // The value the scan leaves in usable_memory_end when nothing lowers it and
    // paging_5level_enabled is 0.
    const u64 top = u64{1} << 46;
    // The lowest limit wins, so mem=2G mem=1G mem=3G gives 1 GiB. mem=0 and -- end the scan, so
    // the memmap after them is not recorded, while an unreadable entry drops only the rest of its
    // own list. hugepages= counts when the last page size named before it is 1G: a 4 given before
    // hugepagesz=1G leaves a budget of 0.
    const Case cases[] = {
        {"mem=1G", GiB, {}, false, false, 0},
        {"mem=0 memmap=64M$0x10000000", top, {}, false, false, 0},
        {"mem=nopentium", top, {}, false, false, 0},
        {"mem=2G mem=1G mem=3G", GiB, {}, false, false, 0},
        {"mem", top, {}, false, false, 0},
        {"memmap=64M$0x10000000,32M#0x20000000", top, {{0x1000'0000, 64 * MiB}, {0x2000'0000, 32 * MiB}}, false,
         false, 0},
        {"memmap=128M", 128 * MiB, {}, false, false, 0},
        {"memmap=1M@0x100000", top, {}, false, false, 0},
        {"memmap=64M$0", 64 * MiB, {}, false, false, 0},
        {"memmap=4M!0x8000000", top, {{0x800'0000, 4 * MiB}}, false, false, 0},
        {"memmap=exactmap,64M$0x10000000", top, {}, false, false, 0},
        {"memmap=x,64M$0x10000000", top, {}, false, false, 0},
        {"memmap=1M$16M,1M$32M,1M$48M,1M$64M,1M$80M", top,
         {{16 * MiB, MiB}, {32 * MiB, MiB}, {48 * MiB, MiB}, {64 * MiB, MiB}}, true, false, 0},
        // A fifth area in a word of its own could not be honoured either.
        {"memmap=1M$16M,1M$32M,1M$48M,1M$64M memmap=1M$80M", top,
         {{16 * MiB, MiB}, {32 * MiB, MiB}, {48 * MiB, MiB}, {64 * MiB, MiB}}, true, false, 0},
        {"memmap=1M$16M,1M$32M memmap=1M$48M,1M$64M memmap=512M", top,
         {{16 * MiB, MiB}, {32 * MiB, MiB}, {48 * MiB, MiB}, {64 * MiB, MiB}}, true, false, 0},
        {"hugepages=4 hugepagesz=1G", top, {}, false, true, 0},
        {"hugepagesz=1G hugepages=4", top, {}, false, true, 4},
        {"hugepagesz=1G hugepagesz=2M hugepages=4", top, {}, false, false, 0},
        {"hugepagesz=1G default_hugepagesz=1G hugepages=0x10", top, {}, false, true, 16},
        {"-- mem=1G memmap=64M$0x10000000", top, {}, false, false, 0},
        {"quiet \"mem=512M\"", 512 * MiB, {}, false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cmdline);
        reset_choice_state();
        set_command_line(c.cmdline);
        pick();
        EXPECT_EQ(usable_memory_end, c.memory_end);
        ASSERT_EQ(memmap_area_count, c.memmap_areas.size());
        for (usize i = 0; i < c.memmap_areas.size(); ++i) {
            // The first four entries serve other areas, the input buffer at index 0 among them, so
            // memmap area i is found at 4 + i.
            EXPECT_EQ(avoid_area_list[4 + i].start, c.memmap_areas[i].start);
            EXPECT_EQ(avoid_area_list[4 + i].size, c.memmap_areas[i].size);
        }
        EXPECT_EQ(memmap_overflow != 0, c.overflow);
        EXPECT_EQ(hugepage_size_is_1g != 0, c.size_1g);
        EXPECT_EQ(hugepage_budget, c.budget);
        EXPECT_EQ(heap_live_count, 0u) << "the copy of the command line is released";
    }
}

TEST_F(load_address, RepeatedOneGigabytePageSizeWarns) {
    auto& out = fake::capture_console();
    set_command_line("hugepagesz=1G hugepagesz=1G");
    pick();
    // Position 0 demands that the warning come first but allows more text after it: the e820 map
    // is empty here, so the choice may go on to report that it found no region.
    EXPECT_EQ(out.find("\r\n\r\nRepeatedly set hugeTLB page size of 1G!\r\n\r\n\r\n"), 0u);
    serial_port_base = 0;
}

TEST_F(load_address, NoHeapForTheCommandLineCopyHalts) {
    auto& out = fake::capture_console();
    // Four bytes cannot hold the copy of mem=1G, six characters and a zero. The halt surfaces as
    // the fake's exception, which shows that the choice does not go on without the line.
    heap_limit = heap_start + 4;
    set_command_line("mem=1G");
    EXPECT_THROW(pick(), fake::cpu_halted);
    EXPECT_EQ(out, "\r\n\r\nFailed to allocate space for tmp_cmdline\r\n\r\n -- System halted");
    serial_port_base = 0;
}

TEST_F(load_address, NokaslrLeavesBothAddresses) {
    auto& out = fake::capture_console();
    set_command_line("quiet nokaslr");
    block->boot_protocol_header.load_control_flags = 0;
    // 48 MiB differs from the 16 MiB that pick() puts in, so a fall back to the usual start would
    // show. The call is written out because pick() would overwrite both values.
    output = 0x300'0000;
    virtual_base = 0x100'0000;
    kaslr_pick_load_addresses(96 * MiB, 0x6000, &output, 64 * MiB, &virtual_base);
    EXPECT_EQ(output, 0x300'0000u);
    EXPECT_EQ(virtual_base, 0x100'0000u);
    EXPECT_EQ(block->boot_protocol_header.load_control_flags & randomised_placement, 0);
    EXPECT_EQ(out, "\r\n\r\nKASLR disabled: 'nokaslr' on cmdline.\r\n\r\n");

    // Only the bare word counts.
    set_command_line("nokaslr=1");
    pick();
    EXPECT_NE(block->boot_protocol_header.load_control_flags & randomised_placement, 0);
    serial_port_base = 0;
}

// Usable memory [16 MiB, 1 GiB); the input area [96, 144) MiB, the command
// line at 768 MiB and the block at 896 MiB are always avoided.
TEST_F(load_address, AvoidedAreasSplitUsableMemoryIntoRuns) {
    struct Case {
        const char* name;
        const char* cmdline;
        u64 initrd_address;
        u64 initrd_size;
        u32 extension_kind;  // 0 = no chain
        u32 target_kind;
        std::vector<run> expected;
    };
    // A free stretch, its start rounded up to 2 MiB, gives (length - 64 MiB) / 2 MiB + 1 slots:
    // [16, 96) MiB gives 9 and [144, 768) gives 281. The command line's page pushes the next start
    // to 770, and [770, 896) gives 32. With the initrd at [200, 210), the stretch [144, 200) is
    // shorter than the image and gives no run, and [210, 768) gives 248.
    const Case cases[] = {
        {"fixed areas only", "quiet", 0, 0, 0, 0,
         {{16 * MiB, 9}, {144 * MiB, 281}, {770 * MiB, 32}, {898 * MiB, 32}}},
        {"initrd", "quiet", 200 * MiB, 10 * MiB, 0, 0,
         {{16 * MiB, 9}, {210 * MiB, 248}, {770 * MiB, 32}, {898 * MiB, 32}}},
        {"initrd in the 4 GiB upper half", "quiet", 0x1'0000'0000 + 200 * MiB, 10 * MiB, 0, 0,
         {{16 * MiB, 9}, {144 * MiB, 281}, {770 * MiB, 32}, {898 * MiB, 32}}},
        {"memmap area", "memmap=8M$0x0A000000", 0, 0, 0, 0,
         {{16 * MiB, 9}, {168 * MiB, 269}, {770 * MiB, 32}, {898 * MiB, 32}}},
        {"extension record", "quiet", 0, 0, 1, 0,
         {{16 * MiB, 9}, {194 * MiB, 256}, {770 * MiB, 32}, {898 * MiB, 32}}},
        {"indirect record and its target", "quiet", 0, 0, 0x8000'0000, 1,
         {{16 * MiB, 9}, {194 * MiB, 22}, {302 * MiB, 202}, {770 * MiB, 32}, {898 * MiB, 32}}},
        {"indirect record naming another indirect one", "quiet", 0, 0, 0x8000'0000, 0x8000'0000,
         {{16 * MiB, 9}, {194 * MiB, 256}, {770 * MiB, 32}, {898 * MiB, 32}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_choice_state();
        set_command_line(c.cmdline);
        set_e820({{16 * MiB, 1008 * MiB, 1}, {GiB, GiB, 2}});
        // If the upper half of the address were dropped, the row at 4 GiB + 200 MiB would cut the
        // map at 200 MiB; it must give the same runs as no initrd.
        set_initrd_address(*block, c.initrd_address);
        set_initrd_size(*block, c.initrd_size);
        block->boot_protocol_header.extension_chain = 0;
        if (c.extension_kind != 0) {
            const u64 record = 192 * MiB;
            // An indirect record needs 24 bytes of payload for its target description. The same
            // body is written behind a plain record too, where it must not be read as a target:
            // that row has no gap at 300 MiB.
            const u32 payload = c.extension_kind == 1 ? 16 : 24;
            memory.put(record, extension_record{0, c.extension_kind, payload});
            memory.put(record + 16, indirect_extension{c.target_kind, 0, MiB, 300 * MiB});
            block->boot_protocol_header.extension_chain = record;
        }
        pick();
        EXPECT_EQ(stored_runs(), c.expected);
    }
}

// A loader that leaves required_buffer_size below what the image was built
// with gets the built size: the entries moved the image to the end of that
// buffer, and the choice keeps clear of it.
TEST_F(load_address, BufferAvoidedAsTheEntriesUsedIt) {
    struct Case {
        u32 loader_size;
        u64 avoided_size;
    };
    // The input is at 32 MiB, so the avoided size is the buffer's end less 32 MiB: 16 + 64 - 32 =
    // 48 for the built size and 16 + 128 - 32 = 112 for the larger one.
    const Case cases[] = {
        {0, 48 * MiB},                       // built: 64 MiB from A = 16 MiB
        {32 * MiB, 48 * MiB},
        {128 * MiB, 112 * MiB},  // a larger buffer than built is kept
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.loader_size);
        reset_choice_state();
        set_command_line("quiet");
        block->boot_protocol_header.required_buffer_size = c.loader_size;
        output = 16 * MiB;
        // Called directly because the input of pick(), at 96 MiB, would lie beyond the built
        // buffer's end at 80 MiB.
        kaslr_pick_load_addresses(32 * MiB, 0x6000, &output, 64 * MiB, &virtual_base);
        EXPECT_EQ(avoid_area_list[0].start, 32 * MiB);
        EXPECT_EQ(avoid_area_list[0].size, c.avoided_size);
    }
}

TEST_F(load_address, EfiMemoryMapRegions) {
    struct descriptor {
        u32 type;
        u64 start;
        u64 bytes;
        u64 attribute;
    };
    struct Case {
        const char* name;
        std::vector<descriptor> map;
        u32 descriptor_size;
        std::vector<run> expected;
    };
    const u64 sp = EFI_MEMORY_SP;
    const u64 reliable = EFI_MEMORY_MORE_RELIABLE;
    // [16, 128) MiB gives (112 - 64) / 2 + 1 = 25 slots and [256, 512) gives 97. A size of 48
    // leaves padding after each 40-byte descriptor and 40 leaves none, so the walk has to step by
    // the size the loader reports.
    const Case cases[] = {
        {"conventional and unaccepted",
         {{7, 16 * MiB, 112 * MiB, 0}, {4, 128 * MiB, 128 * MiB, 0}, {15, 256 * MiB, 256 * MiB, 0}}, 48,
         {{16 * MiB, 25}, {256 * MiB, 97}}},
        {"soft-reserved memory stays out", {{7, 16 * MiB, 112 * MiB, sp}, {7, 256 * MiB, 256 * MiB, 0}}, 48,
         {{256 * MiB, 97}}},
        {"mirrored memory only, once there is any",
         {{7, 16 * MiB, 112 * MiB, 0}, {7, 256 * MiB, 256 * MiB, reliable}}, 40, {{256 * MiB, 97}}},
        {"descriptor size 0", {{7, 16 * MiB, 112 * MiB, 0}}, 0, {}},
        // Descriptors shorter than the record would be read past the map.
        {"descriptor size below the record's", {{7, 256 * MiB, 256 * MiB, 0}}, 24, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_choice_state();
        set_command_line(nullptr);
        // A reported size of 0 still needs a layout for the bytes, so the map is not empty and the
        // walk has to cope with the 0 itself.
        const u32 stride = c.descriptor_size ? c.descriptor_size : 48;
        // The room for one more descriptor lets the 24-byte stride be written without running past
        // the vector, since memcpy stores a whole 40-byte record at each step.
        std::vector<u8> map(c.map.size() * stride + sizeof(EFI_MEMORY_DESCRIPTOR), 0xEE);
        for (usize i = 0; i < c.map.size(); ++i) {
            const EFI_MEMORY_DESCRIPTOR d{c.map[i].type, 0, c.map[i].start, 0, c.map[i].bytes / 4096,
                                          c.map[i].attribute};
            std::memcpy(map.data() + i * stride, &d, sizeof d);
        }
        // The e820 count is still 0 from SetUp, so a run can come only from this map.
        block->efi_loader_info.loader_tag = loader_tag_efi64;
        set_memory_map_address(*block, reinterpret_cast<uptr>(map.data()));
        block->efi_loader_info.descriptor_size = c.descriptor_size;
        block->efi_loader_info.memory_map_bytes = static_cast<u32>(c.map.size() * stride);
        set_system_table_address(*block, 0);
        // The input and the rest of its buffer lie above the map's regions.
        output = 16 * MiB;
        kaslr_pick_load_addresses(GiB, 0, &output, 64 * MiB, &virtual_base);
        EXPECT_EQ(stored_runs(), c.expected);
    }
}

TEST_F(load_address, OneGigabytePagesKeptFree) {
    struct Case {
        const char* name;
        u64 start;
        u64 size;
        u64 budget;
        std::vector<run> expected;
        u64 budget_left;
    };
    // The first region is [2 GiB + 2 MiB, 6 GiB) and holds three whole GiBs, from 3 GiB up. A
    // budget of 2 keeps [3, 5) GiB free, leaving 1022 MiB before it, (1022 - 64) / 2 + 1 = 480
    // slots, and 1024 MiB after it, 481. A budget of 5 takes all three, so no run follows them and
    // 2 remain.
    const Case cases[] = {
        {"two of three whole GiBs", 2 * GiB + 2 * MiB, 4 * GiB - 2 * MiB, 2,
         {{2 * GiB + 2 * MiB, 480}, {5 * GiB, 481}}, 0},
        {"budget beyond the region", 2 * GiB + 2 * MiB, 4 * GiB - 2 * MiB, 5, {{2 * GiB + 2 * MiB, 480}}, 2},
        {"no whole GiB inside", 2 * GiB + 2 * MiB, 508 * MiB, 1, {{2 * GiB + 2 * MiB, 223}}, 1},
        {"no budget", 2 * GiB, 2 * GiB, 0, {{2 * GiB, 993}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_choice_state();
        hugepage_budget = c.budget;
        slot_run_store({c.start, c.size}, 64 * MiB);
        EXPECT_EQ(stored_runs(), c.expected);
        EXPECT_EQ(hugepage_budget, c.budget_left);
    }
}

TEST_F(load_address, RunTableHoldsOneHundredRuns) {
    usable_memory_end = u64{1} << 46;
    ASSERT_TRUE(build_choice_tables(0, 64 * MiB));
    for (u64 i = 0; i < 99; ++i) EXPECT_FALSE(memory_region_walk_immovable({i * GiB, 128 * MiB}, 0, 64 * MiB));
    // The hundredth run fills the table, and true tells the caller to stop. Each region of 128 MiB
    // gives (128 - 64) / 2 + 1 = 33 slots.
    EXPECT_TRUE(memory_region_walk_immovable({99 * GiB, 128 * MiB}, 0, 64 * MiB));
    const u64 total = slot_total;
    EXPECT_EQ(total, 100u * 33);
    // A further region must leave slot_total alone as well: a total above what the stored runs
    // hold would let a draw point past the last slot.
    EXPECT_TRUE(memory_region_walk_immovable({100 * GiB, 128 * MiB}, 0, 64 * MiB));
    EXPECT_EQ(slot_run_count, 100u);
    EXPECT_EQ(slot_total, total);
    release_choice_tables();
    EXPECT_EQ(heap_live_count, 0u);
}

TEST_F(load_address, ImmovableRangesConfineTheRegion) {
    usable_memory_end = u64{1} << 46;
    // The lowest range comes last, so table order and address order differ. The region [16, 1024)
    // MiB meets the first range in [384, 1024), 289 slots, the second not at all, and the third in
    // [16, 256), 89 slots.
    immovable_ranges[0] = {384 * MiB, 2 * GiB - 384 * MiB};
    immovable_ranges[1] = {2 * GiB, GiB};
    immovable_ranges[2] = {0, 256 * MiB};
    immovable_range_count = 3;
    // The ranges have to be in place before this call, because the walk looks them up in the
    // tables built here.
    ASSERT_TRUE(build_choice_tables(16 * MiB, 64 * MiB));
    EXPECT_FALSE(memory_region_walk_immovable({16 * MiB, 1008 * MiB}, 16 * MiB, 64 * MiB));
    EXPECT_EQ(stored_runs(), (std::vector<run>{{384 * MiB, 289}, {16 * MiB, 89}})) << "in table order";
    // Drops the runs of the first region, so that the next check sees only what [4, 5) GiB adds:
    // nothing, as it lies outside the three ranges.
    slot_run_count = 0;
    EXPECT_FALSE(memory_region_walk_immovable({4 * GiB, GiB}, 16 * MiB, 64 * MiB));
    EXPECT_EQ(stored_runs(), std::vector<run>{});
    release_choice_tables();
}

// The walk asks about avoided areas and immovable ranges through tables
// built once per boot. Over many random boots it must store exactly the
// runs, in the same order, that the old walk stored, which looked at every
// area for every question and held every region against every range.
TEST_F(load_address, IndexedWalkStoresTheRunsOfThePerQuestionWalk) {
    // The fixed seed repeats the same draws from run to run, so a failing round can be met again
    // by the number in its trace.
    std::mt19937_64 random(0x0A5'1E4'2024);
    auto below = [&](u64 n) { return random() % n; };
    // Addresses on the 2 MiB grid, now and then off it, so that ends meet
    // starts and starts tie.
    auto address = [&]() -> u64 {
        const u64 a = below(4096) * 2 * MiB;
        switch (below(4)) {
        case 0: return a + below(2 * MiB);
        case 1: return a + 0x1000 * below(512);
        default: return a;
        }
    };
    auto length = [&]() -> u64 {
        switch (below(10)) {
        case 0: return 0;
        case 1: return ~u64{0} - below(GiB);  // its end wraps
        case 2: return below(16 * MiB);
        default: return below(80) * 2 * MiB + below(3) * 0x1000;
        }
    };
    constexpr u64 image_sizes[] = {2 * MiB, 6 * MiB, 64 * MiB, 66 * MiB, 0x440'0000};
    u64 rounds_with_runs = 0;
    for (int round = 0; round < 3000; ++round) {
        SCOPED_TRACE(round);
        reset_choice_state();
        reference::choice old{};
        // Both sides get the same areas, the globals as start and size, the reference as start and
        // end. saturating_add pins an end that would wrap to the top of the address range, so such
        // an area covers everything above its start.
        for (avoid_area& area : avoid_area_list) {
            area = below(3) == 0 ? avoid_area{0, 0} : avoid_area{address(), length()};
            old.areas.push_back({area.start, saturating_add(area.start, area.size)});
        }
        // A chain of records in low memory, perhaps looping back.
        const u64 records = below(40);
        std::vector<u64> at(records);
        // A 64-byte grid keeps two different records from overlapping in the 40 bytes written for
        // each.
        for (u64& a : at) a = 0x4000'0000 + below(1 << 20) * 64;
        // unique drops only neighbouring repeats, so the sort has to come first; a repeated
        // address would have its record overwritten by a later one. The shuffle then makes the
        // chain jump about in memory instead of following address order.
        std::sort(at.begin(), at.end());
        at.erase(std::unique(at.begin(), at.end()), at.end());
        std::shuffle(at.begin(), at.end(), random);
        const bool loops = below(4) == 0 && !at.empty();
        for (usize i = 0; i < at.size(); ++i) {
            const u32 kind = below(3) == 0 ? 1 : 0x8000'0000;
            // About a quarter of the draws are shorter than the 24 bytes of a target description;
            // such a record is avoided itself but names no target.
            const u32 payload = below(4) == 0 ? static_cast<u32>(below(24)) : static_cast<u32>(24 + below(256 * MiB));
            // The last record ends the chain with 0 or, when looping, names a record already met,
            // possibly itself.
            const u64 next = i + 1 < at.size() ? at[i + 1] : loops ? at[below(at.size())] : 0;
            const u32 target_kind = below(4) == 0 ? 0x8000'0000 : 2;
            const indirect_extension target{target_kind, 0, length(), address()};
            memory.add(at[i], 64);
            memory.put(at[i], extension_record{next, kind, payload});
            memory.put(at[i] + 16, target);
            old.areas.push_back({at[i], saturating_add(at[i], 16 + u64{payload})});
            // The rule both walks must share: a target is avoided when its record is indirect, the
            // payload can hold the description and the target is not itself indirect. It is pushed
            // right after its record because the order of areas is the order the walk meets them
            // in.
            if (kind == 0x8000'0000 && payload >= 24 && target_kind != 0x8000'0000) {
                old.areas.push_back({target.target_address, indirect_target_end(target)});
            }
        }
        // A looping chain is met once through: every record, then the walk ends.
        block->boot_protocol_header.extension_chain = at.empty() ? 0 : at[0];
        if (below(3) != 0) {
            immovable_range_count = static_cast<u32>(1 + below(30));
            for (u32 i = 0; i < immovable_range_count; ++i) {
                immovable_ranges[i] = {address(), length()};
                old.immovable.push_back(immovable_ranges[i]);
            }
        }
        std::vector<memory_region> regions(below(24));
        for (memory_region& r : regions) r = {address(), length()};
        usable_memory_end = below(3) == 0 ? address() : u64{1} << 46;
        old.usable_memory_end = usable_memory_end;
        hugepage_budget = below(5) == 0 ? below(4) : 0;
        // The walk spends the global budget as it goes, so the reference takes its copy before
        // either walk starts.
        old.hugepage_budget = hugepage_budget;
        const u64 minimum = (16 + below(248) * 2) * MiB;
        const u64 image_size = image_sizes[below(5)];

        const reference::outcome expected = reference::walk(old, regions, minimum, image_size);
        ASSERT_TRUE(build_choice_tables(minimum, image_size));
        for (const memory_region& r : regions) {
            if (memory_region_walk_immovable(r, minimum, image_size)) break;
        }
        // Released before the comparisons, whose ASSERTs leave the test at the first difference,
        // and so that the heap count can be checked in every round.
        release_choice_tables();
        ASSERT_EQ(heap_live_count, 0u);
        std::vector<run> wanted;
        u64 total = 0;
        for (const slot_run& r : expected.runs) {
            wanted.push_back({r.start, r.slot_count});
            total += r.slot_count;
        }
        ASSERT_EQ(stored_runs(), wanted);
        ASSERT_EQ(slot_total, total);
        ASSERT_EQ(hugepage_budget, expected.hugepage_budget);
        rounds_with_runs += wanted.empty() ? 0 : 1;
    }
    EXPECT_GT(rounds_with_runs, 1000u) << "the random boots must mostly leave room to compare";
}

// Every region asks where the avoided areas lie; the chain must not be
// walked afresh for each question, or the reads grow as the product of the
// memory map and the chain: 10^5 descriptors and 10^3 records took seconds.
TEST_F(load_address, ReadsGrowWithEachInputNotWithTheirProduct) {
    constexpr u64 descriptors = 1000;
    constexpr u64 records = 200;
    // Each region fits the kernel, but the RAM disk covers all of them, so
    // none gives a run and the walk goes through the whole map.
    std::vector<u8> map(descriptors * 48, 0);
    for (u64 i = 0; i < descriptors; ++i) {
        const EFI_MEMORY_DESCRIPTOR d{7, 0, GiB + i * 128 * MiB, 0, 128 * MiB / 4096, 0};
        std::memcpy(map.data() + i * 48, &d, sizeof d);
    }
    block->efi_loader_info.loader_tag = loader_tag_efi64;
    set_memory_map_address(*block, reinterpret_cast<uptr>(map.data()));
    block->efi_loader_info.descriptor_size = 48;
    block->efi_loader_info.memory_map_bytes = static_cast<u32>(map.size());
    set_initrd_address(*block, 512 * MiB);
    set_initrd_size(*block, u64{1} << 45);
    memory.add(0x2000'0000, records * 16);
    for (u64 i = 0; i < records; ++i) {
        const u64 next = i + 1 < records ? 0x2000'0000 + (i + 1) * 16 : 0;
        memory.put(0x2000'0000 + i * 16, extension_record{next, 2, 0});
    }
    block->boot_protocol_header.extension_chain = 0x2000'0000;
    set_command_line(nullptr);

    const u64 before = memory.reads();
    pick();
    EXPECT_EQ(slot_run_count, 0u);
    // The bound is a sum, 4 * (1000 + 3 * 200) = 6400 reads; walking the chain anew for each
    // region would take at least 1000 * 200 = 200000.
    EXPECT_LE(memory.reads() - before, 4 * (descriptors + 3 * records));
}

// The tables take their room from the boot heap; a chain too long for it
// leaves the kernel where the entries put it rather than guessing.
TEST_F(load_address, ChainTooLongToIndexTurnsThePhysicalChoiceOff) {
    auto& out = fake::capture_console();
    set_command_line(nullptr);
    set_e820({{16 * MiB, 1008 * MiB, 1}});
    // With 64 bytes left the tables find no room, although the chain here is empty. No command
    // line is set, so there is no copy to allocate and the choice reaches the tables instead of
    // halting earlier.
    heap_limit = heap_start + 64;
    pick();
    EXPECT_EQ(output, 16 * MiB);
    EXPECT_EQ(out, "\r\n\r\nPhysical KASLR disabled: no suitable memory region!\r\n\r\n");
    EXPECT_EQ(heap_live_count, 0u);
    EXPECT_EQ(virtual_base % (2 * MiB), 0u);
    serial_port_base = 0;
}

TEST_F(load_address, SlotDrawWalksTheRunsInOrder) {
    slot_runs[0] = {16 * MiB, 9};
    slot_runs[1] = {144 * MiB, 153};
    slot_run_count = 2;
    // Has to equal the sum of the run counts, 9 + 153, because the random value is reduced modulo
    // this total before the runs are walked.
    slot_total = 162;
    struct Case {
        u64 random;
        u64 expected;
    };
    // Draw 161 passes the 9 slots of the first run and takes slot 152 of the second: 144 + 152 * 2
    // = 448 MiB. Draw 162 wraps to slot 0. 2^64 - 1 leaves 51 modulo 162, which is slot 42 of the
    // second run, at 228 MiB.
    const Case cases[] = {
        {0, 16 * MiB}, {8, 32 * MiB}, {9, 144 * MiB}, {161, 448 * MiB}, {162, 16 * MiB}, {~u64{0}, 228 * MiB},
    };
    for (const Case& c : cases) EXPECT_EQ(slot_address_for(c.random), c.expected) << c.random;
}

TEST(virtual_base, StaysWithinTheFirstGigabyte) {
    struct Case {
        u64 random;
        u64 needed;
        u64 expected;
    };
    // Bases start at 16 MiB and step by 2 MiB while base plus size stays within 1 GiB. For 64 MiB
    // that is (1024 - 16 - 64) / 2 + 1 = 473 positions, so draw 473 wraps to the first. For 6 MiB
    // it is 502, and draw 501 gives 16 + 1002 = 1018 MiB.
    const Case cases[] = {
        {0, 64 * MiB, 0x100'0000},
        {472, 64 * MiB, 0x3C00'0000},  // ends exactly at 1 GiB
        {473, 64 * MiB, 0x100'0000},   // 473 positions
        {501, 6 * MiB, 0x3FA0'0000},
        {502, 6 * MiB, 0x100'0000},
    };
    for (const Case& c : cases) EXPECT_EQ(virtual_base_for(c.random, c.needed), c.expected) << c.random;
}

TEST_F(load_address, OutcomesOfTheWholeChoice) {
    struct Case {
        const char* name;
        const char* cmdline;
        std::vector<e820_range_descriptor> e820;
        u32 paging_5level;
        bool moved;
        u64 limit;
        const char* console;
    };
    const char* no_region = "\r\n\r\nPhysical KASLR disabled: no suitable memory region!\r\n\r\n";
    // Kept in a named string because the cases hold only the pointer from c_str(), which has to
    // stay valid through the loop.
    const std::string invalid_then_none =
        std::string("\r\n\r\nInvalid physical address chosen!\r\n\r\n\r\n") + no_region;
    // Under mem=64M the image would have to end at 16 + 64 = 80 MiB or above, so nothing fits. In
    // the last row the RAM starts at 2^47, beyond the 2^46 bound of 4-level paging, so the move
    // succeeds only with the 5-level flag set.
    const Case cases[] = {
        {"only memory below 16 MiB", "quiet", {{MiB, 14 * MiB, 1}}, 0, false, 0, invalid_then_none.c_str()},
        {"memmap overflow", "memmap=1M$16M,1M$32M,1M$48M,1M$64M,1M$80M", {{16 * MiB, 1008 * MiB, 1}}, 0, false, 0,
         no_region},
        {"memmap overflow across words", "memmap=1M$16M,1M$32M,1M$48M,1M$64M memmap=512M$384M",
         {{16 * MiB, 1008 * MiB, 1}}, 0, false, 0, no_region},
        {"limit below the minimum and the image", "mem=64M", {{16 * MiB, 1008 * MiB, 1}}, 0, false, 0, no_region},
        {"mem=1G", "mem=1G", {{16 * MiB, 4 * GiB, 1}}, 0, true, GiB, ""},
        {"5-level paging reaches above 2^46", "memmap=1M@0", {{u64{1} << 47, GiB, 1}}, 1, true, u64{1} << 52, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_choice_state();
        auto& out = fake::capture_console();
        paging_5level_enabled = c.paging_5level;
        set_command_line(c.cmdline);
        set_e820(c.e820);
        pick();
        EXPECT_EQ(out, c.console);
        // Set even where the physical address stays put, since the virtual base is still
        // randomised.
        EXPECT_NE(block->boot_protocol_header.load_control_flags & randomised_placement, 0);
        if (c.moved) {
            EXPECT_NE(output, 16 * MiB);
            EXPECT_EQ(output % (2 * MiB), 0u);
            EXPECT_LE(output + 64 * MiB, c.limit);
            EXPECT_GE(output, c.e820[0].range_base);
        } else {
            EXPECT_EQ(output, 16 * MiB);
        }
        EXPECT_EQ(virtual_base % (2 * MiB), 0u);
        EXPECT_GE(virtual_base, 16 * MiB);
        EXPECT_LE(virtual_base + 64 * MiB, GiB);
    }
    serial_port_base = 0;
}

}  // namespace
