/*
 * Ends boot services and converts the last EFI memory map into E820 entries. exit_boot reads a
 * first map just to size the spill and the unaccepted table while allocation is still possible,
 * then efi_leave_boot_services reads the map again, publishes it through the callback and exits
 * with its key. The conversion runs afterwards and finds the map through the loader info that the
 * callback filled in. This order matters, since the conversion can no longer ask for memory.
 */
#include "efi/exit_boot.hpp"

#include "efi/firmware_call.hpp"
#include "efi/options.hpp"
#include "efi/stub_steps.hpp"
#include "efi/unaccepted_table.hpp"
#include "image/extension_chain.hpp"
#include "image/physical_memory.hpp"

bool efi_exit_boot_services_called;

namespace {
constexpr u64 e820_in_block_limit = 96;  // working-map size that can never outgrow the block
constexpr u32 max_efi_type = 15;

u32 e820_kind_for(const EFI_MEMORY_DESCRIPTOR &d)
{
    // Soft reservation replaces only the usable kind, so an ACPI or persistent range with the same
    // attribute keeps its own kind.
    const bool soft_reserved = (d.Attribute & EFI_MEMORY_SP) && efi_soft_reserve_active();
    const u32 usable = soft_reserved ? static_cast<u32>(e820_kind::e820_soft_reserved)
                                     : static_cast<u32>(e820_kind::usable);
    switch (static_cast<EFI_MEMORY_TYPE>(d.Type)) {
    case EFI_MEMORY_TYPE::EfiLoaderCode:
    case EFI_MEMORY_TYPE::EfiLoaderData:
    case EFI_MEMORY_TYPE::EfiBootServicesCode:
    case EFI_MEMORY_TYPE::EfiBootServicesData:
    case EFI_MEMORY_TYPE::EfiConventionalMemory:
        return usable;
    case EFI_MEMORY_TYPE::EfiUnusableMemory:
        return static_cast<u32>(e820_kind::unusable);
    case EFI_MEMORY_TYPE::EfiACPIReclaimMemory:
        return static_cast<u32>(e820_kind::acpi_reclaimable);
    case EFI_MEMORY_TYPE::EfiACPIMemoryNVS:
        return static_cast<u32>(e820_kind::acpi_nvs);
    case EFI_MEMORY_TYPE::EfiPersistentMemory:
        return static_cast<u32>(e820_kind::persistent);
    // Unaccepted memory is reported as usable whatever its attributes; the conversion records
    // these ranges separately.
    case EFI_MEMORY_TYPE::EfiUnacceptedMemoryType:
        return static_cast<u32>(e820_kind::usable);
    default:
        return static_cast<u32>(e820_kind::reserved);
    }
}

EFI_STATUS exit_boot_services(EFI_HANDLE image, u64 key)
{
    efi_exit_boot_services_called = true;
    return efi_boot_call(efi_boot::ExitBootServices, image, key);
}
}  // namespace

// Stores the address of the descriptors rather than a copy, so the map buffer must stay allocated
// until the conversion has read it.
EFI_STATUS efi_fill_loader_info(efi_memory_map_buffer *map, void *context)
{
    efi_loader_info &info = *static_cast<efi_exit_boot_context *>(context)->loader_info;
    info.loader_tag = efi_firmware_64() ? loader_tag_efi64 : loader_tag_efi32;
    set_system_table_address(info, efi_system_table);
    info.descriptor_size = static_cast<u32>(map->descriptor_size);
    info.descriptor_version = map->descriptor_version;
    set_memory_map_address(info, efi_map_descriptors(map));
    info.memory_map_bytes = static_cast<u32>(map->map_bytes);
    return EFI_SUCCESS;
}

EFI_STATUS efi_leave_boot_services(EFI_HANDLE image, void *context, efi_exit_boot_callback callback)
{
    // This comes before the map is fetched, so any change it makes to the map is already covered
    // by the key.
    if (efi_opt_disable_pci_dma)
        efi_pci_stop_bus_masters();

    efi_memory_map_buffer *map = nullptr;
    EFI_STATUS status = efi_fetch_memory_map(&map, true);
    if (status != EFI_SUCCESS)
        return status;

    // The callback runs again if the first exit is refused, so it must be repeatable and must not
    // allocate.
    status = callback(map, context);
    if (status != EFI_SUCCESS) {
        void *buffer = map;
        efi_free_pool_ref(&buffer);
        return status;
    }

    status = exit_boot_services(image, map->memory_map_key);
    // Only a stale key is worth a retry; success and other errors go straight back to the caller.
    if (status != EFI_INVALID_PARAMETER)
        return status;

    // The map changed since it was read. The same buffer keeps the published
    // table valid, and nothing may allocate between here and the second exit.
    map->map_bytes = map->buffer_bytes;
    // The size is both input and output, so it was reset to the whole buffer; the length of the
    // earlier map could be too small for a grown one.
    status = efi_boot_call(efi_boot::GetMemoryMap, efi_out(&map->map_bytes), efi_map_descriptors(map),
                           efi_out(&map->memory_map_key), efi_out(&map->descriptor_size),
                           &map->descriptor_version);
    if (status == EFI_SUCCESS && !efi_map_fits_buffer(map))
        status = EFI_LOAD_ERROR;
    if (status != EFI_SUCCESS)
        return status;
    // The size and descriptor fields may differ now, so the loader info has to be filled in again
    // before the exit.
    status = callback(map, context);
    if (status != EFI_SUCCESS)
        return status;
    return exit_boot_services(image, map->memory_map_key);
}

