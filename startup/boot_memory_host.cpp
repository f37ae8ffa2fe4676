/*
 * Defines the host reader hook; it starts out null.
 */
#include "startup/boot_memory.hpp"

void (*host_physical_read)(u64 address, void *out, usize bytes) = nullptr;
