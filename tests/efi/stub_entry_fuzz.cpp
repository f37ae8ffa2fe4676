// efi_stub_entry from the first firmware call to the jump into the kernel,
// against a firmware whose every answer comes from the input, in both widths
// and on both ways in (a fresh block or a loader's). A run fails when the
// stub hands the firmware something it did not get from it, reads or writes
// past what it was given, calls the firmware more than 10^5 times, calls it
// after leaving it, or hands the kernel records that lie outside what it
// allocated.
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "efi/firmware_call.hpp"
#include "extract/unpack.hpp"
#include "tests/efi/stub_state.hpp"
#include "tests/fakes/fake_cpu.hpp"
#include "tests/fakes/hostile_firmware.hpp"

namespace {
std::jmp_buf *run_end = nullptr;
hostile::firmware *running = nullptr;
hostile::answers *input = nullptr;

alignas(4096) u64 top_table[512];
alignas(4096) u64 next_table[512];
alignas(4096) u8 loader_block[4096];
char loader_cmdline[512];

// The processor: paging depth, LA57, RDRAND and the TSC from the input;
// no SEV, so that the guest support stays out of the way.
void set_up_processor(hostile::answers &in)
{
    fake::fake_cpu.reset();
    // The jump to the kernel proper: what it is handed must hold.
    fake::fake_cpu.kernel_entry = [](u64, u64 block) {
        running->check_handover(*reinterpret_cast<const boot_parameter_block *>(block));
        std::longjmp(*run_end, 2);
    };
    const u8 features = in.byte();
    fake::fake_cpu.set_cpuid(0, 0, {features & 0x80 ? 6u : 0x16u, 0, 0, 0});
    fake::fake_cpu.set_cpuid(1, 0, {0, 0, features & 1 ? 1u << 30 : 0u, features & 2 ? 0u : 1u << 4});
    fake::fake_cpu.set_cpuid(7, 0, {0, 0, features & 4 ? 1u << 16 : 0u, 0});
    fake::fake_cpu.set_cpuid(0x8000'0000, 0, {0x8000'0008, 0, 0, 0});
    fake::fake_cpu.rdrand_succeeds = {true, true};
    fake::fake_cpu.rdrand_value = 0x0123'4567'89AB'CDEF;
    fake::fake_cpu.tsc = 0x5555'0000'1234;
    std::memset(top_table, 0, sizeof top_table);
    top_table[0] = reinterpret_cast<u64>(next_table) | 7;
    fake::fake_cpu.cr[3] = reinterpret_cast<u64>(top_table);
    fake::fake_cpu.cr[4] = features & 8 ? u64{1} << 12 : 0;
}

boot_parameter_block *loader_block_from(hostile::answers &in)
{
    std::memset(loader_block, 0, sizeof loader_block);
    auto *block = reinterpret_cast<boot_parameter_block *>(loader_block);
    const u8 length = in.byte();
    if (length != 0xFF) {
        for (unsigned i = 0; i < length % sizeof loader_cmdline; ++i)
            loader_cmdline[i] = static_cast<char>(in.byte() | 0x20);
        loader_cmdline[length % sizeof loader_cmdline] = 0;
        set_command_line_address(*block, reinterpret_cast<u64>(loader_cmdline));
    }
    block->secure_boot_state = in.byte() % 4;
    return block;
}
}  // namespace

// The unpacking of the kernel proper answers from the input instead of
// running: the kernel's place is wherever the input's memory map puts it,
// and under AddressSanitizer the host has no memory to give at most such
// addresses (from 2 GiB up to 16 TiB the sanitizer keeps the address space
// for itself), so the real unpacker would fault where the machine would not.
u64 unpack_kernel_image(u8 *, u64, error_reporter report)
{
    if (input->byte() == 0xFF) {
        report("Unknown frame descriptor");
        return ~u64{0};
    }
    return 0x1000;
}

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size)
{
    hostile::answers in(data, size);
    input = &in;
    const u8 way = in.byte();
    reset_stub_globals();
    set_up_processor(in);
    hostile::firmware fw(in, (way & 1) == 0);
    running = &fw;
    boot_parameter_block *block = way & 2 ? loader_block_from(in) : nullptr;

    std::jmp_buf end;
    run_end = &end;
    fw.exit_target = &end;
    const char *ending = "halt";
    switch (setjmp(end)) {
    case 0:
        try {
            efi_stub_entry(fw.image_handle, fw.system_table, block);
        } catch (const fake::cpu_halted &) {
            // A halt after ExitBootServices: the firmware is gone, nobody to tell.
        }
        break;
    case 1:
        ending = "Exit";
        break;
    default:
        ending = "the kernel";
        break;
    }
    if (std::getenv("HOSTILE_TRACE") != nullptr)
        std::fprintf(stderr, "the run ended in %s after %u calls\n", ending, fw.calls);
    running = nullptr;
    input = nullptr;
    return 0;
}
