#include "efi/tpm_measure.hpp"

// Until measurement is built the stub behaves as on a machine without a TPM
// or a confidential-computing measurement facility.
EFI_STATUS efi_tpm_measure_region(u64, u64, u32) { return EFI_UNSUPPORTED; }
