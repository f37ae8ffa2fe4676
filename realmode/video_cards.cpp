// The card table and what the drivers share: probing each kind of card once,
// the mode lists on the heap and the BIOS data area.
#include "realmode/bios.hpp"
#include "realmode/machine.hpp"
#include "realmode/near_address.hpp"
#include "realmode/video.hpp"

video_card_driver video_cards[video_card_count];
saved_screen_state saved_screen;
u16 video_segment;
int graphic_mode;
int do_restore;
int force_columns;
int force_rows;
int adapter_kind;

int video_cards_probed[2];

void video_cards_fill() {
    video_card_driver& vga = video_cards[video_card_vga];
    vga.card_name = "VGA";
    vga.set_mode = vga_mode_apply;
    vga.probe = vga_adapter_probe;
    vga.unsafe = 0;
    vga.extended_first = 0;
    vga.extended_count = 0;

    video_card_driver& vesa = video_cards[video_card_vesa];
    vesa.card_name = "VESA";
    vesa.set_mode = vbe_mode_apply;
    vesa.probe = vbe_modes_probe;
    vesa.unsafe = 0;
    vesa.extended_first = vesa_mode_base;
    vesa.extended_count = 0x200;

    // Its probe switches the screen through every BIOS mode number in turn,
    // so only a user who asks for a scan gets it.
    video_card_driver& bios = video_cards[video_card_bios];
    bios.card_name = "BIOS";
    bios.set_mode = bios_mode_apply;
    bios.probe = bios_modes_probe;
    bios.unsafe = 1;
    bios.extended_first = bios_mode_base;
    bios.extended_count = 0x80;
}

void video_cards_probe(int unsafe) {
    if (video_cards_probed[unsafe != 0]) {
        return;
    }
    video_cards_probed[unsafe != 0] = 1;
    for (video_card_driver& card : video_cards) {
        if (card.unsafe == unsafe) {
            card.mode_count = card.probe != nullptr ? card.probe() : 0;
        }
    }
}

int video_mode_known(u16 mode) {
    for (const video_card_driver& card : video_cards) {
        for (int i = 0; i < card.mode_count; ++i) {
            if (card.mode_list[i].mode_number == mode) {
                return 1;
            }
        }
    }
    return 0;
}

u8 bios_data_byte(u16 offset) {
    fs_load(0);
    return fs_read_byte(offset);
}

u16 bios_data_word(u16 offset) {
    fs_load(0);
    return static_cast<u16>(fs_read_byte(offset) | fs_read_byte(static_cast<u16>(offset + 1)) << 8);
}

bool heap_has_entry_room() { return heap_room() > 7; }

const video_mode_entry* heap_mode_list_start() {
    heap_top = (heap_top + 1) & ~1u;
    return static_cast<const video_mode_entry*>(near_pointer(heap_top));
}

void heap_mode_append(u16 mode_number, u16 width, u16 height, u16 depth) {
    auto* entry = static_cast<video_mode_entry*>(heap_alloc(sizeof(video_mode_entry), 2));
    entry->mode_number = mode_number;
    entry->width = width;
    entry->height = height;
    entry->depth = depth;
}
