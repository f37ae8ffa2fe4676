// efi_stub_entry end to end against the fake firmware: every way it ends.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <csetjmp>
#include <cstring>
#include <string>

#include "efi/exit_boot.hpp"
#include "efi/firmware_call.hpp"
#include "efi/firmware_protocols.hpp"
#include "efi/guids.hpp"
#include "efi/initrd.hpp"
#include "efi/options.hpp"
#include "efi/paging_switch.hpp"
#include "efi/stub_entry.hpp"
#include "extract/cpu_flags.hpp"
#include "extract/port_io.hpp"
#include "extract/random.hpp"
#include "extract/unpack.hpp"
#include "image/payload.hpp"
#include "payload_constants.hpp"
#include "tests/efi/firmware_fixture.hpp"
#include "tests/efi/stub_state.hpp"
#include "tests/fakes/fake_cpu.hpp"
#include "tests/extract/kernel_fixture.hpp"
#include "tests/fakes/fake_firmware.hpp"

namespace {
using fake::service;
// Boots a small kernel through the whole of efi_stub_entry and checks how the run ended, what the
// console shows, what stays allocated and what the kernel is handed. A run leaves the stub in one
// of three ways: Exit and the jump to the kernel come back to run() through a jump buffer, a halt
// comes back as an exception. The tests share globals (stub_end, jumped, the payload and the
// stub's own state), so a run needs reset_stub_state first, then a new firmware, then the case's
// own changes, and run() last.
constexpr u64 all_ones = ~u64{0};
constexpr u64 placement_base = 0x100'0000;  // first in map order: below the arena
// 256 MiB, or 0x1'0000 pages of 4 KiB.
constexpr u64 placement_bytes = 0x1000'0000;

// Points into the frame of run(), so it is valid only while run() is active.
std::jmp_buf *stub_end = nullptr;
// What the stub handed over. It is filled just before the long jump, which discards the stub's
// frames and can carry no more than a number itself.
struct kernel_jump {
    u64 entry;
    boot_parameter_block *block;
} jumped;

using kernel = fixture::small_kernel;

void carry_kernel(bool broken)
{
    host_payload = kernel::get().carried(broken);
}

// Where the stub placed the kernel proper: its allocation of loader code at
// the chosen address.
u64 kernel_placement(const fake::firmware &fw)
{
    // Searches the requests, not the live pages, so the address is still found after the stub has
    // freed it. The type and memory type together tell the kernel's allocation from the others; 0
    // means that none was made.
    for (const auto &r : fw.page_requests)
        if (r.type == static_cast<u32>(EFI_ALLOCATE_TYPE::AllocateAddress) &&
            r.memory_type == static_cast<u32>(EFI_MEMORY_TYPE::EfiLoaderCode))
            return r.address;
    return 0;
}

// Gives the virtual offset the placed kernel was relocated for; 0x100'0000 is the value without
// randomisation. Use it only after a run that placed the kernel, since kernel_placement otherwise
// yields 0.
u64 relocated_for(const fake::firmware &fw)
{
    return kernel::relocated_for(kernel_placement(fw));
}

enum class ending { exit, kernel, halt };

// The status has a meaning only when the run ended in Exit; the other two endings leave it 0.
struct outcome {
    ending how;
    EFI_STATUS status = 0;
};

// Has to come before any change a test makes to the processor or the payload, because it sets both
// back. A test that calls carry_kernel(true) or sets CPUID leaves does so afterwards.
void reset_stub_state()
{
    reset_stub_globals();
    fake::fake_cpu.reset();
    // The jump to the kernel proper ends the stub's run.
    fake::fake_cpu.kernel_entry = [](u64 entry, u64 block) {
        jumped = {entry, reinterpret_cast<boot_parameter_block *>(block)};
        // The 2 selects the default branch in run(), while Exit arrives there as 1.
        std::longjmp(*stub_end, 2);
    };
    // An earlier test may have left the broken payload in place.
    carry_kernel(false);
    jumped = {};
}

// A firmware with room for the kernel and the given load options.
void prepare(fake::firmware &fw, const std::u16string &options)
{
    fw.add_backed_range(placement_base, placement_bytes / EFI_PAGE_SIZE);
    fw.set_load_options(options);
}

// Takes the firmware's own system table unless another address is given; a null block makes the
// stub build one itself. Both the firmware and the kernel hook get the same jump buffer and are
// told apart by the value setjmp returns.
outcome run(fake::firmware &fw, boot_parameter_block *block = nullptr, u64 system_table = 0)
{
    std::jmp_buf target;
    stub_end = &target;
    fw.exit_target = &target;
    switch (setjmp(target)) {
    case 0:
        try {
            efi_stub_entry(fw.image_handle, system_table ? system_table : fw.system_table, block);
        } catch (const fake::cpu_halted &) {
            // A halt is thrown by the fake processor, so it needs no jump value of its own.
            return {ending::halt};
        }
    case 1:
        return {ending::exit, fw.exit_status};
    default:
        return {ending::kernel};
    }
}

// The closing line shared by failures that happen once the command line has been read; the earlier
// ones exit without it.
const char *const failed_tail = "EFI stub: ERROR: efi_stub_entry() failed!\r\n";

// One injected failure: the nth call of a service answers with the injected status. What Exit
// receives may differ, as when EFI_DEVICE_ERROR from a memory map becomes EFI_LOAD_ERROR.
struct failure_case {
    const char *name;
    service which;
    unsigned nth;
    EFI_STATUS injected;
    EFI_STATUS status;
    std::string console;
    size_t pool_left;   // pool allocations still alive at Exit
    size_t pages_left;  // page allocations still alive at Exit
};

TEST(StubEntry, EachFailureEndsAsItShould)
{
    const std::string decompress = "EFI stub: ERROR: Failed to decompress kernel\r\n";
    // The ordinals follow the stub's order of calls: page allocation 1 is the boot block and 2 the
    // kernel, pool allocation 1 is the command line and 2 the option parser's copy. A new firmware
    // call ahead of one of these shifts its number. The counts left at Exit grow the same way:
    // failing at the exit map leaves two page allocations, the block and the kernel.
    const failure_case cases[] = {
        {"loaded image", service::HandleProtocol, 1, EFI_UNSUPPORTED, EFI_UNSUPPORTED,
         "EFI stub: ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL\r\n", 0, 0},
        {"block page", service::AllocatePages, 1, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES, "", 0, 0},
        {"command line", service::AllocatePool, 1, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES, "", 0, 0},
        {"options", service::AllocatePool, 2, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES,
         std::string("EFI stub: ERROR: Failed to parse options\r\n") + failed_tail, 1, 1},
        {"placement map", service::GetMemoryMap, 1, EFI_DEVICE_ERROR, EFI_LOAD_ERROR, decompress + failed_tail, 1,
         1},
        {"placement slot", service::AllocatePages, 2, EFI_NOT_FOUND, EFI_NOT_FOUND, decompress + failed_tail, 1, 1},
        {"exit map", service::GetMemoryMap, 3, EFI_DEVICE_ERROR, EFI_LOAD_ERROR,
         std::string("EFI stub: ERROR: exit_boot() failed!\r\n") + failed_tail, 1, 2},
    };
    for (const bool wide : {true, false}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (wide ? " (64-bit)" : " (32-bit)"));
            reset_stub_state();
            fake::firmware fw(wide);
            prepare(fw, u"console=ttyS0");
            // Armed last, after the firmware has its memory and options.
            fw.fail(c.which, c.nth, c.injected);
            const outcome o = run(fw);
            ASSERT_EQ(o.how, ending::exit);
            EXPECT_EQ(o.status, c.status);
            EXPECT_EQ(fw.console, c.console);
            EXPECT_EQ(fw.pool.size(), c.pool_left);
            EXPECT_EQ(fw.pages.size(), c.pages_left);
        }
    }
}

