#include "efi/unaccepted_table.hpp"

// Until the guest platforms' acceptance is built: only a confidential-
// computing guest has unaccepted memory, and none is supported yet.
void accept_memory_range(u64, u64) {}
