#pragma once
// The block that tells a loader which extension records this image accepts.
// Only loaders read it; the image carries it in its read-only data and the
// header's image_info_offset says where.
#include <cstddef>

#include "image/extension_chain.hpp"
#include "image/types.hpp"

struct [[gnu::packed]] image_info_block {
    char info_signature[4];
    u32 fixed_size;
    u32 total_size;
    u32 highest_extension_kind;
};
static_assert(sizeof(image_info_block) == 16);
static_assert(offsetof(image_info_block, info_signature) == 0x00);
static_assert(offsetof(image_info_block, fixed_size) == 0x04);
static_assert(offsetof(image_info_block, total_size) == 0x08);
static_assert(offsetof(image_info_block, highest_extension_kind) == 0x0C);

constexpr char image_info_signature[4] = {'O', 'r', 'H', 'd'};
// There is no variable part: both sizes are the fixed part's.
constexpr image_info_block image_info_contents = {
    {'O', 'r', 'H', 'd'}, sizeof(image_info_block), sizeof(image_info_block),
    highest_extension_kind};
