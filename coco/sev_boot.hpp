#pragma once
// What the decompressor start-up asks of the confidential-computing support.
// Until that support exists every answer is "not an SEV guest": no
// encryption bit, no GHCB, nothing to map or refuse.
#include "image/boot_block.hpp"
#include "coco/sev_status.hpp"
#include "image/types.hpp"

// Written before the image copies itself, so they live in initialised data.
extern u64 encryption_mask;
extern u64 physical_address_mask;

// Its body stands in efi/sev_snp_boot.cpp for both paths.
void sev_snp_init_boot(boot_parameter_block* block);

extern "C" {
void snp_map_cc_pages(u64 top_level_table);
void snp_features_enforce();
void snp_page_make_shared(u64 page);
void snp_page_make_private(u64 page);
[[nodiscard]] bool addr_in_ghcb_page(u64 address);
void ghcb_teardown_boot();
}
