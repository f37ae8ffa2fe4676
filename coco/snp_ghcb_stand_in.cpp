// Until the GHCB page support lands, the SEV-SNP start-up sees no page in
// use and none that can be made. Weak, so that the real page wins the link.
#include "coco/sev_boot.hpp"
#include "coco/snp_ghcb_page.hpp"

[[gnu::weak, gnu::aligned(4096)]] u8 boot_ghcb_page[4096];
[[gnu::weak, gnu::section(".data.active_ghcb")]] u64 active_ghcb = 0;
[[gnu::weak]] bool ghcb_setup_boot() { return false; }

extern "C" {
[[gnu::weak]] bool addr_in_ghcb_page(u64) { return false; }
[[gnu::weak]] void ghcb_teardown_boot() {}
}
