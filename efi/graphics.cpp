#include "efi/graphics.hpp"

#include "efi/efifb_options.hpp"
#include "efi/firmware_protocols.hpp"
#include "efi/guids.hpp"
#include "efi/log.hpp"
#include "efi/memory_map.hpp"
#include "efi/stub_steps.hpp"

namespace {
constexpr u32 format_rgb = 0;
constexpr u32 format_bgr = 1;
constexpr u32 format_bitmask = 2;
constexpr u32 highest_usable_format = 2;
constexpr u64 list_pause_us = 10'000'000;
// Adapters offer tens of modes; a count far beyond that is the firmware's
// garbage, and asking for each of up to four billion would hold the boot.
constexpr u32 walked_modes = 4096;

u32 info_u32(u64 info, u32 offset) { return efi_peek<u32>(info + offset); }
u32 info_format(u64 info) { return info_u32(info, efi_gop_info::PixelFormat); }

u8 info_depth(u64 info)
{
    return efi_gop_mode_depth(info_format(info), info_u32(info, efi_gop_info::RedMask),
                              info_u32(info, efi_gop_info::GreenMask), info_u32(info, efi_gop_info::BlueMask),
                              info_u32(info, efi_gop_info::ReservedMask));
}

// Highest set bit + 1 minus lowest set bit; 0 for no bits.
u8 mask_span(u32 mask)
{
    if (mask == 0)
        return 0;
    return static_cast<u8>(32 - __builtin_clz(mask) - __builtin_ctz(mask));
}

u64 gop_mode_record(u64 gop) { return efi_read_member(gop, efi_gop::Mode); }
u32 current_mode(u64 gop) { return efi_read_member32(gop_mode_record(gop), efi_gop_mode::Mode); }
u32 max_mode(u64 gop) { return efi_read_member32(gop_mode_record(gop), efi_gop_mode::MaxMode); }
u64 current_info(u64 gop) { return efi_read_member(gop_mode_record(gop), efi_gop_mode::Info); }
// Mode information shorter than the record has no format or size to read.
bool current_info_whole(u64 gop)
{
    return efi_read_member(gop_mode_record(gop), efi_gop_mode::SizeOfInfo) >= efi_gop_info::size;
}

EFI_STATUS query_mode(u64 gop, u32 mode, u64 *info)
{
    u64 size = 0;
    *info = 0;
    const EFI_STATUS status = efi_protocol_call(gop, efi_gop::QueryMode, mode, efi_out(&size), efi_out(info));
    return status == EFI_SUCCESS && size < efi_gop_info::size ? EFI_BAD_BUFFER_SIZE : status;
}

void free_info(u64 *info) { efi_free_pool_ref(reinterpret_cast<void **>(info)); }

u64 handle_at(u64 handles, u64 index)
{
    return efi_firmware_64() ? efi_peek<u64>(handles + 8 * index) : efi_peek<u32>(handles + 4 * index);
}

// The first usable device that is also a console, else the first usable.
u64 choose_device(u64 handles, u64 count)
{
    u64 first = 0;
    for (u64 i = 0; i < count; ++i) {
        const u64 handle = handle_at(handles, i);
        u64 gop = 0;
        if (efi_boot_call(efi_boot::HandleProtocol, handle, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, efi_out(&gop)) !=
                EFI_SUCCESS ||
            gop == 0)
            continue;
        if (!current_info_whole(gop) || info_format(current_info(gop)) > highest_usable_format)
            continue;
        u64 console = 0;
        if (efi_boot_call(efi_boot::HandleProtocol, handle, &EFI_CONSOLE_OUT_DEVICE_GUID, efi_out(&console)) ==
            EFI_SUCCESS)
            return gop;
        if (first == 0)
            first = gop;
    }
    return first;
}

u32 choose_mode_number(u64 gop, u32 cur)
{
    const u32 wanted = efifb_request.mode_or_width;
    if (wanted == cur)
        return cur;
    if (wanted >= max_mode(gop)) {
        efi_log(EFI_LOG_ERROR "ERROR: Requested mode is invalid\n");
        return cur;
    }
    u64 info = 0;
    if (query_mode(gop, wanted, &info) != EFI_SUCCESS) {
        free_info(&info);
        efi_log(EFI_LOG_ERROR "ERROR: Couldn't get mode information\n");
        return cur;
    }
    const u32 format = info_format(info);
    free_info(&info);
    if (format > highest_usable_format) {
        efi_log(EFI_LOG_ERROR "ERROR: Invalid PixelFormat\n");
        return cur;
    }
    return wanted;
}

void list_modes(u64 gop, u32 cur)
{
    efi_log("Available graphics modes are 0-%u\n", max_mode(gop) - 1);
    efi_put_utf8("  * = current mode\n  - = unusable mode\n");
    (void)efi_gop_for_each_mode(gop, efi_gop_list_mode, cur);
    efi_put_utf8("\nPress any key to continue (or wait 10 seconds)\n");
    EFI_INPUT_KEY key{};
    const EFI_STATUS status = efi_key_wait_timeout(list_pause_us, &key);
    if (status != EFI_SUCCESS && status != EFI_TIMEOUT) {
        efi_log(EFI_LOG_ERROR "ERROR: Unable to read key, continuing in 10 seconds\n");
        (void)efi_boot_call(efi_boot::Stall, list_pause_us);
    }
}

u32 choose_mode(u64 gop)
{
    const u32 cur = current_mode(gop);
    switch (efifb_request.kind) {
    case efifb_request_kind::mode_number:
        return choose_mode_number(gop, cur);
    case efifb_request_kind::resolution:
        if (efi_gop_match_resolution(current_info(gop), cur, cur))
            return cur;
        return efi_gop_for_each_mode(gop, efi_gop_match_resolution, cur);
    case efifb_request_kind::automatic: {
        // Starting from the current mode keeps it when no mode qualifies
        // (every query failed, or none is usable) instead of setting mode 0
        // blind.
        efi_gop_auto_best best{cur, 0, 0};
        (void)efi_gop_for_each_mode(gop, efi_gop_match_auto, reinterpret_cast<uptr>(&best));
        return best.mode;
    }
    case efifb_request_kind::list:
        list_modes(gop, cur);
        return cur;
    case efifb_request_kind::none:
        break;
    }
    return cur;
}

void set_channel(u8 &width, u8 &shift, u8 w, u8 s)
{
    width = w;
    shift = s;
}

void describe_framebuffer(u64 gop, display_info *screen)
{
    const u64 mode = gop_mode_record(gop);
    const u64 info = efi_read_member(mode, efi_gop_mode::Info);
    const u64 base = efi_read_member64(mode, efi_gop_mode::FrameBufferBase);
    const u32 format = info_format(info);
    const u32 per_line = info_u32(info, efi_gop_info::PixelsPerScanLine);

    screen->display_kind = static_cast<u8>(screen_kind::efi_framebuffer);
    screen->fb_width = static_cast<u16>(info_u32(info, efi_gop_info::HorizontalResolution));
    screen->fb_height = static_cast<u16>(info_u32(info, efi_gop_info::VerticalResolution));
    screen->image_pages = 1;
    set_fb_base(*screen, base);
    screen->fb_flags = fb_flag_gop | (screen->fb_base_high != 0 ? fb_flag_base_high : 0);

    u8 w[4] = {8, 8, 8, 8};
    u8 s[4] = {0, 8, 16, 24};
    u16 bits = 32;
    u16 stride = static_cast<u16>(per_line * 4);
    if (format == format_bitmask) {
        const u32 offsets[4] = {efi_gop_info::RedMask, efi_gop_info::GreenMask, efi_gop_info::BlueMask,
                                efi_gop_info::ReservedMask};
        bits = 0;
        for (int c = 0; c < 4; ++c) {
            efi_find_mask_bits(info_u32(info, offsets[c]), &s[c], &w[c]);
            bits = static_cast<u16>(bits + w[c]);
        }
        stride = static_cast<u16>((bits * per_line) / 8);
    } else if (format != format_rgb) {
        s[0] = 16;
        s[2] = 0;
    }
    set_channel(screen->red_width, screen->red_shift, w[0], s[0]);
    set_channel(screen->green_width, screen->green_shift, w[1], s[1]);
    set_channel(screen->blue_width, screen->blue_shift, w[2], s[2]);
    set_channel(screen->pad_width, screen->pad_shift, w[3], s[3]);
    screen->fb_bits_per_pixel = bits;
    screen->fb_stride = stride;
    screen->fb_size = static_cast<u32>(screen->fb_height) * screen->fb_stride;
}
}  // namespace

