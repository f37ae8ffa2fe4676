#include "efi/stub_steps.hpp"

void efi_apply_apple_quirks(boot_parameter_block *) {}
