// Host builds that take the SEV-SNP start-up without the GHCB page support
// (the EFI stub's tests) see no page in use and none that can be made. Weak,
// so that the real page wins wherever both are linked.
#include "coco/ghcb_page.hpp"

[[gnu::weak]] alignas(4096) GHCB boot_ghcb_page;
[[gnu::weak]] u64 active_ghcb = 0;
[[gnu::weak]] bool ghcb_setup_boot() { return false; }
