#include "coco/accept_memory.hpp"
#include "efi/firmware_call.hpp"
#include "efi/guids.hpp"
#include "efi/log.hpp"
#include "efi/memory_map.hpp"
#include "efi/unaccepted_table.hpp"

u64 active_unaccepted_table;

namespace {
constexpr u64 unit_mask = unaccepted_unit_bytes - 1;
constexpr u64 bytes_per_bitmap_byte = 8 * u64{unaccepted_unit_bytes};

unaccepted_memory_table *active_table()
{
    return reinterpret_cast<unaccepted_memory_table *>(static_cast<uptr>(active_unaccepted_table));
}

bool bit_set(const u8 *bitmap, u64 index) { return (bitmap[index / 8] >> (index % 8) & 1) != 0; }
}  // namespace

void bitmap_set_range(u8 *bitmap, u32 first, u32 count)
{
    for (u64 i = first; i < u64{first} + count; ++i)
        bitmap[i / 8] = static_cast<u8>(bitmap[i / 8] | 1u << (i % 8));
}

void bitmap_clear_range(u8 *bitmap, u32 first, u32 count)
{
    for (u64 i = first; i < u64{first} + count; ++i)
        bitmap[i / 8] = static_cast<u8>(bitmap[i / 8] & ~(1u << (i % 8)));
}

u64 bitmap_next_set(const u8 *bitmap, u64 size, u64 offset)
{
    for (u64 i = offset; i < size; ++i)
        if (bit_set(bitmap, i))
            return i;
    return size;
}

u64 bitmap_next_clear(const u8 *bitmap, u64 size, u64 offset)
{
    for (u64 i = offset; i < size; ++i)
        if (!bit_set(bitmap, i))
            return i;
    return size;
}

EFI_STATUS efi_setup_unaccepted_table(u64 descriptor_count, efi_memory_map_buffer *map)
{
    active_unaccepted_table = efi_find_config_table(UNACCEPTED_BITMAP_CONFIG_GUID);
    if (active_unaccepted_table != 0) {
        if (active_table()->format_version != unaccepted_table_version) {
            efi_log(EFI_LOG_ERROR "ERROR: Unknown version of unaccepted memory table\n");
            return EFI_UNSUPPORTED;
        }
        // Every walk divides by the unit: a table without one describes nothing.
        if (active_table()->bytes_per_bit == 0) {
            efi_log(EFI_LOG_ERROR "ERROR: Unaccepted memory table has no unit size\n");
            return EFI_UNSUPPORTED;
        }
        return EFI_SUCCESS;
    }

    u64 lowest = ~u64{0};
    u64 highest = 0;
    for (u64 i = 0; i < descriptor_count; ++i) {
        const EFI_MEMORY_DESCRIPTOR d = *efi_map_descriptor(map, i);
        if (d.Type != static_cast<u32>(EFI_MEMORY_TYPE::EfiUnacceptedMemoryType))
            continue;
        const u64 end = d.PhysicalStart + d.NumberOfPages * EFI_PAGE_SIZE;
        // A range that is empty or wraps past the top of memory holds
        // nothing to accept.
        if (end <= d.PhysicalStart)
            continue;
        lowest = d.PhysicalStart < lowest ? d.PhysicalStart : lowest;
        highest = end > highest ? end : highest;
    }
    if (highest == 0)
        return EFI_SUCCESS;

    const u64 base = lowest & ~unit_mask;
    // The last unit may reach the top of memory: the coverage is counted in
    // units, which cannot wrap.
    const u64 units = (highest - base) / unaccepted_unit_bytes + ((highest - base) % unaccepted_unit_bytes != 0);
    const u64 bitmap_bytes = (units + 7) / 8;
    EFI_STATUS status = EFI_OUT_OF_RESOURCES;
    if (efi_fits_uintn(sizeof(unaccepted_memory_table) + bitmap_bytes))
        status = efi_boot_call(efi_boot::AllocatePool, EFI_MEMORY_TYPE::EfiACPIReclaimMemory,
                               sizeof(unaccepted_memory_table) + bitmap_bytes, efi_out(&active_unaccepted_table));
    if (status != EFI_SUCCESS) {
        active_unaccepted_table = 0;
        efi_log(EFI_LOG_ERROR "ERROR: Failed to allocate unaccepted memory config table\n");
        return status;
    }
    unaccepted_memory_table *table = active_table();
    table->format_version = unaccepted_table_version;
    table->bytes_per_bit = unaccepted_unit_bytes;
    table->base_address = base;
    table->bitmap_bytes = bitmap_bytes;
    for (u64 i = 0; i < bitmap_bytes; ++i)
        table->unit_bitmap[i] = 0;

    status = efi_boot_call(efi_boot::InstallConfigurationTable, &UNACCEPTED_BITMAP_CONFIG_GUID, table);
    if (status != EFI_SUCCESS) {
        void *pool = table;
        efi_free_pool_ref(&pool);
        active_unaccepted_table = 0;
        efi_log(EFI_LOG_ERROR "ERROR: Failed to install unaccepted memory config table!\n");
        return status;
    }
    return EFI_SUCCESS;
}

