#include "efi/stub_steps.hpp"

void efi_save_tpm_event_log() {}
