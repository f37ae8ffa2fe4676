#include "efi/stub_steps.hpp"

// Firmware that maps loader memory executable needs no change.
EFI_STATUS efi_make_range_executable(u64, u64) { return EFI_SUCCESS; }
