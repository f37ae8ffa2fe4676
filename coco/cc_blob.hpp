#pragma once
// What firmware hands an SEV-SNP guest: the CC blob that points at the
// secrets page and the CPUID page, and the layouts of both pages.
#include <cstddef>

#include "efi/efi_types.hpp"
#include "image/record_layout.hpp"
#include "image/types.hpp"

inline constexpr EFI_GUID CC_BLOB_CONFIG_GUID{
    0x067B1F5F, 0xCF26, 0x44C5, {0x85, 0x54, 0x93, 0xD7, 0x77, 0x91, 0x2D, 0x42}};

constexpr u32 cc_blob_magic = 0x45444D41;  // "AMDE"

struct [[gnu::packed]] cc_blob {
    u32 blob_signature;
    u8 reserved_04[4];
    u64 secrets_page_base;
    u32 secrets_page_length;
    u8 reserved_14[4];
    u64 cpuid_page_base;
    u32 cpuid_page_length;
    u8 reserved_24[4];
};
ORVAN_RECORD_FIELD(cc_blob, blob_signature, 0x00, 4);
ORVAN_RECORD_FIELD(cc_blob, secrets_page_base, 0x08, 8);
ORVAN_RECORD_FIELD(cc_blob, secrets_page_length, 0x10, 4);
ORVAN_RECORD_FIELD(cc_blob, cpuid_page_base, 0x18, 8);
ORVAN_RECORD_FIELD(cc_blob, cpuid_page_length, 0x20, 4);
static_assert(sizeof(cc_blob) == 0x28);

// The SVSM fields of the secrets page.
constexpr u32 secrets_page_bytes = 4096;
constexpr u32 secrets_svsm_base_offset = 0x148;
constexpr u32 secrets_svsm_calling_area_offset = 0x150;
constexpr u32 secrets_svsm_guest_vmpl_offset = 0x15C;

struct [[gnu::packed]] snp_cpuid_entry {
    u32 eax_in;
    u32 ecx_in;
    u64 xcr0_in;
    u64 xss_in;
    u32 eax;
    u32 ebx;
    u32 ecx;
    u32 edx;
    u64 reserved;
};
ORVAN_RECORD_FIELD(snp_cpuid_entry, eax_in, 0x00, 4);
ORVAN_RECORD_FIELD(snp_cpuid_entry, ecx_in, 0x04, 4);
ORVAN_RECORD_FIELD(snp_cpuid_entry, xcr0_in, 0x08, 8);
ORVAN_RECORD_FIELD(snp_cpuid_entry, xss_in, 0x10, 8);
ORVAN_RECORD_FIELD(snp_cpuid_entry, eax, 0x18, 4);
ORVAN_RECORD_FIELD(snp_cpuid_entry, ebx, 0x1C, 4);
ORVAN_RECORD_FIELD(snp_cpuid_entry, ecx, 0x20, 4);
ORVAN_RECORD_FIELD(snp_cpuid_entry, edx, 0x24, 4);
static_assert(sizeof(snp_cpuid_entry) == 48);

constexpr u32 snp_cpuid_max_entries = 64;

struct [[gnu::packed]] snp_cpuid_page {
    u32 count;
    u8 reserved[12];
    snp_cpuid_entry entries[snp_cpuid_max_entries];
};
ORVAN_RECORD_FIELD(snp_cpuid_page, count, 0x00, 4);
static_assert(offsetof(snp_cpuid_page, entries) == 16);
static_assert(sizeof(snp_cpuid_page) == 3088);

// The page firmware provides is a whole page; the image keeps its start.
constexpr u32 snp_cpuid_page_min_length = 4096;