EFI_STATUS exit_boot(EFI_HANDLE image, efi_exit_boot_context *context, efi_e820_spill *spill)
{
    spill->record = 0;
    spill->bytes = 0;

    efi_memory_map_buffer *map = nullptr;
    // This map serves for sizing only and is freed below; its key is never used to exit.
    EFI_STATUS status = efi_fetch_memory_map(&map, false);
    if (status != EFI_SUCCESS)
        return status;

    const u64 count = efi_map_count(map);
    if (count > e820_in_block_limit) {
        // A count of 100 reserves 4 entries plus the record header. Counting from 96 instead of
        // 128 leaves room for the final map to have up to 32 more descriptors than this one.
        const u64 bytes = (count - e820_in_block_limit) * sizeof(e820_range_descriptor) + sizeof(extension_record);
        status = efi_boot_call(efi_boot::AllocatePool, EFI_MEMORY_TYPE::EfiLoaderData, bytes,
                               efi_out(&spill->record));
        if (status == EFI_SUCCESS)
            spill->bytes = bytes;
        else
            spill->record = 0;
    }
    if (status == EFI_SUCCESS)
        status = efi_setup_unaccepted_table(count, map);

    // Freed on failure as well, and before leaving, because the pool can't be used once boot
    // services are gone.
    void *buffer = map;
    efi_free_pool_ref(&buffer);
    if (status != EFI_SUCCESS)
        return status;

    return efi_leave_boot_services(image, context, efi_fill_loader_info);
}

EFI_STATUS efi_convert_memory_map_to_e820(boot_parameter_block *block, const efi_e820_spill &spill)
{
    block->e801_memory_kib = 0x8000;

    const efi_loader_info &info = block->efi_loader_info;
    const u32 descriptor_size = info.descriptor_size;
    const u64 map = memory_map_address(info);
    // A zero descriptor size yields no entries instead of a division by zero.
    const u64 m = descriptor_size ? info.memory_map_bytes / descriptor_size : 0;

    e820_range_descriptor *position = block->e820_ranges;
    e820_range_descriptor *previous = nullptr;
    bool spilled = false;
    u64 count = 0;
    for (u64 i = 0; i < m; ++i) {
        // The step is the size the firmware reported, which may be larger than the structure read
        // here.
        const EFI_MEMORY_DESCRIPTOR d = efi_peek<EFI_MEMORY_DESCRIPTOR>(map + i * descriptor_size);
        if (d.Type > max_efi_type)
            continue;
        const u64 length = d.NumberOfPages * EFI_PAGE_SIZE;
        // Recorded before merging, because the E820 kind no longer tells unaccepted memory from
        // other usable memory.
        if (d.Type == static_cast<u32>(EFI_MEMORY_TYPE::EfiUnacceptedMemoryType))
            efi_record_unaccepted_range(d.PhysicalStart, d.PhysicalStart + length);
        const u32 kind = e820_kind_for(d);

        // Adjacent ranges of one kind share an entry: 0x1000 bytes at 0 followed by 0x3000 bytes
        // at 0x1000 become 0x4000 bytes at 0. Only the last entry written is compared, and it may
        // still be the block's last slot after the table is full.
        if (previous != nullptr && previous->range_kind == kind &&
            previous->range_base + previous->range_length == d.PhysicalStart) {
            previous->range_length = previous->range_length + length;
            continue;
        }
        if (count == e820_table_slots && !spilled) {
            // Room for every descriptor not yet converted, the worst case.
            if (spill.record == 0 || spill.bytes < (m - i) * sizeof(e820_range_descriptor) + sizeof(extension_record))
                return EFI_BUFFER_TOO_SMALL;
            // Entries continue just past the space kept for the record header, which is filled in
            // once the final count is known.
            position = reinterpret_cast<e820_range_descriptor *>(
                static_cast<uptr>(spill.record + sizeof(extension_record)));
            spilled = true;
        }
        position->range_base = d.PhysicalStart;
        position->range_length = length;
        position->range_kind = kind;
        previous = position;
        ++position;
        ++count;
    }

    if (count > e820_table_slots) {
        // With 131 entries the payload is 3 entries, and the block's own count is cut back to 128,
        // which fits its 8-bit field.
        auto *record = reinterpret_cast<extension_record *>(static_cast<uptr>(spill.record));
        record->next_extension = 0;
        record->extension_kind = static_cast<u32>(extension_kind::ext_e820_overflow);
        record->payload_bytes = static_cast<u32>((count - e820_table_slots) * sizeof(e820_range_descriptor));
        // A looping chain has no tail to hang the spill on; the kernel would
        // not get past such a chain either.
        if (append_extension_record(*block, identity_physical_memory{}, spill.record) != 0)
            return EFI_INVALID_PARAMETER;
        count = e820_table_slots;
    }
    block->e820_count = static_cast<u8>(count);
    return EFI_SUCCESS;
}
