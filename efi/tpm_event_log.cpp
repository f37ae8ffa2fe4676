#include "efi/tpm_event_log.hpp"

#include "efi/guids.hpp"
#include "efi/log.hpp"
#include "efi/memory_map.hpp"
#include "efi/stub_steps.hpp"
#include "efi/tpm_protocols.hpp"
#include "extract/memory.hpp"

namespace {
constexpr u32 EV_NO_ACTION = 3;
// The header of a 1.2-format event; also the first event of a 2.0 log.
constexpr u64 pcr_event_header_bytes = 32;
constexpr u64 pcr_event_size_offset = 0x1c;
constexpr u64 spec_id_signature_offset = 0x20;
constexpr u64 spec_id_algorithm_count_offset = 0x38;
constexpr u64 spec_id_digest_sizes_offset = 0x3c;
constexpr u64 final_events_offset = 0x10;
// The Spec ID event's data up to its algorithm table, and the vendor-size
// byte behind the table.
constexpr u64 spec_id_fixed_bytes = spec_id_digest_sizes_offset - pcr_event_header_bytes + 1;
constexpr char spec_id_signature[16] = "Spec ID Event03";
// The table's three zero bytes after the copied log.
constexpr u64 table_overhead = 12;

// The Spec ID event holds its algorithm table (and the vendor byte behind
// it) within its own event data, and lies before the last event when the log
// has one after it: the table's count is the firmware's word, and every
// event of the log is sized from it.
bool is_spec_id_event(u64 log, u64 bytes_before_last)
{
    if (efi_peek<u32>(log) != 0 || efi_peek<u32>(log + 4) != EV_NO_ACTION)
        return false;
    for (u64 i = 0; i < 20; ++i)
        if (efi_peek<u8>(log + 8 + i) != 0)
            return false;
    for (u64 i = 0; i < sizeof spec_id_signature; ++i)
        if (efi_peek<char>(log + spec_id_signature_offset + i) != spec_id_signature[i])
            return false;
    const u64 event_size = efi_peek<u32>(log + pcr_event_size_offset);
    const u64 algorithms = efi_peek<u32>(log + spec_id_algorithm_count_offset);
    if (bytes_before_last != 0 && pcr_event_header_bytes + event_size > bytes_before_last)
        return false;
    return algorithms != 0 && spec_id_fixed_bytes + 4 * algorithms <= event_size;
}

// 0 when the Spec ID event names no such algorithm.
u32 digest_size(u64 log, u16 algorithm)
{
    const u32 count = efi_peek<u32>(log + spec_id_algorithm_count_offset);
    for (u32 i = 0; i < count; ++i) {
        const u64 entry = log + spec_id_digest_sizes_offset + 4 * u64{i};
        if (efi_peek<u16>(entry) == algorithm)
            return efi_peek<u16>(entry + 2);
    }
    return 0;
}

// Bytes the final-events table already held when the log was copied.
u32 final_events_preboot(u64 final, u64 log, u64 bytes_before_last)
{
    if (final == 0 || efi_peek<u64>(final + 8) == 0)
        return 0;
    const i32 events = static_cast<i32>(efi_peek<u64>(final + 8));
    u32 preboot = 0;
    for (i32 i = 0; i < events; ++i) {
        const u32 size = tcg2_event_size(final + final_events_offset + preboot, log, bytes_before_last);
        // The table's field holds the total in 32 bits.
        if (size == 0 || size > ~u32{0} - preboot)
            break;
        preboot += size;
    }
    return preboot;
}
}  // namespace

