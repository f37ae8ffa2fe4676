#pragma once
// The SEV start-up decisions of both boot paths and the state they leave for
// the page-table code, the #VC handlers and the page validation.
#include "coco/cc_blob.hpp"
#include "coco/sev_status.hpp"
#include "image/boot_block.hpp"
#include "image/types.hpp"

// Written before the image copies itself, so they live in initialised data.
extern u64 encryption_mask;
extern u64 physical_address_mask;

// The firmware's CPUID page as it was at start-up, and the highest standard,
// hypervisor and extended functions it answers (0 when it has no entry).
extern snp_cpuid_page snp_cpuid_copy;
extern u32 cpuid_std_max;
extern u32 cpuid_hv_max;
extern u32 cpuid_ext_max;
// 0: the guest runs at VMPL0 and validates pages itself; else its VMPL under
// the SVSM, whose calling area is at svsm_ca_address.
extern u8 svsm_vmpl;
extern u64 svsm_ca_address;

constexpr u64 sev_status_snp_active = 1u << 2;
// The SEV_STATUS bits the image knows how to run with.
constexpr u64 snp_supported_features = 0x82'4B87;

// Finds the CC blob, keeps the CPUID page, reads SEV_STATUS, agrees on the
// protocol and sets encryption_mask. The block may be null.
void sev_snp_init_boot(boot_parameter_block* block);

// The SEV-SNP features the image would refuse to run with; 0 without SEV-SNP.
[[nodiscard]] u64 snp_refused_feature_bits(u64 sev_status);

[[nodiscard]] const snp_cpuid_page* cpuid_page_address();

// Proves, before the table is loaded, that it maps the image's data private:
// a random word written now must read back the same through the new table.
u64 sev_check_cbit_mapping(u64 top_level_table);

extern "C" {
void snp_map_cc_pages(u64 top_level_table);
void snp_features_enforce();
void snp_page_make_shared(u64 page);
void snp_page_make_private(u64 page);
[[nodiscard]] bool addr_in_ghcb_page(u64 address);
void ghcb_teardown_boot();
}