// No prepare() is needed, because the signature is checked before any memory or load option is
// used.
TEST(StubEntry, WrongSignatureExitsSilently)
{
    reset_stub_state();
    fake::firmware fw(true);
    // Everything else of the table is intact, so that Exit can be reached.
    const u64 bogus = fw.arena_alloc(0x100);
    std::memcpy(reinterpret_cast<void *>(bogus), reinterpret_cast<void *>(fw.system_table), 0x100);
    // Flips one bit in the last of the signature's eight bytes, so a check that compared fewer
    // would accept the table.
    reinterpret_cast<u8 *>(bogus)[7] ^= 1;
    const outcome o = run(fw, nullptr, bogus);
    ASSERT_EQ(o.how, ending::exit);
    EXPECT_EQ(o.status, EFI_INVALID_PARAMETER);
    EXPECT_EQ(fw.console, "");
    // The loaded image is the first thing the stub asks for, so a count of 0 shows that it stopped
    // before that.
    EXPECT_EQ(fw.count(service::HandleProtocol), 0u);
}

TEST(StubEntry, FailedUnpackingFreesTheKernelPages)
{
    reset_stub_state();
    fake::firmware fw(true);
    prepare(fw, u"");
    // Must follow reset_stub_state, which puts the intact payload back.
    carry_kernel(true);
    const outcome o = run(fw);
    ASSERT_EQ(o.how, ending::exit);
    EXPECT_EQ(o.status, EFI_LOAD_ERROR);
    EXPECT_EQ(fw.console,
              std::string("EFI stub: WARNING: Decompression failed: Input is not in the ZSTD format (wrong magic bytes)\r\n"
                          "EFI stub: ERROR: Failed to decompress kernel\r\n") +
                  failed_tail);
    EXPECT_EQ(fw.pages.size(), 1u) << "only the block page stays";
    ASSERT_NE(kernel_placement(fw), 0u);
    // The address comes from the recorded request; the live allocations no longer hold it.
    EXPECT_EQ(fw.pages.count(kernel_placement(fw)), 0u);
}

