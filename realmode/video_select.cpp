// Choosing the video mode: the header's request, the prompt and the menu,
// and keeping the text that was on the screen across a mode change.
#include "image/boot_block.hpp"
#include "realmode/bios.hpp"
#include "realmode/console.hpp"
#include "realmode/machine.hpp"
#include "realmode/near_address.hpp"
#include "realmode/steps.hpp"
#include "realmode/video.hpp"

namespace {

// Picks a video mode, sets it through the card drivers and carries the old screen text over.
// video_setup leads: it records the current mode, copies the screen to the heap, probes the cards,
// then tries requests until video_mode_apply accepts one, with the prompt and menu supplying new
// ones. Afterwards it records the mode again and puts the text back if a driver asked for that.
// The steps share setup_block.display_info, saved_screen and the card table, so recording must
// come before both saving and restoring.
constexpr u16 bios_font_height_word = 0x485;
// 32 KiB, which from segment 0xB800 reaches up to 0xC000.
constexpr int text_memory_bytes = 0x8000;
// The letters count 28, 12, 10 and 23, and 28 * 4096 + 12 * 256 + 10 * 16 + 23 is 0x1CCB7. That
// lies above 0xFFFF, so no hexadecimal number of four digits equals it.
constexpr u32 menu_scan_value = 0x1CCB7;  // "scan" read as menu digits
constexpr int menu_input_limit = 4;
constexpr u8 key_enter = 0x0D;
constexpr u8 key_backspace = 0x08;

void screen_save() {
    const display_info& d = setup_block.display_info;
    saved_screen.columns = d.screen_columns;
    saved_screen.rows = d.screen_rows;
    saved_screen.cursor_column = d.cursor_column;
    saved_screen.cursor_row = d.cursor_row;
    // A cell is a character byte and an attribute byte: 80 by 25 takes 4000 bytes.
    const int bytes = saved_screen.columns * saved_screen.rows * 2;
    // The spare 512 bytes leave room for mode lists. Without the copy data_offset stays 0, and
    // video_setup then skips the restore.
    if (heap_room() < bytes + 512) {
        return;
    }
    void* copy = heap_alloc(static_cast<u16>(bytes), 2);
    saved_screen.data_offset = static_cast<int>(near_offset(copy));
    // copy_from_far_segment reads through FS, so the text segment has to be loaded before it.
    fs_load(video_segment);
    copy_from_far_segment(copy, far_offset(0), static_cast<u16>(bytes));
}

void screen_restore() {
    const display_info& d = setup_block.display_info;
    const int columns = d.screen_columns;
    const int rows = d.screen_rows;
    const u8* saved = static_cast<const u8*>(near_pointer(static_cast<u32>(saved_screen.data_offset)));
    fs_load(video_segment);
    // The geometry is the BIOS's word; no row is written past the text memory.
    for (int y = 0; y < rows && (y + 1) * columns * 2 <= text_memory_bytes; ++y) {
        const u32 row = static_cast<u32>(y * columns * 2);
        int kept = 0;
        if (y < saved_screen.rows) {
            // Only the columns both screens have are copied, while the source advances by the old
            // width. From 80 to 132 columns, 80 cells are copied and 52 blanked; a row below the
            // saved ones is blanked whole.
            kept = saved_screen.columns < columns ? saved_screen.columns : columns;
            copy_to_far_segment(const_cast<void*>(far_offset(row)), saved + y * saved_screen.columns * 2,
                                static_cast<u16>(kept * 2));
        }
        for (int x = kept; x < columns; ++x) {
            fs_write_byte(static_cast<u16>(row + x * 2), ' ');
            fs_write_byte(static_cast<u16>(row + x * 2 + 1), 0x07);
        }
    }
    int cursor_column = saved_screen.cursor_column;
    int cursor_row = saved_screen.cursor_row;
    // The new screen may be smaller: a cursor in row 40 moves to row 24 of a 25-row screen.
    if (columns <= cursor_column) {
        cursor_column = columns - 1;
    }
    if (rows <= cursor_row) {
        cursor_row = rows - 1;
    }
    bios_register_frame in;
    bios_frame_init(&in);
    in.eax = 0x0200;
    in.ebx = 0;
    // The BIOS takes the row in DH and the column in DL.
    in.edx = static_cast<u32>(static_cast<u8>(cursor_row) << 8 | static_cast<u8>(cursor_column));
    bios_call(0x10, &in, nullptr);
    // Reads the position back, so display_info holds the restored cursor and not the one the mode
    // set left.
    cursor_state_store();
}

// The CRTC's vertical display end, from the rows and the font now in use.
void display_end_recalculate() {
    const int rows = force_rows != 0 ? force_rows : bios_data_byte(bios_last_row_byte) + 1;
    // The register wants the number of the last scan line: 25 rows of 16 lines give 399, or 0x18F.
    const u16 lines = static_cast<u16>(rows * bios_data_byte(bios_font_height_word) - 1);
    const u16 crtc = vga_crtc_port();
    // Bit 7 of register 0x11 write-protects registers 0 to 7, the overflow register among them.
    vga_index_write(vga_index_read(crtc, 0x11) & 0x7F, crtc, 0x11);
    vga_index_write(static_cast<u8>(lines), crtc, 0x12);
    // Clears bits 1 and 6, which hold bits 8 and 9 of the line number, and keeps the other timing
    // bits. For 0x18F, register 0x12 gets 0x8F, bit 1 is set and bit 6 stays clear.
    u8 overflow = vga_index_read(crtc, 0x07) & static_cast<u8>(~0x42);
    overflow = static_cast<u8>(overflow | ((lines >> 8) & 1) << 1 | ((lines >> 9) & 1) << 6);
    vga_index_write(overflow, crtc, 0x07);
}

char menu_label(int index) {
    if (index < 10) {
        return static_cast<char>('0' + index);
    }
    if (index < 36) {
        return static_cast<char>('a' + index - 10);
    }
    // Labels end at 35; a later entry can still be chosen by the mode number printed beside it.
    return ' ';
}

void menu_show() {
    int total = 0;
    for (const video_card_driver& card : video_cards) {
        total += card.mode_count;
    }
    // From 20 modes on, three entries share a line.
    const int columns = total > 19 ? 3 : 1;
    for (int c = 0; c < columns; ++c) {
        console_put_string("Mode: Resolution:  Type: ");
    }
    console_put_string("\n");
    int label = 0;
    int on_line = 0;
    for (const video_card_driver& card : video_cards) {
        for (int i = 0; i < card.mode_count; ++i) {
            const video_mode_entry& entry = card.mode_list[i];
            if (entry.width == 0 || entry.height == 0) {
                continue;
            }
            char resolution[16];
            // A graphics mode shows its depth as well, as in 1024x768x32; a text mode shows 80x25.
            if (entry.depth != 0) {
                format_to_buffer(resolution, "%dx%d", entry.height, entry.depth);
            } else {
                format_to_buffer(resolution, "%d", entry.height);
            }
            print_formatted("%c %03X %4dx%-7s %-6s", menu_label(label), entry.mode_number, entry.width,
                            resolution, card.card_name);
            ++label;
            if (++on_line == columns) {
                console_put_string("\n");
                on_line = 0;
            }
        }
    }
    if (on_line != 0) {
        console_put_string("\n");
    }
    console_put_string("Enter a video mode or \"scan\" to scan for additional modes: ");
}

bool menu_character(u8 c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Digits and letters count as digits of base 16, so a label reads as its
// index and a hexadecimal mode number as itself.
u32 menu_input_value(const char* input) {
    u32 value = 0;
    for (const char* p = input; *p != '\0'; ++p) {
        // Digits already have bit 0x20 set, so only capital letters change. "F00" gives 0xF00 and
        // "z" gives 35.
        const char c = static_cast<char>(*p | 0x20);
        value = value * 16 + static_cast<u32>(c >= 'a' ? c - 'a' + 10 : c - '0');
    }
    return value;
}

u32 menu_read() {
    char input[menu_input_limit + 1];
    int length = 0;
    for (;;) {
        const u8 key = key_read();
        if (key == key_enter) {
            console_put_string("\n");
            break;
        }
        if (key == key_backspace) {
            if (length > 0) {
                // Steps back, overwrites the character with a space and steps back again.
                console_put_string("\b \b");
                --length;
            }
        } else if (menu_character(key) && length < menu_input_limit) {
            input[length++] = static_cast<char>(key);
            console_put_char(key);
        }
    }
    input[length] = '\0';
    // An empty line keeps the present mode, which video_mode_apply accepts without touching the
    // screen.
    return length == 0 ? mode_keep : menu_input_value(input);
}

u16 menu_run() {
    for (;;) {
        menu_show();
        const u32 value = menu_read();
        if (value != menu_scan_value) {
            return static_cast<u16>(value);
        }
        // The menu is then shown again with what the scan found. A second "scan" only redraws it,
        // because each kind of probe runs once.
        video_cards_probe(1);
    }
}

u16 prompt_run() {
    console_put_string("Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\n");
    key_flush();
    for (;;) {
        const u8 key = key_read_with_timeout();
        // Clearing bit 0x20 turns a space into 0, so a key value of 0 continues just as a space
        // does.
        if ((key & ~0x20) == 0) {
            return mode_keep;
        }
        if (key == key_enter) {
            return menu_run();
        }
        // Another key rings the bell and the wait begins anew.
        console_put_char(0x07);
    }
}

}  // namespace

void cursor_state_store() {
    display_info& d = setup_block.display_info;
    bios_register_frame in;
    bios_register_frame out;
    bios_frame_init(&in);
    in.eax = 0x0300;
    bios_call(0x10, &in, &out);
    d.cursor_column = low_byte(out.edx);
    d.cursor_row = high_byte(out.edx);
    const u8 start = high_byte(out.ecx);
    const u8 end = low_byte(out.ecx);
    // The cursor is hidden if bit 5 of its start line is set or if it ends above its start, as
    // with start 14 and end 13.
    if ((start & 0x20) != 0 || (end & 0x1F) < (start & 0x1F)) {
        d.cursor_flags = static_cast<u8>(d.cursor_flags | cursor_hidden);
    }
}

void text_mode_state_store() {
    display_info& d = setup_block.display_info;
    cursor_state_store();
    bios_register_frame in;
    bios_register_frame out;
    bios_frame_init(&in);
    in.eax = 0x0F00;
    bios_call(0x10, &in, &out);
    // Bit 7 of AL tells that the screen was not cleared; it is no part of the mode number.
    d.video_mode = low_byte(out.eax) & 0x7F;
    d.video_page = high_byte(out.ebx);
    // screen_save and screen_restore load this segment into FS.
    video_segment = d.video_mode == video_mode_monochrome ? 0xB000 : 0xB800;
    d.font_height = bios_data_word(bios_font_height_word);
    // vbe_mode_apply sets the forced sizes for a VBE text mode, and they take precedence over the
    // BIOS data area.
    d.screen_columns = force_columns != 0 ? static_cast<u8>(force_columns)
                                          : static_cast<u8>(bios_data_word(bios_columns_word));
    if (force_rows != 0) {
        d.screen_rows = static_cast<u8>(force_rows);
    } else if (adapter_kind == adapter_cga) {
        // The byte for the last row came with EGA, so older adapters get the fixed 25.
        d.screen_rows = 25;
    } else {
        d.screen_rows = static_cast<u8>(bios_data_byte(bios_last_row_byte) + 1);
    }
}

namespace {

// The two names of the VGA modes that every adapter has.
u16 mode_resolved(u16 mode) {
    if (mode == mode_standard) {
        return vga_mode_base;
    }
    if (mode == mode_extended) {
        return vga_mode_base + 1;
    }
    return mode;
}

}  // namespace

int video_mode_apply(u16 mode) {
    if (mode == mode_keep) {
        return 0;
    }
    mode = mode_resolved(mode);
    // The lookup needs the bare number; mode itself keeps the flag for the test after the mode
    // set.
    const u16 m = mode & static_cast<u16>(~mode_recalc_flag);

    const video_card_driver* found_card = nullptr;
    const video_mode_entry* found = nullptr;
    int index = 0;
    for (const video_card_driver& card : video_cards) {
        for (int i = 0; i < card.mode_count && found == nullptr; ++i) {
            const video_mode_entry& entry = card.mode_list[i];
            const bool visible = entry.width != 0 || entry.height != 0;
            // A request can name an entry by its position among the visible ones of all cards, by
            // mode number, or by size: 80x25 is 25 * 256 + 80 = 0x1950. The first match wins, so
            // card order settles a clash. The size is summed as an int, so 1024x768 gives 197632
            // and matches no 16-bit request.
            if ((visible && m == index) || m == entry.mode_number || m == (entry.height << 8) + entry.width) {
                found_card = &card;
                found = &entry;
            }
            if (visible) {
                ++index;
            }
        }
        if (found != nullptr) {
            break;
        }
    }

    int result;
    if (found != nullptr) {
        result = found_card->set_mode(found);
    } else {
        const video_card_driver* range_card = nullptr;
        for (const video_card_driver& card : video_cards) {
            // A number in no list still goes to the card whose range holds it: 0x150 reaches the
            // BIOS card even without a scan. A count of 0 leaves the VGA card out.
            if (card.extended_count != 0 && m >= card.extended_first && m - card.extended_first < card.extended_count) {
                range_card = &card;
                break;
            }
        }
        if (range_card == nullptr) {
            return -1;
        }
        const video_mode_entry unlisted = {m, 0, 0, 0};
        result = range_card->set_mode(&unlisted);
    }
    if (result != 0) {
        return result;
    }
    // This follows the mode set because it reads the rows and font height of the new mode.
    if ((mode & mode_recalc_flag) != 0) {
        display_end_recalculate();
    }
    return 0;
}

void video_setup() {
    boot_parameter_block& block = setup_block;
    // The probes are called through this table, so it is filled before video_cards_probe.
    video_cards_fill();
    u16 request = block.boot_protocol_header.video_mode_request;
    // Gives up whatever was on the heap before.
    heap_top = setup_end;

    if (!graphic_mode) {
        text_mode_state_store();
    }
    // The screen copy takes the heap first; the mode lists the probes build follow it.
    screen_save();
    video_cards_probe(0);

    bool ask = request == mode_ask;
    for (;;) {
        if (ask) {
            request = prompt_run();
        }
        if (video_mode_apply(request) == 0) {
            break;
        }
        print_formatted("Undefined video mode number: %x\n", mode_resolved(request));
        // A failed request is not repeated; the user is asked from here on.
        ask = true;
    }
    // Stores the request that succeeded, so a choice from the menu replaces mode_ask.
    block.boot_protocol_header.video_mode_request = request;

    vbe_edid_read();
    if (!graphic_mode) {
        // screen_restore works with the new geometry, which is recorded here first.
        text_mode_state_store();
    }
    if (do_restore && !graphic_mode && saved_screen.data_offset != 0) {
        screen_restore();
    }
}
