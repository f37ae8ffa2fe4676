#include "efi/stub_steps.hpp"

// 1: the secure-boot state is unknown.
u8 efi_query_secure_boot() { return 1; }
void efi_request_memory_overwrite() {}
