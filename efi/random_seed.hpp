#pragma once
// Seed bytes for the kernel proper's random-number generator, gathered while
// boot services exist.
#include "efi/firmware_call.hpp"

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
