/*
 * Wraps the firmware's memory services: reading the memory map, taking and releasing pages,
 * finding configuration tables and placing an allocation at a random aligned address. The random
 * placement reads a private map through efi_fetch_memory_map, counts the candidate addresses in
 * each descriptor, walks the map again to the chosen one and then frees the map. Sizes and
 * addresses are checked against the firmware's own width, since 32-bit firmware takes 32-bit
 * counts and pointers.
 */
#include "efi/memory_map.hpp"

#include "efi/firmware_call.hpp"
#include "efi/guids.hpp"
#include "efi/options.hpp"

namespace {
constexpr u64 all_ones = ~u64{0};

u64 firmware_address_limit() { return efi_firmware_64() ? all_ones : 0xFFFF'FFFF; }

constexpr u64 spare_descriptors = 32;

// Both helpers need a power of two as alignment, and align_up wraps to 0 near the top of the
// range, so callers bound the value first where that matters.
u64 align_up(u64 value, u64 alignment) { return (value + alignment - 1) & ~(alignment - 1); }
u64 align_down(u64 value, u64 alignment) { return value & ~(alignment - 1); }

EFI_STATUS free_pool(u64 buffer) { return efi_boot_call(efi_boot::FreePool, buffer); }

// Slots of one descriptor for the placement, 0 when it cannot take the kernel.
u64 slots_in(const EFI_MEMORY_DESCRIPTOR *d, u64 alloc, u64 alignment, u64 lowest, u64 highest)
{
    if (d->Type != static_cast<u32>(EFI_MEMORY_TYPE::EfiConventionalMemory))
        return 0;
    const u64 attribute = d->Attribute;
    if (attribute & EFI_MEMORY_HOT_PLUGGABLE)
        return 0;
    if ((attribute & EFI_MEMORY_SP) && efi_soft_reserve_active())
        return 0;
    // A range of no pages, or one whose end wraps, holds no memory: its last
    // byte would seem to lie anywhere.
    const u64 bytes = d->NumberOfPages * EFI_PAGE_SIZE;
    if (d->NumberOfPages == 0 || d->NumberOfPages > ~u64{0} / EFI_PAGE_SIZE || bytes - 1 > ~u64{0} - d->PhysicalStart)
        return 0;
    u64 last = d->PhysicalStart + bytes - 1;
    if (last > highest)
        last = highest;
    // The block would have to start at 0 or lower to end here, and the subtraction below could
    // wrap.
    if (last < alloc)
        return 0;
    const u64 start = d->PhysicalStart > lowest ? d->PhysicalStart : lowest;
    const u64 first = align_up(start, alignment);
    // The highest aligned start at which the whole block still ends by `last`. For a range
    // 0x100000 to 0x4FFFFF with size and alignment 0x100000, first is 0x100000 and top is
    // 0x400000, which makes 4 slots.
    const u64 top = align_down(last - (alloc - 1), alignment);
    return top >= first ? (top - first) / alignment + 1 : 0;
}
}  // namespace

// On success the caller receives the buffer; a private copy is loader data that the caller frees,
// while an installed one stays registered with the firmware as a configuration table. On failure
// *out is left untouched.
EFI_STATUS efi_fetch_memory_map(efi_memory_map_buffer **out, bool install)
{
    const EFI_MEMORY_TYPE type =
        install ? EFI_MEMORY_TYPE::EfiACPIReclaimMemory : EFI_MEMORY_TYPE::EfiLoaderData;

    u64 size = 0;
    u64 key = 0;
    u64 descriptor_size = 0;
    u32 descriptor_version = 0;
    // A call with no room is expected to fail with EFI_BUFFER_TOO_SMALL, and it supplies the map
    // size and descriptor stride needed for the allocation.
    EFI_STATUS status = efi_boot_call(efi_boot::GetMemoryMap, efi_out(&size), u64{0}, efi_out(&key),
                                      efi_out(&descriptor_size), &descriptor_version);
    if (status != EFI_BUFFER_TOO_SMALL)
        return EFI_LOAD_ERROR;

    // The allocation itself, and whatever the firmware does before the map
    // is read again, can split ranges. The room must fit the firmware's
    // UINTN: a size that wraps would give a buffer smaller than the one the
    // firmware is told it may fill.
    const u64 uintn_max = firmware_address_limit();
    // The first test caps the spare room at half of uintn_max, so neither the product nor the
    // subtraction in the second test can wrap. With a stride of 48 the spare room is 1536 bytes.
    if (descriptor_size > uintn_max / (2 * spare_descriptors) ||
        size > uintn_max - efi_memory_map_header_bytes - spare_descriptors * descriptor_size)
        return EFI_LOAD_ERROR;
    size += spare_descriptors * descriptor_size;

    u64 buffer = 0;
    status = efi_boot_call(efi_boot::AllocatePool, type, efi_memory_map_header_bytes + size,
                           efi_out(&buffer));
    if (status != EFI_SUCCESS)
        return status;
    auto *map = reinterpret_cast<efi_memory_map_buffer *>(static_cast<uptr>(buffer));

    // Installing a table may allocate memory and so change the map, so it comes before the final
    // read; otherwise memory_map_key could already be stale.
    if (install) {
        status = efi_boot_call(efi_boot::InstallConfigurationTable, &BOOT_MEMORY_MAP_CONFIG_GUID, buffer);
        if (status != EFI_SUCCESS) {
            (void)free_pool(buffer);
            return status;
        }
    }

    // GetMemoryMap takes the capacity in map_bytes and replaces it with the bytes used, so
    // buffer_bytes keeps the capacity for efi_map_fits_buffer.
    map->map_bytes = size;
    map->buffer_bytes = size;
    status = efi_boot_call(efi_boot::GetMemoryMap, efi_out(&map->map_bytes), efi_map_descriptors(map),
                           efi_out(&map->memory_map_key), efi_out(&map->descriptor_size),
                           &map->descriptor_version);
    if (status == EFI_SUCCESS && !efi_map_fits_buffer(map))
        status = EFI_LOAD_ERROR;
    if (status != EFI_SUCCESS) {
        // A table the firmware keeps must keep its memory, and describe no
        // descriptors: the buffer is freed only once nothing names it.
        if (!install ||
            efi_boot_call(efi_boot::InstallConfigurationTable, &BOOT_MEMORY_MAP_CONFIG_GUID, u64{0}) == EFI_SUCCESS)
            (void)free_pool(buffer);
        else
            map->map_bytes = 0;
        return status;
    }
    *out = map;
    return EFI_SUCCESS;
}

bool efi_map_fits_buffer(const efi_memory_map_buffer *map)
{
    // The firmware's stride may exceed the structure, but a smaller one would let a descriptor
    // read run into the next or past the end.
    return map->descriptor_size >= sizeof(EFI_MEMORY_DESCRIPTOR) && map->map_bytes <= map->buffer_bytes;
}

EFI_STATUS efi_alloc_pages_below(u64 size, u64 *address, u64 highest)
{
    const u64 limit = highest < firmware_address_limit() ? highest : firmware_address_limit();
    // Below one page there is no address to give; the rounding would wrap
    // to "no limit" instead.
    if (limit != all_ones && limit < EFI_PAGE_SIZE - 1)
        return EFI_OUT_OF_RESOURCES;
    if (size > all_ones - (EFI_PAGE_SIZE - 1))
        return EFI_OUT_OF_RESOURCES;
    const u64 pages = align_up(size, EFI_PAGE_SIZE) / EFI_PAGE_SIZE;
    if (!efi_firmware_64() && pages > 0xFFFF'FFFF)
        return EFI_OUT_OF_RESOURCES;

    // `highest` is inclusive, so this is the last byte of the last whole page under it: 0x12345678
    // becomes 0x12344FFF. For all_ones the sum wraps to 0 and the subtraction returns all_ones,
    // meaning no limit. On success the firmware replaces the value with the base of the pages.
    u64 max_address = align_down(limit + 1, EFI_PAGE_SIZE) - 1;
    const EFI_STATUS status = efi_boot_call(efi_boot::AllocatePages, EFI_ALLOCATE_TYPE::AllocateMaxAddress,
                                            EFI_MEMORY_TYPE::EfiLoaderData, pages, &max_address);
    if (status == EFI_SUCCESS)
        *address = max_address;
    return status;
}

void efi_free_pages(u64 size, u64 address)
{
    if (size == 0)
        return;
    // Rounds up as the allocation does, so pass the size the pages were taken with: 0x1001 bytes
    // release 2 pages.
    const u64 pages = (((size - 1) | (EFI_PAGE_SIZE - 1)) + 1) / EFI_PAGE_SIZE;
    (void)efi_boot_call(efi_boot::FreePages, efi_u64_arg{address}, pages);
}

u64 efi_find_config_table(const EFI_GUID &guid)
{
    const u64 count = efi_read_member32(efi_system_table, efi_system::NumberOfTableEntries);
    const u64 table = efi_read_member(efi_system_table, efi_system::ConfigurationTable);
    const u64 stride = efi_firmware_64() ? efi_system::config_entry_size64 : efi_system::config_entry_size32;
    for (u64 i = 0; i < count; ++i) {
        const u64 entry = table + i * stride;
        if (!efi_guid_equal(efi_peek<EFI_GUID>(entry), guid))
            continue;
        // The pointer follows the 16-byte GUID; a 32-bit entry must be read as 4 bytes, or the
        // next entry would supply the upper half.
        return efi_firmware_64() ? efi_peek<u64>(entry + 16) : efi_peek<u32>(entry + 16);
    }
    return 0;
}

void efi_free_pool_ref(void **variable)
{
    if (*variable != nullptr)
        (void)free_pool(reinterpret_cast<uptr>(*variable));
}

EFI_STATUS efi_alloc_random_slot(u64 size, u64 alignment, u64 *address, u32 random, EFI_MEMORY_TYPE type,
                                 u64 lowest, u64 highest)
{
    efi_memory_map_buffer *map = nullptr;
    EFI_STATUS status = efi_fetch_memory_map(&map, false);
    if (status != EFI_SUCCESS)
        return status;

    if (alignment < EFI_PAGE_SIZE)
        alignment = EFI_PAGE_SIZE;
    // Keeps address 0 from being chosen.
    if (lowest == 0)
        lowest = alignment;
    const u64 alloc = align_up(size, EFI_PAGE_SIZE);
    const u64 count = efi_map_count(map);

    // The private copy's VirtualStart holds each descriptor's slot count.
    u64 total = 0;
    u64 reliable_total = 0;
    for (u64 i = 0; i < count; ++i) {
        EFI_MEMORY_DESCRIPTOR *d = efi_map_descriptor(map, i);
        const u64 slots = slots_in(d, alloc, alignment, lowest, highest);
        d->VirtualStart = slots;
        total += slots;
        if (d->Attribute & EFI_MEMORY_MORE_RELIABLE)
            reliable_total += slots;
    }
    // As soon as one slot lies in more reliable memory, the other descriptors are ignored in both
    // the total and the walk below.
    const bool reliable_only = reliable_total != 0;
    if (reliable_only)
        total = reliable_total;

    // Scales the 32-bit random value to an index below total: 10 slots and 0x80000000 give 5. With
    // no slots the walk finds nothing and EFI_OUT_OF_RESOURCES stands.
    u64 target = (total * random) >> 32;
    status = EFI_OUT_OF_RESOURCES;
    for (u64 i = 0; i < count; ++i) {
        const EFI_MEMORY_DESCRIPTOR *d = efi_map_descriptor(map, i);
        if (reliable_only && !(d->Attribute & EFI_MEMORY_MORE_RELIABLE))
            continue;
        const u64 slots = d->VirtualStart;
        // With slot counts 4 and 3, target 5 skips the first descriptor and becomes index 1 in the
        // second.
        if (target >= slots) {
            target -= slots;
            continue;
        }
        // Must match the first address computed in slots_in, or the index would lead outside the
        // counted slots.
        const u64 start = d->PhysicalStart > lowest ? d->PhysicalStart : lowest;
        u64 chosen = align_up(start, alignment) + target * alignment;
        status = efi_boot_call(efi_boot::AllocatePages, EFI_ALLOCATE_TYPE::AllocateAddress, type,
                               alloc / EFI_PAGE_SIZE, &chosen);
        if (status == EFI_SUCCESS)
            *address = chosen;
        // A refused address is not retried elsewhere; the firmware's status is returned and
        // *address stays unchanged.
        break;
    }
    (void)free_pool(reinterpret_cast<uptr>(map));
    return status;
}
