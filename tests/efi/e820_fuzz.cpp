// The E820 conversion over arbitrary firmware memory maps: whatever the
// descriptors say, the block and a spill record sized as the exit sizes it
// from the same map are never overrun, and the result is consistent. The
// machine is no confidential-computing guest, so unaccepted memory that the
// conversion must accept stops the boot there, as it would on the machine.
// No firmware is made: a conversion that called one would stop the run.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "efi/exit_boot.hpp"
#include "efi/options.hpp"
#include "efi/unaccepted_table.hpp"
#include "image/extension_chain.hpp"
#include "tests/fakes/fake_cpu.hpp"

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size)
{
    if (size < 1)
        return 0;
    constexpr size_t stride = 48;
    efi_opt_nosoftreserve = data[0] & 1;
    const size_t count = (size - 1) / stride;
    std::vector<u8> map(data + 1, data + 1 + count * stride);

    auto block = std::make_unique<boot_parameter_block>();
    std::memset(block.get(), 0, sizeof *block);
    block->efi_loader_info.descriptor_size = stride;
    block->efi_loader_info.memory_map_bytes = static_cast<u32>(map.size());
    set_memory_map_address(block->efi_loader_info, reinterpret_cast<u64>(map.data()));

    std::vector<u8> spill;
    if (count > 96)
        spill.resize((count - 96) * sizeof(e820_range_descriptor) + sizeof(extension_record));
    const efi_e820_spill room{spill.empty() ? 0 : reinterpret_cast<u64>(spill.data()), spill.size()};

    EFI_STATUS status;
    try {
        status = efi_convert_memory_map_to_e820(block.get(), room);
    } catch (const fake::cpu_halted &) {
        return 0;
    }
    if (status != EFI_SUCCESS)
        std::abort();  // a spill record sized from the same map always suffices
    if (block->e820_count > 128)
        std::abort();
    const u64 head = block->boot_protocol_header.extension_chain;
    if (head != 0) {
        extension_record record;
        std::memcpy(&record, spill.data(), sizeof record);
        if (head != room.record || block->e820_count != 128 || record.extension_kind != 1 ||
            record.payload_bytes % sizeof(e820_range_descriptor) != 0 ||
            record.payload_bytes + sizeof(extension_record) > spill.size())
            std::abort();
    }
    return 0;
}
