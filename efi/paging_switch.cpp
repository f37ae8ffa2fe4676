#include "efi/stub_steps.hpp"

// No trampoline is needed while the stub keeps the firmware's paging depth.
EFI_STATUS efi_setup_5level_paging() { return EFI_SUCCESS; }
void efi_switch_paging_levels() {}