void efi_find_mask_bits(u32 mask, u8 *shift, u8 *width)
{
    *shift = mask == 0 ? 0 : static_cast<u8>(__builtin_ctz(mask));
    *width = mask_span(mask);
}

u8 efi_gop_mode_depth(u32 pixel_format, u32 red, u32 green, u32 blue, u32 reserved)
{
    if (pixel_format != format_bitmask)
        return 32;
    return mask_span(red | green | blue | reserved);
}

u32 efi_gop_for_each_mode(u64 gop, efi_gop_mode_callback callback, u64 context)
{
    const u32 told = max_mode(gop);
    const u32 count = told < walked_modes ? told : walked_modes;
    for (u32 mode = 0; mode < count; ++mode) {
        u64 info = 0;
        const EFI_STATUS status = query_mode(gop, mode, &info);
        const bool stop = status == EFI_SUCCESS && callback(info, mode, context);
        free_info(&info);
        if (stop)
            return mode;
    }
    return static_cast<u32>(context);
}

bool efi_gop_match_resolution(u64 info, u32, u64)
{
    const u32 format = info_format(info);
    if (format > highest_usable_format)
        return false;
    if (info_u32(info, efi_gop_info::HorizontalResolution) != efifb_request.mode_or_width ||
        info_u32(info, efi_gop_info::VerticalResolution) != efifb_request.height)
        return false;
    if (efifb_request.pixel_format != -1 && static_cast<u32>(efifb_request.pixel_format) != format)
        return false;
    return efifb_request.depth == 0 || efifb_request.depth == info_depth(info);
}