// Only whole units inside the table's coverage stay unaccepted; the rest
// of the range is accepted before the kernel proper runs.
void efi_record_unaccepted_range(u64 start, u64 end)
{
    // A range that is empty or wraps past the top of memory holds nothing:
    // its bits would run past the bitmap.
    if (end <= start)
        return;
    const unaccepted_memory_table *table = active_table();
    if (table == nullptr) {
        accept_memory_range(start, end);  // nothing could tell the kernel about it
        return;
    }
    const u64 unit = table->bytes_per_bit;
    const u64 base = table->base_address;
    const u64 coverage_end = base + table->bitmap_bytes * 8 * unit;
    if (end - start < 2 * unit) {
        accept_memory_range(start, end);
        return;
    }
    if (start % unit != 0) {
        const u64 next = (start / unit + 1) * unit;
        accept_memory_range(start, next);
        start = next;
    }
    if (end % unit != 0) {
        const u64 previous = end / unit * unit;
        accept_memory_range(previous, end);
        end = previous;
    }
    if (start < base) {
        accept_memory_range(start, base < end ? base : end);
        if (end < base)
            return;
        start = base;
    }
    if (start >= coverage_end) {
        // Outside what the table was built for: nothing to mark.
        accept_memory_range(start, end);
        return;
    }
    if (end > coverage_end) {
        accept_memory_range(coverage_end, end);
        end = coverage_end;
    }
    auto *bitmap = const_cast<u8 *>(table->unit_bitmap);
    bitmap_set_range(bitmap, static_cast<u32>((start - base) / unit), static_cast<u32>((end - start) / unit));
}

// Whole units are accepted, also where the range covers only part of one;
// their bits are cleared so that the kernel proper does not accept them again.
void unaccepted_accept_range(u64 start, u64 size)
{
    unaccepted_memory_table *table = active_table();
    if (table == nullptr) {
        return;
    }
    const u64 base = table->base_address;
    const u64 unit = table->bytes_per_bit;
    const u64 end = start + size;
    if (end < base) {
        return;
    }
    const u64 coverage = table->bitmap_bytes * 8 * unit;
    const u64 first = ((start > base ? start : base) - base) / unit;
    const u64 covered_end = end - base < coverage ? end - base : coverage;
    const u64 last = (covered_end + unit - 1) / unit;
    for (u64 position = first;;) {
        const u64 s = bitmap_next_set(table->unit_bitmap, last, position);
        if (s >= last) {
            break;
        }
        const u64 e = bitmap_next_clear(table->unit_bitmap, last, s + 1);
        accept_memory_range(base + s * unit, base + e * unit);
        bitmap_clear_range(table->unit_bitmap, static_cast<u32>(s), static_cast<u32>(e - s));
        position = e + 1;
    }
}
