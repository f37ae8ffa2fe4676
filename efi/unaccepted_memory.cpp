#include "efi/stub_steps.hpp"

// No unaccepted memory is tracked yet.
EFI_STATUS efi_setup_unaccepted_table(u64, efi_memory_map_buffer *) { return EFI_SUCCESS; }
void efi_record_unaccepted_range(u64, u64) {}
