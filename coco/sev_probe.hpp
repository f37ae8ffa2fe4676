#pragma once
// What CPUID and SEV_STATUS say about AMD memory encryption in this guest.
#include "image/types.hpp"

constexpr u32 sev_cpuid_leaf = 0x8000'001F;
constexpr u32 sev_cpuid_sev_bit = 1u << 1;
constexpr u32 sev_cpuid_no_touch_bit = 1u << 31;
constexpr u64 sev_status_enabled_bit = 1u << 0;

// 1 when pages must be touched after validation (CPUID 0x8000001F EBX bit 31
// clear); kept in initialised data so that the image's copy keeps it.
extern u8 snp_touch_after_validate;

// The processor reports SEV: its extended leaves reach 0x8000001F and that
// leaf has the SEV bit. Every probe starts here.
[[nodiscard]] bool sev_cpu_reports_sev();

// SEV_STATUS when the processor reports SEV, else 0; refreshes
// snp_touch_after_validate. This is what the EFI stub's status read does.
[[nodiscard]] u64 sev_status_from_cpu();
