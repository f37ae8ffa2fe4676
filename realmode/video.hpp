#pragma once
// The video mode selection and the three card drivers it drives: the driver
// records, the card table and the video state they share.
#include "image/types.hpp"

// The BIOS data area's screen columns (word) and last text row (byte).
constexpr u16 bios_columns_word = 0x44A;
constexpr u16 bios_last_row_byte = 0x484;

struct [[gnu::packed]] video_mode_entry {
    u16 mode_number;
    u16 width;   // columns of a text mode, pixels of a graphics mode
    u16 height;  // rows, or pixels
    u16 depth;   // 0 for a text mode, bits per pixel for a graphics mode
};
static_assert(sizeof(video_mode_entry) == 8);

struct video_card_driver {
    const char* card_name;
    int (*set_mode)(const video_mode_entry* entry);
    int (*probe)();
    const video_mode_entry* mode_list;
    int mode_count;
    int unsafe;  // probed only when the user asks for a scan
    u16 extended_first;
    u16 extended_count;
};

// Table order is the order of probing, of the menu and of the mode search.
enum video_card_index { video_card_vga, video_card_vesa, video_card_bios, video_card_count };
extern video_card_driver video_cards[video_card_count];
// Like every table of pointers in the image, written before its first use
// rather than initialised by the compiler.
void video_cards_fill();

// Mode numbers of the three cards' ranges.
constexpr u16 vga_mode_base = 0x0F00;
constexpr u16 vesa_mode_base = 0x200;
constexpr u16 bios_mode_base = 0x100;

struct saved_screen_state {
    int columns;
    int rows;
    int cursor_column;
    int cursor_row;
    int data_offset;  // 0: nothing saved
};

extern saved_screen_state saved_screen;
extern u16 video_segment;
extern int graphic_mode;
extern int do_restore;
extern int force_columns;
extern int force_rows;
extern int adapter_kind;  // 0 CGA/MDA/Hercules, 1 EGA, 2 VGA

enum adapter_kinds { adapter_cga = 0, adapter_ega = 1, adapter_vga = 2 };

// ---- Mode selection -------------------------------------------------------
[[nodiscard]] int video_mode_apply(u16 mode);
void text_mode_state_store();
void cursor_state_store();

// ---- Card drivers ---------------------------------------------------------
void video_cards_probe(int unsafe);
// Each kind of probe runs once per boot: [0] safe cards, [1] unsafe ones.
extern int video_cards_probed[2];
[[nodiscard]] int video_mode_known(u16 mode);

int vga_adapter_probe();
int vga_mode_apply(const video_mode_entry* entry);
int vbe_modes_probe();
int vbe_mode_apply(const video_mode_entry* entry);
int bios_modes_probe();
int bios_mode_apply(const video_mode_entry* entry);
[[nodiscard]] int bios_mode_try(u8 mode);
void vbe_edid_read();

u16 vga_crtc_port();
u8 vga_index_read(u16 port, u8 index);
void vga_index_write(u8 value, u16 port, u8 index);
void vga_font_8x8();
void vga_font_8x14();
void vga_480_lines();
void vga_display_end(u16 lines);

// The VBE version the controller reported; 0 until the VESA probe ran.
extern u16 vbe_version;

// ---- Shared helpers -------------------------------------------------------
// The BIOS data area, read through FS.
u8 bios_data_byte(u16 offset);
u16 bios_data_word(u16 offset);
// Appends an entry behind the list on the heap; callers check the room first.
void heap_mode_append(u16 mode_number, u16 width, u16 height, u16 depth);
// A list may grow while more than one entry's worth of heap is left.
bool heap_has_entry_room();
// Rounds the heap top up to even and returns it as the start of a mode list.
const video_mode_entry* heap_mode_list_start();
