#include "coco/sev_boot.hpp"

[[gnu::section(".data.encryption_mask")]] u64 encryption_mask = 0;
u64 physical_address_mask = 0x000F'FFFF'FFFF'FFFF;

// Not an SEV guest: nothing to map, refuse, convert or release.
extern "C" {
void snp_map_cc_pages(u64) {}
void snp_features_enforce() {}
void snp_page_make_shared(u64) {}
void snp_page_make_private(u64) {}
bool addr_in_ghcb_page(u64) { return false; }
void ghcb_teardown_boot() {}
}
