#include "efi/stub_steps.hpp"

// Without the RNG protocol the seed comes from the shared random value alone.
EFI_STATUS efi_rng_get_bytes(u64, void *) { return EFI_NOT_FOUND; }
void efi_collect_random_seed() {}
