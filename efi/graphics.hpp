#pragma once
// Choosing a graphics output device and mode, and describing its
// framebuffer to the kernel proper.
#include "efi/efi_types.hpp"
#include "image/display_info.hpp"

// Called for each mode that could be queried; `info` is the firmware's
// mode information. Answering true ends the walk at that mode.
using efi_gop_mode_callback = bool (*)(u64 info, u32 mode, u64 context);

u32 efi_gop_for_each_mode(u64 gop, efi_gop_mode_callback callback, u64 context);
bool efi_gop_match_resolution(u64 info, u32 mode, u64 context);
bool efi_gop_match_auto(u64 info, u32 mode, u64 context);
bool efi_gop_list_mode(u64 info, u32 mode, u64 context);

// The best mode that auto has seen so far.
struct efi_gop_auto_best {
    u32 mode;
    u32 area;
    u8 depth;
};

u8 efi_gop_mode_depth(u32 pixel_format, u32 red, u32 green, u32 blue, u32 reserved);
void efi_find_mask_bits(u32 mask, u8 *shift, u8 *width);

EFI_STATUS efi_key_wait_timeout(u64 microseconds, EFI_INPUT_KEY *key);
EFI_STATUS efi_setup_graphics(display_info *screen);
