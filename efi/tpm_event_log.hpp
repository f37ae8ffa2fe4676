#pragma once
// The firmware's TPM measurement log, copied into a configuration table for
// the kernel proper shortly before boot services end.
#include "efi/efi_types.hpp"

// The header of the published table; the copied log follows at offset 9.
struct [[gnu::packed]] tpm_event_log_table {
    u32 event_log_size;
    u32 final_events_preboot_size;
    u8 event_log_version;
};
static_assert(sizeof(tpm_event_log_table) == 9);

// Bytes of one crypto-agile event at `event`, with the digest sizes taken
// from the Spec ID event that starts the log at `log_location`; 0 when the
// event cannot be sized or is an empty slot. `bytes_before_last`, when not
// 0, is the part of the log before its last event, where the Spec ID event
// must lie.
u32 tcg2_event_size(u64 event, u64 log_location, u64 bytes_before_last);
