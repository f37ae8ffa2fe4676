// The BIOS card: text modes that only the video BIOS knows, found by trying
// each mode number in turn when the user asks for a scan.
#include "image/boot_block.hpp"
#include "realmode/bios.hpp"
#include "realmode/video.hpp"

namespace {

constexpr u16 attribute_controller_port = 0x3C0;
constexpr u16 graphics_controller_port = 0x3CE;

void bios_mode_set(u8 mode) {
    bios_register_frame in;
    bios_frame_init(&in);
    in.eax = mode;
    bios_call(0x10, &in, nullptr);
}

}  // namespace

int bios_mode_try(u8 mode) {
    bios_mode_set(mode);
    bios_register_frame in;
    bios_register_frame out;
    bios_frame_init(&in);
    in.eax = 0x0F00;
    bios_call(0x10, &in, &out);
    const u8 now = low_byte(out.eax) & 0x7F;
    do_restore = 1;
    if (now == mode) {
        return 0;
    }
    // A BIOS that refused the mode may have left another one half set.
    const u8 starting = setup_block.display_info.video_mode;
    if (now != starting) {
        bios_mode_set(starting);
    }
    return -1;
}

int bios_mode_apply(const video_mode_entry* entry) {
    return bios_mode_try(static_cast<u8>(entry->mode_number));
}

int bios_modes_probe() {
    if (adapter_kind != adapter_ega && adapter_kind != adapter_vga) {
        return 0;
    }
    const u8 starting = setup_block.display_info.video_mode;
    const u16 crtc = vga_crtc_port();
    video_cards[video_card_bios].mode_list = heap_mode_list_start();
    int count = 0;
    for (u16 n = bios_mode_base + 0x14; n <= bios_mode_base + 0x7F; ++n) {
        if (!heap_has_entry_room()) {
            break;
        }
        if (video_mode_known(n) || bios_mode_try(static_cast<u8>(n - bios_mode_base)) != 0) {
            continue;
        }
        // A mode set homes the cursor; a mode that did not is no plain text mode.
        if ((vga_index_read(attribute_controller_port, 0x10) & 1) != 0 ||
            (vga_index_read(graphics_controller_port, 6) & 1) != 0) {
            continue;
        }
        if (vga_index_read(crtc, 0x0F) != 0) {
            continue;
        }
        heap_mode_append(n, bios_data_word(bios_columns_word),
                         static_cast<u16>(bios_data_byte(bios_last_row_byte) + 1), 0);
        ++count;
    }
    (void)bios_mode_try(starting);
    return count;
}
