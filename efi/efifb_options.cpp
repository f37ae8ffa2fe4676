/*
 * Splits the option list at commas and offers each item to the mode, resolution and word parsers
 * in turn until one accepts it. A parser writes efifb_request only after the whole item has
 * matched, so a malformed item leaves the earlier request as it was. A match writes just the
 * fields of its own kind, so readers should look at kind first.
 */
#include "efi/efifb_options.hpp"

#include "extract/string.hpp"

efifb_request_fields efifb_request;

bool efi_str_starts_with(const char *text, const char *prefix)
{
    return string_compare_n(text, prefix, string_length(prefix)) == 0;
}

namespace {
bool item_ends(const char *p) { return *p == ',' || *p == '\0'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool parse_mode_number(const char *item)
{
    if (!efi_str_starts_with(item, "mode="))
        return false;
    char *end = nullptr;
    const u64 mode = parse_unsigned(item + 5, &end, 0);
    if (!item_ends(end))
        return false;
    efifb_request.kind = efifb_request_kind::mode_number;
    efifb_request.mode_or_width = static_cast<u32>(mode);
    return true;
}

// WIDTHxHEIGHT, then optionally -rgb, -bgr or -DEPTH.
bool parse_resolution(const char *item)
{
    if (!is_digit(*item))
        return false;
    char *end = nullptr;
    const u64 width = parse_unsigned(item, &end, 10);
    // A digit must follow the x, so "1024x" is refused before the height is parsed.
    if (*end != 'x' || !is_digit(end[1]))
        return false;
    const u64 height = parse_unsigned(end + 1, &end, 10);
    // "1024x768-32" ends with depth 32 and format -1; "800x600-bgr" ends with format 1 and depth
    // 0.
    i32 format = -1;
    u64 depth = 0;
    const char *rest = end;
    if (*rest == '-') {
        ++rest;
        if (efi_str_starts_with(rest, "rgb")) {
            format = 0;
            rest += 3;
        } else if (efi_str_starts_with(rest, "bgr")) {
            format = 1;
            rest += 3;
        } else if (is_digit(*rest)) {
            depth = parse_unsigned(rest, &end, 10);
            rest = end;
        } else {
            return false;
        }
    }
    if (!item_ends(rest))
        return false;
    efifb_request.kind = efifb_request_kind::resolution;
    efifb_request.mode_or_width = static_cast<u32>(width);
    efifb_request.height = static_cast<u32>(height);
    efifb_request.pixel_format = format;
    efifb_request.depth = static_cast<u8>(depth);
    return true;
}

bool parse_word(const char *item, const char *word, efifb_request_kind kind)
{
    // The prefix test comes first, which keeps the end check inside the string; that check then
    // refuses "automatic" for "auto".
    if (!efi_str_starts_with(item, word) || !item_ends(item + string_length(word)))
        return false;
    efifb_request.kind = kind;
    return true;
}
}  // namespace

void efi_parse_efifb_options(const char *list)
{
    for (const char *item = list; *item != '\0';) {
        (void)(parse_mode_number(item) || parse_resolution(item) ||
               parse_word(item, "auto", efifb_request_kind::automatic) ||
               parse_word(item, "list", efifb_request_kind::list));
        const char *comma = string_find_char(item, ',');
        if (comma == nullptr)
            break;
        // After a trailing comma this points at the terminator and the loop ends.
        item = comma + 1;
    }
}