TEST(StubEntry, AfterExitBootServicesNothingReachesTheFirmware)
{
    // A failed ExitBootServices may already have torn down the console.
    for (const EFI_STATUS refusal : {EFI_DEVICE_ERROR, EFI_INVALID_PARAMETER}) {
        reset_stub_state();
        fake::firmware fw(true);
        prepare(fw, u"");
        fw.fail(service::ExitBootServices, 1, refusal);
        // The stub may ask again with a fresh map after the first refusal, so the second attempt
        // is refused as well.
        fw.fail(service::ExitBootServices, 2, refusal);
        const size_t calls_before_exit = [&] {
            const outcome o = run(fw);
            // It halts and does not call Exit, which would itself be a firmware call.
            EXPECT_EQ(o.how, ending::halt);
            return fw.calls.size();
        }();
        // The next check takes the last recorded call, which needs at least one to exist.
        ASSERT_GE(calls_before_exit, 1u);
        EXPECT_EQ(fw.calls.back().which, service::ExitBootServices) << "nothing after the last exit attempt";
        EXPECT_EQ(fw.console, "");
        EXPECT_EQ(fw.count(service::Exit), 0u);
    }
}

// Both expectations are numbers and not flags: randomised is 0 or 1, and capability_bit7 is the
// masked value itself, 0 or 0x80.
struct boot_case {
    const char *name;
    bool wide;
    std::u16string options;
    u8 randomised;
    u16 capability_bit7;
};

