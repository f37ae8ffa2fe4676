/*
 * Defines the SEV status word; without the section attribute its zero initialiser would put it in
 * .bss.
 */
#include "coco/sev_status.hpp"

[[gnu::section(".data.sev_status_copy")]] u64 sev_status_copy = 0;
