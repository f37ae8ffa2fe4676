#pragma once
// The graphics request of the option "video=efifb:...".
#include "image/types.hpp"

enum class efifb_request_kind : u32 { none = 0, mode_number = 1, resolution = 2, automatic = 3, list = 4 };

// What the command line asked of the graphics device. Zero-initialised; only
// the parser below writes it.
struct efifb_request_fields {
    efifb_request_kind kind;
    u32 mode_or_width;
    u32 height;
    i32 pixel_format;  // -1: any
    u8 depth;          // 0: any
};
extern efifb_request_fields efifb_request;

// Parses the comma list that follows "efifb:"; the last recognised item wins.
void efi_parse_efifb_options(const char *list);

bool efi_str_starts_with(const char *text, const char *prefix);