bool efi_gop_match_auto(u64 info, u32 mode, u64 context)
{
    auto *best = reinterpret_cast<efi_gop_auto_best *>(static_cast<uptr>(context));
    if (info_format(info) > highest_usable_format)
        return false;
    const u32 area = info_u32(info, efi_gop_info::HorizontalResolution) *
                     info_u32(info, efi_gop_info::VerticalResolution);
    const u8 depth = info_depth(info);
    if (area > best->area || (area == best->area && depth > best->depth))
        *best = {mode, area, depth};
    return false;
}

bool efi_gop_list_mode(u64 info, u32 mode, u64 context)
{
    const u32 format = info_format(info);
    const char *format_text = format == format_rgb       ? "rgb"
                              : format == format_bgr     ? "bgr"
                              : format == 3              ? "blt"
                              : format == format_bitmask ? ""
                                                         : "xxx";
    const u8 depth = format == format_bitmask ? info_depth(info) : 0;
    efi_log("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", mode, mode == static_cast<u32>(context) ? '*' : ' ',
            format > highest_usable_format ? '-' : ' ', info_u32(info, efi_gop_info::HorizontalResolution),
            info_u32(info, efi_gop_info::VerticalResolution), format_text, depth);
    return false;
}

EFI_STATUS efi_key_wait_timeout(u64 microseconds, EFI_INPUT_KEY *key)
{
    const u64 input = efi_read_member(efi_system_table, efi_system::ConIn);
    if (input == 0)
        return EFI_UNSUPPORTED;
    u64 timer = 0;
    EFI_STATUS status = efi_boot_call(efi_boot::CreateEvent, EVT_TIMER, u64{0}, u64{0}, u64{0}, efi_out(&timer));
    if (status != EFI_SUCCESS)
        return status;
    status = efi_boot_call(efi_boot::SetTimer, timer, EFI_TIMER_DELAY::TimerRelative,
                           efi_u64_arg{microseconds * 10});
    if (status != EFI_SUCCESS) {
        (void)efi_boot_call(efi_boot::CloseEvent, timer);
        return status;
    }
    // The event array has the firmware's handle width.
    const u64 wait_for_key = efi_read_member(input, efi_text_in::WaitForKey);
    u64 events64[2] = {wait_for_key, timer};
    u32 events32[2] = {static_cast<u32>(wait_for_key), static_cast<u32>(timer)};
    u64 index = 0;
    status = efi_boot_call(efi_boot::WaitForEvent, u64{2},
                           efi_firmware_64() ? static_cast<void *>(events64) : static_cast<void *>(events32),
                           efi_out(&index));
    if (status == EFI_SUCCESS)
        status = index == 0 ? efi_protocol_call(input, efi_text_in::ReadKeyStroke, key) : EFI_TIMEOUT;
    (void)efi_boot_call(efi_boot::CloseEvent, timer);
    return status;
}

EFI_STATUS efi_setup_graphics(display_info *screen)
{
    u64 count = 0;
    u64 handles = 0;
    const EFI_STATUS status = efi_boot_call(efi_boot::LocateHandleBuffer, EFI_LOCATE_SEARCH_TYPE::ByProtocol,
                                            &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, u64{0}, efi_out(&count),
                                            efi_out(&handles));
    if (status != EFI_SUCCESS)
        return status;

    const u64 gop = choose_device(handles, count);
    if (gop == 0) {
        efi_free_pool_ref(reinterpret_cast<void **>(&handles));
        return EFI_NOT_FOUND;
    }
    const u32 mode = choose_mode(gop);
    if (mode != current_mode(gop) && efi_protocol_call(gop, efi_gop::SetMode, mode) != EFI_SUCCESS)
        efi_log(EFI_LOG_ERROR "ERROR: Failed to set requested mode\n");
    // The mode that is set now describes the framebuffer, if it can.
    const bool described = current_info_whole(gop);
    if (described)
        describe_framebuffer(gop, screen);
    efi_free_pool_ref(reinterpret_cast<void **>(&handles));
    return described ? EFI_SUCCESS : EFI_NOT_FOUND;
}
