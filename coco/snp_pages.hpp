#pragma once
// Page states of an SEV-SNP guest: every change goes through the
// hypervisor's page-state table and the guest's own validation, in the order
// that never leaves a page both validated and shared.
#include "image/types.hpp"

// Validates or rescinds one 4 KiB page, directly at VMPL0 or through the
// SVSM's calling area; terminates the guest on failure.
void snp_pvalidate_page(u64 virtual_address, u64 physical_address, bool validate, u64 calling_area,
                        u64 calling_area_physical);

// Makes every page in [start, end) private and validated.
void snp_range_make_private(u64 start, u64 end);

// SEV-SNP is active, as far as the memory acceptance needs to know.
[[nodiscard]] bool snp_active_for_accept();

// Latched once SEV-SNP was found active.
extern u8 snp_accept_probed;