u32 tcg2_event_size(u64 event, u64 log_location, u64 bytes_before_last)
{
    if (!is_spec_id_event(log_location, bytes_before_last))
        return 0;
    const u32 count = efi_peek<u32>(event + 8);
    if (count != efi_peek<u32>(log_location + spec_id_algorithm_count_offset))
        return 0;
    u64 p = event + 12;
    for (u32 i = 0; i < count; ++i) {
        const u32 size = digest_size(log_location, efi_peek<u16>(p));
        if (size == 0)
            return 0;
        p += 2 + size;
    }
    const u32 event_size = efi_peek<u32>(p);
    // An empty slot ends a walk.
    if (efi_peek<u32>(event + 4) == 0 && event_size == 0)
        return 0;
    const u64 size = p + 4 + event_size - event;
    return size > ~u32{0} ? 0 : static_cast<u32>(size);
}

void efi_save_tpm_event_log()
{
    u64 protocol = 0;
    u64 log_location = 0;
    u64 log_last_entry = 0;
    u8 log_truncated = 0;
    u8 version = EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
    u64 final = 0;
    EFI_STATUS status;

    auto get_event_log = [&](u32 format) {
        log_location = log_last_entry = 0;
        return efi_protocol_call(protocol, efi_measurement::GetEventLog, format, &log_location, &log_last_entry,
                                 &log_truncated);
    };

    if (efi_boot_call(efi_boot::LocateProtocol, &EFI_TCG2_PROTOCOL_GUID, u64{0}, efi_out(&protocol)) ==
            EFI_SUCCESS &&
        protocol != 0) {
        status = get_event_log(EFI_TCG2_EVENT_LOG_FORMAT_TCG_2);
        if (status != EFI_SUCCESS || log_location == 0) {
            // A TPM 1.2 firmware keeps its log in the older format, without
            // a final-events table.
            version = EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2;
            status = get_event_log(EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2);
        } else {
            final = efi_find_config_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID);
        }
    } else {
        protocol = 0;
        if (efi_boot_call(efi_boot::LocateProtocol, &EFI_CC_MEASUREMENT_PROTOCOL_GUID, u64{0},
                          efi_out(&protocol)) != EFI_SUCCESS ||
            protocol == 0)
            return;
        status = get_event_log(EFI_TCG2_EVENT_LOG_FORMAT_TCG_2);
        final = efi_find_config_table(EFI_CC_FINAL_EVENTS_TABLE_GUID);
    }
    // A last entry before the first is no log.
    if (status != EFI_SUCCESS || log_location == 0 || (log_last_entry != 0 && log_last_entry < log_location))
        return;

    const u64 bytes_before_last = log_last_entry != 0 ? log_last_entry - log_location : 0;
    u64 log_size = 0;
    if (log_last_entry != 0) {
        const u64 last_event_size =
            version == EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2
                ? pcr_event_header_bytes + efi_peek<u32>(log_last_entry + pcr_event_size_offset)
                : tcg2_event_size(log_last_entry, log_location, bytes_before_last);
        log_size = bytes_before_last + last_event_size;
    }

    // The table gives the size in 32 bits.
    u64 table = 0;
    if (log_size > ~u32{0} || !efi_fits_uintn(log_size + table_overhead) ||
        efi_boot_call(efi_boot::AllocatePool, EFI_MEMORY_TYPE::EfiACPIReclaimMemory, log_size + table_overhead,
                      efi_out(&table)) != EFI_SUCCESS) {
        efi_log(EFI_LOG_ERROR "ERROR: Unable to allocate memory for event log\n");
        return;
    }

    const u32 preboot = final_events_preboot(final, log_location, bytes_before_last);
    u8 *bytes = reinterpret_cast<u8 *>(static_cast<uptr>(table));
    memset(bytes, 0, log_size + table_overhead);
    const tpm_event_log_table header{static_cast<u32>(log_size), preboot, version};
    memcpy(bytes, &header, sizeof header);
    memcpy(bytes + sizeof header, reinterpret_cast<const void *>(static_cast<uptr>(log_location)), log_size);

    if (efi_boot_call(efi_boot::InstallConfigurationTable, &TPM_EVENT_LOG_CONFIG_GUID, table) != EFI_SUCCESS)
        (void)efi_boot_call(efi_boot::FreePool, table);
}
