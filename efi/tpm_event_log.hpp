#pragma once
// The firmware's TPM measurement log, copied into a configuration table for
// the kernel proper shortly before boot services end.
#include "efi/efi_types.hpp"

inline constexpr EFI_GUID TPM_EVENT_LOG_CONFIG_GUID{
    0xb7799cb0, 0xeca2, 0x4943, {0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa}};
inline constexpr EFI_GUID EFI_TCG2_FINAL_EVENTS_TABLE_GUID{
    0x1e2ed096, 0x30e2, 0x4254, {0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25}};
inline constexpr EFI_GUID EFI_CC_FINAL_EVENTS_TABLE_GUID{
    0xdd4a4648, 0x2de7, 0x4665, {0x96, 0x4d, 0x21, 0xd9, 0xef, 0x5f, 0xb4, 0x46}};

// The header of the published table; the copied log follows at offset 9.
struct [[gnu::packed]] tpm_event_log_table {
    u32 event_log_size;
    u32 final_events_preboot_size;
    u8 event_log_version;
};
static_assert(sizeof(tpm_event_log_table) == 9);

// Bytes of one crypto-agile event at `event`, with the digest sizes taken
// from the Spec ID event that starts the log at `log_location`; 0 when the
// event cannot be sized or is an empty slot.
u32 tcg2_event_size(u64 event, u64 log_location);
