// The jump to the kernel proper (efi/entry.S in the image) as the host has
// it: the fake processor records it and hands it to the test, and the code
// under test never comes back from it.
#include "efi/stub_entry.hpp"
#include "tests/fakes/fake_cpu.hpp"

extern "C" [[noreturn]] void efi_enter_kernel(u64 entry, boot_parameter_block* block) {
    const u64 block_address = reinterpret_cast<uptr>(block);
    fake::fake_cpu.log.push_back({fake::cpu_op::enter_kernel, entry, block_address});
    if (fake::fake_cpu.kernel_entry) fake::fake_cpu.kernel_entry(entry, block_address);
    throw fake::kernel_entered{entry, block_address};
}
