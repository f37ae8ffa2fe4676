#include "efi/stub_steps.hpp"

// No initial RAM disk is loaded: the table stays absent.
EFI_STATUS efi_fetch_initrd(u64, u64, u64, initrd_config_table **table)
{
    *table = nullptr;
    return EFI_SUCCESS;
}
