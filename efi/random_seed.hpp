#pragma once
// Seed bytes for the kernel proper's random-number generator, gathered while
// boot services exist.
#include "efi/firmware_call.hpp"

inline constexpr EFI_GUID EFI_RNG_PROTOCOL_GUID{
    0x3152bca5, 0xeade, 0x433d, {0x86, 0x2e, 0xc0, 0x1c, 0xdc, 0x29, 0x1f, 0x44}};
inline constexpr EFI_GUID EFI_RNG_ALGORITHM_RAW{
    0xe43176d7, 0xb6e8, 0x4827, {0xb7, 0x84, 0x7f, 0xfd, 0xc4, 0xb6, 0x85, 0x61}};
inline constexpr EFI_GUID RANDOM_SEED_CONFIG_GUID{
    0x1ce1e5bc, 0x7ceb, 0x42f2, {0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b}};

namespace efi_rng {
constexpr efi_member GetInfo = efi_slot(0);
constexpr efi_member GetRNG = efi_slot(1);
}  // namespace efi_rng

// The published table: a u32 count, then that many seed bytes.
struct [[gnu::packed]] random_seed_table {
    u32 seed_size;
    u8 seed_data[];
};
static_assert(sizeof(random_seed_table) == 4);