// Checks the block the stub built on its own, in both widths, and the effect that nokaslr and
// mem_encrypt= have on its flags. The same fields stay as the loader set them when a block is
// passed in.
TEST(StubEntry, BootsTheKernelWithAFreshBlock)
{
    const boot_case cases[] = {
        {"64-bit", true, u"console=ttyS0 root=/dev/sda", 1, 0},
        {"32-bit", false, u"console=ttyS0 root=/dev/sda", 1, 0},
        {"nokaslr", true, u"nokaslr console=ttyS0", 0, 0},
        {"memory encryption on", true, u"mem_encrypt=on", 1, 0x80},
        {"memory encryption off", true, u"mem_encrypt=off", 1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        reset_stub_state();
        fake::firmware fw(c.wide);
        prepare(fw, c.options);
        const outcome o = run(fw);
        ASSERT_EQ(o.how, ending::kernel) << fw.console;
        boot_parameter_block &block = *jumped.block;
        const u64 unpacked_at = kernel_placement(fw);
        // The kernel is entered at a fixed distance from wherever it was unpacked, so the
        // placement and the jump have to agree.
        EXPECT_EQ(jumped.entry, unpacked_at + kernel::entry_offset);
        EXPECT_GE(unpacked_at, placement_base);
        // The physical address is a multiple of 2 MiB, whichever slot was chosen.
        EXPECT_EQ(unpacked_at % 0x20'0000, 0u);
        EXPECT_EQ(fw.pages.count(unpacked_at), 1u);
        EXPECT_EQ(active_boot_block, reinterpret_cast<u64>(&block));

        const auto &header = block.boot_protocol_header;
        EXPECT_EQ(header.mount_root_readonly, 1);
        EXPECT_EQ(header.video_mode_request, 0xFFFF);
        EXPECT_EQ(header.loader_id, 0x21);
        EXPECT_EQ(header.initrd_ceiling, 0x7FFF'FFFFu);
        // Bit 1 tells the kernel that its address was randomised: 1 * 2 gives the set bit, 0 * 2 a
        // clear one.
        EXPECT_EQ(header.load_control_flags & 2, c.randomised * 2);
        EXPECT_EQ(header.capability_flags & 0x80, c.capability_bit7);
        const char *cmdline = reinterpret_cast<const char *>(command_line_address(block));
        ASSERT_NE(cmdline, nullptr);
        // The load options are 16-bit text and the block holds 8-bit text; the options used are
        // plain ASCII, so copying unit by unit gives the same characters.
        EXPECT_EQ(std::string(cmdline), std::string(c.options.begin(), c.options.end()));
        // Without randomisation the offset is known exactly. Otherwise it depends on the random
        // value, and only its 2 MiB alignment can be checked.
        if (!c.randomised)
            EXPECT_EQ(relocated_for(fw), 0x100'0000u);
        else
            EXPECT_EQ(relocated_for(fw) % 0x20'0000, 0u);

        EXPECT_EQ(block.efi_loader_info.loader_tag, four_character_tag(c.wide ? "EL64" : "EL32"));
        EXPECT_EQ(block.e801_memory_kib, 0x8000u);
        EXPECT_GT(block.e820_count, 0u);
        EXPECT_EQ(block.secure_boot_state, 2) << "no SecureBoot variable: disabled";
        EXPECT_TRUE(fw.exited_boot_services);
        EXPECT_EQ(fw.calls_after_exit, 0u);
        EXPECT_EQ(fw.console, "");
    }
}

struct warning_case {
    const char *name;
    bool bad_dxe_table;
    bool acceptance_protocol;
    EFI_STATUS acceptance;
    std::string console;
};

TEST(StubEntry, WarningsDoNotStopTheBoot)
{
    const warning_case cases[] = {
        {"DXE services table with a bad signature", true, false, 0,
         "EFI stub: WARNING: Ignoring DXE services table: invalid signature\r\n"},
        {"memory acceptance fails", false, true, EFI_DEVICE_ERROR,
         "EFI stub: ERROR: Memory acceptance protocol failed\r\n"},
        {"memory acceptance succeeds", false, true, EFI_SUCCESS, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        reset_stub_state();
        fake::firmware fw(false);
        prepare(fw, u"");
        // A table with memory-space calls: the kernel's text is made executable through it.
        fake::devices devices(fw);
        const u64 dxe = devices.add_dxe_services({});
        // Spoils the last of the eight signature bytes and keeps the rest of the table usable, so
        // the signature alone decides.
        if (c.bad_dxe_table)
            std::memcpy(reinterpret_cast<void *>(dxe), "DXE_SERX", 8);
        fw.config_tables.push_back({DXE_SERVICES_TABLE_GUID, dxe});
        // Adding to config_tables does not show the entry to the stub yet; this call changes the
        // table array and so publishes it.
        ASSERT_EQ(efi_boot_call(efi_boot::InstallConfigurationTable, &BOOT_MEMORY_MAP_CONFIG_GUID, dxe), EFI_SUCCESS);
        if (c.acceptance_protocol) {
            fw.set_protocol(MEMORY_ACCEPTANCE_PROTOCOL_GUID, fw.make_interface(service::AcceptMemory));
            fw.accept_memory_status = c.acceptance;
        }
        ASSERT_EQ(run(fw).how, ending::kernel);
        EXPECT_EQ(fw.console, c.console);
        // A refused table is forgotten, not kept for later steps, so the recorded address has to
        // be 0.
        EXPECT_EQ(efi_dxe_services, c.bad_dxe_table ? 0 : dxe);
        // One call even when it fails: the stub reports the error, does not repeat the request and
        // boots on.
        EXPECT_EQ(fw.count(service::AcceptMemory), c.acceptance_protocol ? 1u : 0u);
    }
}

// The range added by prepare() comes first in map order, so without randomisation the kernel lands
// exactly at its start.
TEST(StubEntry, NokaslrTakesTheFirstFittingSlot)
{
    reset_stub_state();
    fake::firmware fw(true);
    prepare(fw, u"nokaslr");
    ASSERT_EQ(run(fw).how, ending::kernel);
    EXPECT_EQ(kernel_placement(fw), placement_base);
}

// With a block from a loader, the stub takes everything from that block: the command line, the
// secure-boot state and the header. The firmware's load options hold "ignored", and the loaded
// image is never asked for.
TEST(StubEntry, HandoverUsesTheLoadersBlock)
{
    for (const bool has_cmdline : {true, false}) {
        reset_stub_state();
        fake::firmware fw(true);
        prepare(fw, u"ignored");
        auto block = std::make_unique<boot_parameter_block>();
        std::memset(block.get(), 0, sizeof *block);
        // Static, because the block stores only its address and the kernel side reads it after the
        // stub has gone.
        static char loader_cmdline[] = "nokaslr quiet";
        if (has_cmdline)
            set_command_line_address(*block, reinterpret_cast<u64>(loader_cmdline));
        // Differs from the 2 that the stub would find without a SecureBoot variable, so a fresh
        // query would show as a change.
        block->secure_boot_state = 3;
        ASSERT_EQ(run(fw, block.get()).how, ending::kernel) << fw.console;
        EXPECT_EQ(jumped.block, block.get());
        EXPECT_EQ(fw.count(service::HandleProtocol), 0u);
        EXPECT_EQ(efi_loaded_image, 0u);
        EXPECT_EQ(block->secure_boot_state, 3);
        EXPECT_EQ(block->boot_protocol_header.loader_id, 0) << "the loader's header stays";
        EXPECT_EQ(relocated_for(fw) == 0x100'0000u, has_cmdline) << "nokaslr only from the loader's line";
    }
}

// Without RDRAND the seed is the block and the counter; both stay the same
// from one run to the next, so a blocked run and a free run can be compared.
struct blocker_case {
    // Here first_slot says that the physical address was not randomised, and a null reported that
    // no option was named on the console.
    const char *name;
    std::u16string options;
    std::u16string vendor;
    u32 revision;
    bool first_slot;
    const char *reported;
};

TEST(StubEntry, PhysicalRandomisationBlockers)
{
    // An option counts only at the start of a word, so xmem= does not match mem=. With
    // "hugepages=4 memmap=1G" the message names memmap=, although hugepages= stands first on the
    // line. For AMI firmware the limit lies between revisions 0x2'0000 and 0x2'0001, and an old
    // one is reported instead of any option.
    const blocker_case cases[] = {
        {"mem= at the start", u"mem=1G", u"EDK II", 0x2'0046, true, "mem="},
        {"mem= after a blank", u"quiet mem=1G", u"EDK II", 0x2'0046, true, "mem="},
        {"xmem= does not count", u"xmem=1G", u"EDK II", 0x2'0046, false, nullptr},
        {"first in table order is reported", u"hugepages=4 memmap=1G", u"EDK II", 0x2'0046, true, "memmap="},
        {"old AMI firmware", u"quiet", u"American Megatrends", 0x2'0000, true, nullptr},
        {"newer AMI firmware", u"quiet", u"American Megatrends", 0x2'0001, false, nullptr},
        {"AMI wins over a blocker", u"mem=1G", u"American Megatrends", 0x2'0000, true, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        reset_stub_state();
        fake::fake_cpu.set_cpuid(1, 0, {0, 0, 0, 1u << 4});  // a TSC, no RDRAND
        // A fixed counter makes the choice repeatable; a case without a blocker then lands outside
        // the first slot on every run.
        fake::fake_cpu.tsc = 0x1234'5678'9ABC'DEF1;
        fake::firmware fw(true);
        // The messages looked for are informational and stay hidden at the default log level.
        prepare(fw, c.options + u" efi=debug");
        fw.set_vendor(c.vendor, c.revision);
        ASSERT_EQ(run(fw).how, ending::kernel) << fw.console;
        EXPECT_EQ(kernel_placement(fw) == placement_base, c.first_slot) << std::hex << kernel_placement(fw);
        // The blockers concern the physical address alone.
        EXPECT_NE(relocated_for(fw), 0x100'0000u) << "the virtual offset stays random";
        // Without an expected option, the part common to such messages is searched for, so naming
        // any option would fail the case.
        const std::string info = c.reported ? std::string("EFI stub: ") + c.reported +
                                                  " detected on the kernel command line - disabling physical KASLR"
                                            : "detected on the kernel command line";
        EXPECT_EQ(fw.console.find(info) != std::string::npos, c.reported != nullptr) << fw.console;
        const bool ami = c.vendor == u"American Megatrends" && c.revision <= 0x2'0000;
        EXPECT_EQ(fw.console.find("AMI firmware v2.0 or older detected") != std::string::npos, ami);
    }
}

// The timer is read through port_io_table, so its entries must be filled in before the random
// value is drawn.
TEST(StubEntry, PortTableIsReadyBeforeTheRandomValue)
{
    // Neither RDRAND nor a TSC: the random value reads the interval timer.
    reset_stub_state();
    // Answers 0 on every port and ignores writes, which is enough for the timer reads to finish.
    fake::fake_cpu.port_in = [](u16, int) -> u32 { return 0; };
    fake::fake_cpu.port_out = [](u32, u16, int) {};
    fake::firmware fw(true);
    prepare(fw, u"");
    ASSERT_EQ(run(fw).how, ending::kernel);
    EXPECT_NE(port_io_table.read_byte, nullptr);
}

TEST(VendorText, ComparisonStopsAtTheShorterText)
{
    // The text ends right before an inaccessible page.
    const long page = 4096;
    auto *area = static_cast<u8 *>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(area, MAP_FAILED);
    ASSERT_EQ(mprotect(area + page, page, PROT_NONE), 0);
    const char16_t shorter[] = u"Amer";
    // The text's terminator occupies the last two bytes of the readable page; the next 16-bit unit
    // would fault.
    auto *text = area + page - sizeof shorter;
    std::memcpy(text, shorter, sizeof shorter);
    // The texts differ at the fifth unit, the terminator against 'i', and the comparison has to
    // stop there. Against "Apple" it already ends at the second unit.
    EXPECT_FALSE(efi_text16_equal(reinterpret_cast<u64>(text), u"American Megatrends"));
    EXPECT_TRUE(efi_text16_equal(reinterpret_cast<u64>(text), u"Amer"));
    EXPECT_FALSE(efi_text16_equal(reinterpret_cast<u64>(text), u"Apple"));
    munmap(area, 2 * page);
}
// Each of these ends the boot in its own way: the refusal of unsupported
// SEV-SNP features before any tail, and failures of the paging trampoline,
// the executable ranges, the RAM disk and the unaccepted-memory table, each
// after its own message.
TEST(StubEntry, FailuresOfTheLaterSteps)
{
    const std::string decompress = "EFI stub: ERROR: Failed to decompress kernel\r\n";
    struct Case {
        const char *name;
        // Called between prepare() and run(). A plain function pointer allows no captures, so
        // whatever a case needs has to come through the two arguments or the globals.
        void (*arrange)(fake::firmware &, fake::devices &);
        EFI_STATUS status;
        std::string console;
        // 1 is the block page alone; 2 adds the kernel's pages, once the run has got past placing
        // it.
        size_t pages_left;
        bool wide_only = false;  // the 5-level trampoline exists only there
    };
    const Case cases[] = {
        {"unsupported SEV-SNP features",
         [](fake::firmware &, fake::devices &) {
             fake::fake_cpu.set_cpuid(0x8000'0000, 0, {0x8000'001F, 0, 0, 0});
             // Bit 1 announces SEV, and 51 is the position of the encryption bit in a page-table
             // entry. The highest extended leaf is raised above so that this one is consulted at
             // all.
             fake::fake_cpu.set_cpuid(0x8000'001F, 0, {1u << 1, 51, 0, 0});
             // The message names only the bit outside the three known ones, 0x8, and not the whole
             // value 0xF.
             fake::fake_cpu.msrs[0xC001'0131] = 0x7 | 0x8;  // SEV, SEV-ES, SEV-SNP and one more
         },
         EFI_UNSUPPORTED, "EFI stub: ERROR: Unsupported SEV-SNP features detected: 0x8\r\n", 1},
        {"no pages for the 5-level trampoline",
         [](fake::firmware &fw, fake::devices &) {
             fake::fake_cpu.set_cpuid(0, 0, {7, 0, 0, 0});
             // Bit 16 of ECX is LA57. CR4 does not have it on, so the stub has to prepare a
             // switch.
             fake::fake_cpu.set_cpuid(7, 0, {0, 0, 1u << 16, 0});
             // On this path the second page request is the trampoline's, not the kernel's, which
             // comes later.
             fw.fail(service::AllocatePages, 2, EFI_OUT_OF_RESOURCES);
         },
         EFI_OUT_OF_RESOURCES, std::string("EFI stub: ERROR: efi_setup_5level_paging() failed!\r\n") + failed_tail,
         1, true},
        {"the kernel's text cannot be made executable",
         [](fake::firmware &fw, fake::devices &dev) {
             fw.set_protocol(EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, dev.add_memory_attribute());
             dev.fail("Attribute.Set", 1, EFI_ACCESS_DENIED);
         },
         EFI_ACCESS_DENIED,
         "EFI stub: WARNING: Failed to set EFI_MEMORY_RO attribute\r\n" + decompress + failed_tail, 2},
        {"the RAM disk's loader answers wrongly",
         [](fake::firmware &, fake::devices &dev) {
             // The loader reports success to the first call, where the size is being asked for and
             // EFI_BUFFER_TOO_SMALL is the only useful answer. The stub treats this as
             // EFI_LOAD_ERROR and prints it with the top bit of 64 set, in both widths.
             auto &x = fake::extra();
             const u64 handle = dev.new_handle();
             x.add_device_path(EFI_LOAD_FILE2_PROTOCOL_GUID, fake::vendor_media_node(ORVAN_EFI_INITRD_MEDIA_GUID),
                               handle);
             dev.install(handle, EFI_LOAD_FILE2_PROTOCOL_GUID,
                         x.make_interface({{"LoadFile", [](fake::service_call &) { return EFI_SUCCESS; }}}));
         },
         EFI_LOAD_ERROR, std::string("EFI stub: ERROR: Failed to load initrd: 0x8000000000000001\r\n") + failed_tail,
         2},
        {"an unaccepted-memory table of an unknown version",
         [](fake::firmware &fw, fake::devices &) {
             const u64 table = fw.arena_alloc(0x20);
             // The first word is the version, which makes this table version 2.
             const u32 header[2] = {2, 0x20'0000};
             std::memcpy(reinterpret_cast<void *>(table), header, sizeof header);
             fw.config_tables.push_back({UNACCEPTED_BITMAP_CONFIG_GUID, table});
             // Published by the next change of the table array.
             ASSERT_EQ(efi_boot_call(efi_boot::InstallConfigurationTable, &EFI_GLOBAL_VARIABLE, table), EFI_SUCCESS);
         },
         EFI_UNSUPPORTED,
         std::string("EFI stub: ERROR: Unknown version of unaccepted memory table\r\n"
                     "EFI stub: ERROR: exit_boot() failed!\r\n") +
             failed_tail,
         2},
    };
    for (const bool wide : {true, false}) {
        for (const Case &c : cases) {
            if (c.wide_only && !wide)
                continue;
            SCOPED_TRACE(std::string(c.name) + (wide ? " (64-bit)" : " (32-bit)"));
            reset_stub_state();
            fake::firmware fw(wide);
            // Built on the firmware, so it has to come after it and go away before it.
            fake::devices dev(fw);
            prepare(fw, u"console=ttyS0");
            c.arrange(fw, dev);
            const outcome o = run(fw);
            ASSERT_EQ(o.how, ending::exit) << fw.console;
            EXPECT_EQ(o.status, c.status);
            EXPECT_EQ(fw.console, c.console);
            EXPECT_EQ(fw.pages.size(), c.pages_left);
        }
    }
}

// The load options are measured as the firmware passed them, before a
// boot-option record is taken apart for its optional data.
TEST(StubEntry, RawLoadOptionsAreMeasured)
{
    for (const bool wide : {true, false}) {
        SCOPED_TRACE(wide ? "64-bit" : "32-bit");
        reset_stub_state();
        fake::firmware fw(wide);
        fake::measurement tpm;
        tpm.install(EFI_TCG2_PROTOCOL_GUID, false);
        // Attributes 1, a path of just the end node, description "d", then
        // "quiet" as optional data: 24 bytes.
        const u8 record[] = {1, 0, 0, 0, 4, 0, 'd', 0, 0, 0, 0x7F, 0xFF, 4, 0,
                             'q', 0, 'u', 0, 'i', 0, 'e', 0, 't', 0};
        // The length is passed explicitly because the record contains zero units that would
        // otherwise end the string.
        prepare(fw, std::u16string(reinterpret_cast<const char16_t *>(record), sizeof record / 2));
        ASSERT_EQ(run(fw).how, ending::kernel) << fw.console;
        // Where the loaded-image protocol keeps the pointer to its load options: 0x38 with 8-byte
        // pointers, 0x1c with 4-byte ones.
        const u64 options = wide ? *reinterpret_cast<const u64 *>(fw.loaded_image + 0x38)
                                 : *reinterpret_cast<const u32 *>(fw.loaded_image + 0x1c);
        ASSERT_GE(tpm.extends.size(), 1u);
        // The same address as the firmware's own buffer, so neither a converted copy nor the
        // extracted command line was measured.
        EXPECT_EQ(tpm.extends[0].data, options);
        EXPECT_EQ(tpm.extends[0].length, sizeof record);
        EXPECT_EQ(tpm.extends[0].record[0x12], 0xED) << "the load-options event";
        EXPECT_STREQ(reinterpret_cast<const char *>(command_line_address(*jumped.block)), "quiet");
    }
}

// The placement seed is the RNG protocol's eight bytes and the shared random
// value together; its high half alone sets the virtual offset.
TEST(StubEntry, VirtualOffsetOfAGivenSeed)
{
    struct Case {
        const char *name;
        u64 seed;
        u64 offset;
    };
    // The window of 1 GiB less the lowest offset of 16 MiB, less the kernel's own size. The seed's
    // high half scales this room as a fraction of 2^32: 0x8000'0000 takes half of it, then
    // 0x100'0000 is added and the sum rounded down to 2 MiB. The first case has a nonzero low half
    // and still gives the lowest offset.
    const u64 span_room = 0x3F00'0000 - kernel_span_size;
    const Case cases[] = {
        {"high half 0", 0x0000'0000'1234'5678, 0x100'0000},
        {"high half 0x80000000", 0x8000'0000'0000'0000,
         (((span_room * 0x8000'0000) >> 32) + 0x100'0000) & ~u64{0x1F'FFFF}},
        {"high half all ones", 0xFFFF'FFFF'0000'0000,
         (((span_room * 0xFFFF'FFFF) >> 32) + 0x100'0000) & ~u64{0x1F'FFFF}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reset_stub_state();
        fake::fake_cpu.set_cpuid(0, 0, {1, 0, 0, 0});
        fake::fake_cpu.set_cpuid(1, 0, {0, 0, 0, 1u << 4});  // a TSC, no RDRAND
        fake::fake_cpu.tsc = 0x1234'5678'9ABC'DEF1;
        fake::firmware fw(true);
        prepare(fw, u"");
        // A loader's block without a command line: nothing in it changes
        // from one run to the next, so the shared random value is known.
        auto block = std::make_unique<boot_parameter_block>();
        std::memset(block.get(), 0, sizeof *block);
        // kaslr_random_value mixes in the block this points to, so it must be set before the value
        // is drawn in advance.
        active_boot_block = reinterpret_cast<u64>(block.get());
        const u64 shared = kaslr_random_value("EFI");
        // The call above detected the processor's features; clearing them lets the stub start as
        // if nothing had been asked yet.
        cpu_feature_state = {};
        // The stub combines the two with exclusive or, so handing it seed ^ shared makes the
        // shared part cancel and leaves the wanted seed.
        const u64 rng_bytes = c.seed ^ shared;
        const u64 rng = fake::extra().make_interface(
            {{"GetInfo", [](fake::service_call &) { return EFI_UNSUPPORTED; }},
             {"GetRNG", [rng_bytes](fake::service_call &a) -> EFI_STATUS {
                  a.pointer();
                  a.pointer();
                  const u64 size = a.uintn();
                  const u64 buffer = a.pointer();
                  // There are just eight bytes to copy from, and a request may be for more.
                  std::memcpy(reinterpret_cast<void *>(buffer), &rng_bytes, size < 8 ? size : 8);
                  return EFI_SUCCESS;
              }}});
        fw.set_protocol(EFI_RNG_PROTOCOL_GUID, rng);
        ASSERT_EQ(run(fw, block.get()).how, ending::kernel) << fw.console;
        EXPECT_EQ(relocated_for(fw), c.offset) << std::hex << relocated_for(fw);
        EXPECT_EQ(block->boot_protocol_header.load_control_flags & 2, 2);
    }
}

// Stopping PCI bus masters before the final map is read, only when the
// option asks for it.
TEST(StubEntry, PciBusMastersStopOnlyWhenAsked)
{
    struct Case {
        const char16_t *options;
        bool stopped;
    };
    // The options are taken from left to right, so a later no_disable_early_pci_dma undoes the
    // earlier request.
    const Case cases[] = {
        {u"console=ttyS0", false},
        {u"efi=disable_early_pci_dma", true},
        {u"efi=disable_early_pci_dma,no_disable_early_pci_dma", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.options, c.options + std::char_traits<char16_t>::length(c.options)));
        reset_stub_state();
        fake::firmware fw(true);
        fake::devices dev(fw);
        prepare(fw, c.options);
        auto &bridge = dev.add_pci(dev.new_handle());
        // The class word at 0x0A, 0x0604, marks a PCI-to-PCI bridge, and the command word at 0x04
        // starts with I/O, memory and bus mastering enabled.
        bridge.config = {{0x00, 0x8086}, {0x02, 0x1234}, {0x04, 0x0007}, {0x0A, 0x0604}};
        bridge.bus = 2;
        ASSERT_EQ(run(fw).how, ending::kernel) << fw.console;
        // From 7 to 3: only bit 2, bus mastering, is cleared, and the device keeps decoding I/O
        // and memory.
        EXPECT_EQ(bridge.config[0x04], c.stopped ? 0x0003 : 0x0007);
        EXPECT_EQ(dev.disconnected.size(), c.stopped ? 1u : 0u);
    }
}

}  // namespace
