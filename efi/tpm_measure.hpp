#pragma once
// Measurement of data that came from outside the image into the TPM log.
#include "efi/efi_types.hpp"

// event_index 0: the initial RAM disk; 1: the raw load options.
// EFI_UNSUPPORTED when the machine has no measurement facility.
EFI_STATUS efi_tpm_measure_region(u64 data_address, u64 data_length, u32 event_index);
