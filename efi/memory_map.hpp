#pragma once
// The stub's memory library: memory-map snapshots, page allocations and the
// randomised placement of the kernel proper.
#include <cstddef>

#include "efi/efi_types.hpp"

// A memory map in one pool allocation. The final map is published to the
// kernel proper as the BOOT_MEMORY_MAP_CONFIG_GUID table, so the layout is an
// interface. Pool memory is 8-byte aligned, so the header needs no packing.
struct efi_memory_map_buffer {
    u64 map_bytes;
    u64 descriptor_size;
    u32 descriptor_version;
    u32 unused_14;
    u64 memory_map_key;
    u64 buffer_bytes;
};
static_assert(sizeof(efi_memory_map_buffer) == 0x28);
static_assert(offsetof(efi_memory_map_buffer, descriptor_size) == 0x08);
static_assert(offsetof(efi_memory_map_buffer, descriptor_version) == 0x10);
static_assert(offsetof(efi_memory_map_buffer, memory_map_key) == 0x18);
static_assert(offsetof(efi_memory_map_buffer, buffer_bytes) == 0x20);

constexpr u64 efi_memory_map_header_bytes = sizeof(efi_memory_map_buffer);

inline u64 efi_map_descriptors(const efi_memory_map_buffer *map)
{
    return reinterpret_cast<uptr>(map) + efi_memory_map_header_bytes;
}
inline EFI_MEMORY_DESCRIPTOR *efi_map_descriptor(const efi_memory_map_buffer *map, u64 index)
{
    return reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(
        static_cast<uptr>(efi_map_descriptors(map) + index * map->descriptor_size));
}
inline u64 efi_map_count(const efi_memory_map_buffer *map)
{
    return map->map_bytes / map->descriptor_size;
}

[[nodiscard]] EFI_STATUS efi_fetch_memory_map(efi_memory_map_buffer **out, bool install);
// Whether the firmware's answer describes whole descriptors inside the
// buffer; readers rely on both.
[[nodiscard]] bool efi_map_fits_buffer(const efi_memory_map_buffer *map);
[[nodiscard]] EFI_STATUS efi_alloc_pages_below(u64 size, u64 *address, u64 highest);
void efi_free_pages(u64 size, u64 address);
u64 efi_find_config_table(const EFI_GUID &guid);
void efi_free_pool_ref(void **variable);
[[nodiscard]] EFI_STATUS efi_alloc_random_slot(u64 size, u64 alignment, u64 *address, u32 random,
                                               EFI_MEMORY_TYPE type, u64 lowest, u64 highest);
