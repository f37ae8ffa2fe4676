/*
 * Holds the shared block address and rebuilds a stale block through scratch.
 */
#include "image/boot_block.hpp"

u64 active_boot_block;

void sanitize_boot_block(boot_parameter_block& block, boot_parameter_block& scratch) {
    if (block.stale_fields_marker == 0) {
        return;
    }
    auto* const from = reinterpret_cast<const u8*>(&block);
    auto* const to = reinterpret_cast<u8*>(&scratch);
    // Clears scratch before block is read, so the two must not overlap.
    __builtin_memset(to, 0, boot_block_bytes);
    for (const boot_block_range& keep : boot_block_keep_list) {
        __builtin_memcpy(to + keep.offset, from + keep.offset, keep.length);
    }
    __builtin_memcpy(&block, &scratch, boot_block_bytes);
}
