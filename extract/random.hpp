#pragma once
// The random value behind the placement of the kernel proper, shared by the
// decompressor and the EFI stub. Nothing is kept between calls.
#include "image/types.hpp"

// Describes the build; its first 160 bytes enter every random value.
extern const char build_banner[];
constexpr u64 build_banner_hashed_bytes = 160;

// The label names the call site only; it does not enter the value.
[[nodiscard]] u64 kaslr_random_value(const char* label);

// The final mix: low plus high half of the 128-bit product with a constant.
[[nodiscard]] u64 random_fold(u64 h);
