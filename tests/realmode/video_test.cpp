// Video mode selection, the menu and the three card drivers over a scripted
// video BIOS.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "realmode/steps.hpp"
#include "realmode/video.hpp"
#include "tests/fakes/fake_bios_keyboard.hpp"
#include "tests/fakes/fake_bios_video.hpp"
#include "tests/fakes/fake_machine.hpp"

namespace {

// Drives `video_setup()` and the card drivers through a scripted video BIOS and keyboard, and
// checks the mode that gets set, the text printed, the screen copy and the fields left in
// `setup_block`. A test fills in the modes the BIOS offers, stores a mode request in the header,
// queues keys if a prompt is expected, and then runs the setup. The results are read from global
// state such as `video_cards`, `heap_limit` and `saved_screen`, so `SetUp()` has to run again
// before each table case.
constexpr u8 enter = 0x0D;
constexpr u8 backspace = 0x08;
// Printed once per menu, which lets the scan test count menus by searching for it.
constexpr const char* menu_prompt = "Enter a video mode or \"scan\" to scan for additional modes: ";
constexpr const char* prompt_text =
    "Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\n";

class Video : public ::testing::Test {
protected:
    std::unique_ptr<fake::video_bios> bios;
    fake::bios_keyboard keyboard;

    // The order matters: the reset comes first because the fake BIOS and keyboard attach to the
    // new state, and a test's own heap limit or request must be set afterwards or it is
    // overwritten here.
    void SetUp() override {
        fake::reset();
        bios = std::make_unique<fake::video_bios>();
        // Assigned in place rather than rebuilt, since the machine is given this member's address.
        keyboard = fake::bios_keyboard{};
        fake::state().services.push_back(&keyboard);
        video_cards_fill();
        heap_limit = 0xF000;
        setup_block.boot_protocol_header.video_mode_request = mode_standard;
    }
    void request(u16 mode) { setup_block.boot_protocol_header.video_mode_request = mode; }
    void type(const std::string& keys) {
        for (char c : keys) {
            // The first value is the number of seconds the key takes to arrive; 0 means it is
            // there at once.
            keyboard.keys.push_back({0, static_cast<u8>(c)});
        }
    }
    u16 stored_request() const { return setup_block.boot_protocol_header.video_mode_request; }
    const display_info& screen() const { return setup_block.display_info; }
    u16 cell(u32 linear) const { return fake::peek_word(linear); }
    void put_cell(u32 linear, u16 v) { fake::poke_word(linear, v); }
    static std::string output() { return fake::screen_lines(); }
    // The AL values of the mode sets (INT 10h AH=00h), in order.
    std::vector<u8> mode_sets() const {
        std::vector<u8> out;
        for (const auto& c : fake::bios_calls_of(0x10, 0x00)) {
            // AL holds the mode number, AH the function.
            out.push_back(low_byte(c.in.eax));
        }
        return out;
    }
    int calls_with_ax(u16 ax) const {
        int n = 0;
        for (const auto& c : fake::state().bios_calls) {
            // Compares the whole AX, so calls that differ just in BX are counted together.
            n += c.vector == 0x10 && low_word(c.in.eax) == ax;
        }
        return n;
    }
    // Byte written to a CRTC register by the last 16-bit write to it.
    int crtc_value(u8 index) const {
        // Stays -1 when the register was not written, which the mode tables use for "left alone".
        int value = -1;
        for (auto [i, v] : bios->index_writes(0x3D4)) {
            if (i == index) {
                value = v;
            }
        }
        return value;
    }
    void vbe_text_and_graphics_modes(int graphics_modes) {
        bios->vbe_version = 0x0200;
        for (int i = 0; i < graphics_modes; ++i) {
            const u16 n = static_cast<u16>(0x120 + i);
            // Widths go up by one per mode, 640, 641 and so on, so a menu line can be traced to
            // its mode number.
            bios->vbe_modes[n] = {0x9B, static_cast<u16>(640 + i), 480, 32};
            bios->vbe_list.push_back(n);
        }
    }
};

TEST_F(Video, AdapterProbeChoosesTheListByAdapter) {
    struct Case {
        int adapter;
        const char* name;
        int count;
        int kind;
        u8 display_kind;
        // The adapter query passes BL = 10h, so 0x0010 is BX handed back unchanged by a BIOS that
        // does not know the call.
        u16 ega_info_bx;
        u16 second_mode_rows;
    } cases[] = {
        {0, "CGA/MDA/HGC", 1, 0, 0x00, 0x0010, 0},
        {1, "EGA", 2, 1, 0x00, 0x0003, 43},
        {2, "VGA", 7, 2, 0x01, 0x0003, 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        bios->adapter = c.adapter;
        // The BIOS offers this mode on all three adapters; whether it is found depends on the scan
        // being made.
        bios->bios_modes[0x54] = {132, 43};
        // The first pass detects the adapter. The scan for BIOS modes in the second pass depends
        // on that result.
        video_cards_probe(0);
        video_cards_probe(1);
        const video_card_driver& vga = video_cards[video_card_vga];
        EXPECT_STREQ(vga.card_name, c.name);
        ASSERT_EQ(vga.mode_count, c.count);
        EXPECT_EQ(vga.mode_list[0].mode_number, 0x0F00);
        // The CGA list has a single entry, so there is no second mode to look at.
        if (c.count > 1) {
            EXPECT_EQ(vga.mode_list[1].height, c.second_mode_rows);
        }
        EXPECT_EQ(adapter_kind, c.kind);
        EXPECT_EQ(screen().display_kind, c.display_kind);
        EXPECT_EQ(screen().ega_info_bx, c.ega_info_bx);
        // Only EGA and VGA adapters are scanned for BIOS modes.
        EXPECT_EQ(video_cards[video_card_bios].mode_count, c.adapter == 0 ? 0 : 1);
    }
}

TEST_F(Video, StandardRequestSetsTheTextModeAndKeepsTheScreen) {
    struct Case {
        const char* name;
        u8 current_mode;
        u8 expected_set;
        u32 text_memory;
    } cases[] = {
        {"colour", 3, 3, 0xB8000},
        {"monochrome", 7, 7, 0xB0000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        bios->text_mode_set(c.current_mode, 80, 25, 16);
        // DH is the row and DL the column: 0x0A05 is row 10, column 5.
        bios->cursor_dx = 0x0A05;
        put_cell(c.text_memory, 0x1F41);
        // The last cell of the screen, (24 * 80 + 79) * 2 = 3998 bytes in, shows that the copy
        // covers the full 80 x 25.
        put_cell(c.text_memory + (24 * 80 + 79) * 2, 0x075A);
        video_setup();

        EXPECT_EQ(mode_sets(), std::vector<u8>{c.expected_set});
        // 0xFFFF is the value of the standard request, which is stored back unchanged.
        EXPECT_EQ(stored_request(), 0xFFFF);
        EXPECT_EQ(cell(c.text_memory), 0x1F41);
        EXPECT_EQ(cell(c.text_memory + (24 * 80 + 79) * 2), 0x075A);
        EXPECT_EQ(screen().video_mode, c.current_mode);
        EXPECT_EQ(screen().screen_columns, 80);
        EXPECT_EQ(screen().screen_rows, 25);
        EXPECT_EQ(screen().font_height, 16);
        EXPECT_EQ(screen().cursor_column, 5);
        EXPECT_EQ(screen().cursor_row, 10);
        EXPECT_EQ(bios->cursor_dx, 0x0A05u);
        EXPECT_EQ(output(), "");
    }
}

TEST_F(Video, RestoredScreenFitsTheNewGeometry) {
    // 132 columns before, 80 × 50 after: rows are cut, new rows blank, the
    // cursor pulled back onto the screen.
    bios->text_mode_set(3, 132, 25, 16);
    bios->cursor_dx = 0x1864;  // row 24, column 100
    for (u32 y = 0; y < 25; ++y) {
        put_cell(0xB8000 + y * 132 * 2, static_cast<u16>(0x0700 | ('a' + y)));
        // Column 79 is the last one that survives the cut from 132 to 80 columns.
        put_cell(0xB8000 + (y * 132 + 79) * 2, 0x0723);
    }
    request(0x0F01);
    video_setup();

    EXPECT_EQ(screen().screen_columns, 80);
    EXPECT_EQ(screen().screen_rows, 50);
    EXPECT_EQ(screen().font_height, 8);
    for (u32 y = 0; y < 25; ++y) {
        // Row y moves from offset y * 132 * 2 to y * 80 * 2, so a plain block copy would fail from
        // row 1 on.
        EXPECT_EQ(cell(0xB8000 + y * 80 * 2), 0x0700 | ('a' + y)) << y;
        EXPECT_EQ(cell(0xB8000 + (y * 80 + 79) * 2), 0x0723) << y;
    }
    for (u32 y = 25; y < 50; ++y) {
        EXPECT_EQ(cell(0xB8000 + y * 80 * 2), 0x0720) << y;
        EXPECT_EQ(cell(0xB8000 + (y * 80 + 79) * 2), 0x0720) << y;
    }
    // Row 24 still exists and stays; column 100 is pulled back to 79, which makes 0x18 and 0x4F.
    EXPECT_EQ(bios->cursor_dx, 0x184Fu);
    EXPECT_EQ(screen().cursor_column, 79);
    EXPECT_EQ(screen().cursor_row, 24);
}

// A VBE text mode may claim any geometry; the restore writes no row past
// the 32 KiB of text memory, whatever the BIOS says.
TEST_F(Video, RestoreStaysInTheTextMemory) {
    bios->vbe_version = 0x0200;
    // 255 x 255 cells need 130050 bytes, about four times the text memory.
    bios->vbe_modes = {{0x10C, {0x07, 255, 255, 0, 0}}};
    bios->vbe_list = {0x10C};
    // Past the text memory, beyond the fake's VBE mode list at C000:0100.
    std::fill(fake::state().memory.begin() + 0xC1000, fake::state().memory.begin() + 0xC8000, 0x5A);
    // VBE mode numbers are requested with 0x200 added: 0x10C becomes 0x30C.
    request(0x30C);
    video_setup();
    EXPECT_EQ(screen().screen_columns, 255);
    // A row takes 510 bytes, so 64 rows use 32640 of the 32768 bytes and a 65th would run over.
    EXPECT_EQ(cell(0xB8000 + (64 * 255 - 1) * 2), 0x0720) << "the last row that fits";
    EXPECT_EQ(cell(0xB8000 + 64 * 255 * 2), 0x0000) << "the first row that does not";
    EXPECT_TRUE(std::all_of(fake::state().memory.begin() + 0xC1000, fake::state().memory.begin() + 0xC8000,
                            [](u8 b) { return b == 0x5A; }));
}

TEST_F(Video, ScreenIsNotSavedWithoutRoomOnTheHeap) {
    put_cell(0xB8000, 0x1F41);
    // One byte less than the 4000 bytes of the cells plus 512. Room for the cells alone is not
    // enough for the screen to be saved.
    heap_limit = setup_end + 80 * 25 * 2 + 511;
    request(0x0F01);
    video_setup();
    EXPECT_EQ(saved_screen.data_offset, 0);
    // The mode set cleared the cell and no restore followed; a restore would have left a saved or
    // blank cell, not 0.
    EXPECT_EQ(cell(0xB8000), 0x0000);
}

TEST_F(Video, KeepSetsNothingAndRestoresNothing) {
    put_cell(0xB8000, 0x1F41);
    request(mode_keep);
    video_setup();
    EXPECT_TRUE(mode_sets().empty());
    EXPECT_EQ(do_restore, 0);
    // The screen is saved before the mode is chosen, so a copy exists even though it is not put
    // back.
    EXPECT_NE(saved_screen.data_offset, 0);
    EXPECT_TRUE(fake::bios_calls_of(0x10, 0x02).empty());
    EXPECT_EQ(stored_request(), 0x0F04);
}

TEST_F(Video, UnknownModeFallsBackToThePrompt) {
    struct Case {
        const char* name;
        int adapter;
        u16 request;
        const char* message;
    } cases[] = {
        {"extended on CGA", 0, mode_extended, "Undefined video mode number: f01\n"},
        {"beyond every range", 2, 0x0400, "Undefined video mode number: 400\n"},
        {"VBE mode the BIOS refuses", 2, 0x3FF, "Undefined video mode number: 3ff\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        bios->adapter = c.adapter;
        bios->vbe_version = 0x0200;
        request(c.request);
        // The space answers the prompt that follows the message. It means keep the current mode,
        // stored as 0x0F04.
        type(" ");
        video_setup();
        EXPECT_EQ(output(), std::string(c.message) + prompt_text);
        EXPECT_EQ(stored_request(), 0x0F04);
    }
}

TEST_F(Video, PromptWaitsThirtySecondChangesAndRestartsAfterOtherKeys) {
    struct Case {
        const char* name;
        std::vector<fake::key_event> keys;
        int waited;
        const char* output_after_prompt;
    } cases[] = {
        {"time-out", {{30, 'q'}}, 30, ""},
        {"space at once", {{0, ' '}}, 0, ""},
        {"key with character code 0", {{3, 0}}, 3, ""},
        {"other key beeps and waits afresh", {{20, 'x'}, {29, 'y'}, {30, 'q'}}, 79, "\a\a"},
        {"pending key is dropped", {{-1, enter}, {0, ' '}}, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        request(mode_ask);
        keyboard.keys.assign(c.keys.begin(), c.keys.end());
        keyboard.second_changes_waited = 0;
        video_setup();
        EXPECT_EQ(stored_request(), 0x0F04);
        EXPECT_EQ(keyboard.second_changes_waited, c.waited);
        EXPECT_EQ(output(), std::string(prompt_text) + c.output_after_prompt);
        EXPECT_TRUE(mode_sets().empty());
    }
}

TEST_F(Video, MenuListsTheVgaModesAndReadsTheChoice) {
    request(mode_ask);
    // The first Enter opens the menu, then "5" and Enter choose the entry with that label.
    type("\r5\r");
    video_setup();
    const std::string menu =
        "Mode: Resolution:  Type: \n"
        "0 F00   80x25      VGA   \n"
        "1 F01   80x50      VGA   \n"
        "2 F02   80x43      VGA   \n"
        "3 F03   80x28      VGA   \n"
        "4 F05   80x30      VGA   \n"
        "5 F06   80x34      VGA   \n"
        "6 F07   80x60      VGA   \n";
    EXPECT_EQ(output(), std::string(prompt_text) + menu + menu_prompt + "5\n");
    // The index is stored as typed, not the mode number 0xF06 it stands for.
    EXPECT_EQ(stored_request(), 5);
    EXPECT_EQ(screen().screen_rows, 34);

    struct Case {
        const char* name;
        std::vector<u8> keys;
        u16 stored;
        int rows;
        const char* echo;
    } cases[] = {
        {"by number", {'f', '0', '6', enter}, 0xF06, 34, "f06\n"},
        {"by rows and columns", {'2', '2', '5', '0', enter}, 0x2250, 34, "2250\n"},
        {"edited", {'F', '0', '7', backspace, '6', enter}, 0xF06, 34, "F07\b \b6\n"},
        {"fifth character and other keys ignored", {'0', '-', '0', '0', '0', '3', enter}, 0, 25, "0000\n"},
        {"backspace on empty input", {backspace, enter}, 0x0F04, 25, "\n"},
        {"upper-case label", {'1', enter}, 1, 50, "1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        request(mode_ask);
        keyboard.keys.clear();
        // Opens the menu; the keys of the case follow as its input.
        keyboard.keys.push_back({0, enter});
        for (u8 k : c.keys) {
            keyboard.keys.push_back({0, k});
        }
        video_setup();
        EXPECT_EQ(stored_request(), c.stored);
        EXPECT_EQ(screen().screen_rows, c.rows);
        EXPECT_EQ(output(), std::string(prompt_text) + menu + menu_prompt + c.echo);
    }

    // "zzzz" is 0x25553; only its low 16 bits are a mode.
    SetUp();
    request(mode_ask);
    // The mode is unknown, so the prompt comes back and the final space is there to answer it.
    type("\rzzzz\r ");
    video_setup();
    EXPECT_NE(output().find("zzzz\nUndefined video mode number: 5553\n"), std::string::npos);
    EXPECT_EQ(stored_request(), 0x0F04);
}

TEST_F(Video, LongMenuUsesThreeColumnsAndBlankLabelsPastZ) {
    // 7 VGA modes and 30 VESA modes: the 37th entry has no label but index 36.
    vbe_text_and_graphics_modes(30);
    request(mode_ask);
    // More than one character is read as a hexadecimal number, so "24" is index 0x24 = 36, the
    // entry without a label.
    type("\r24\r");
    video_setup();

    const std::string header = "Mode: Resolution:  Type: Mode: Resolution:  Type: Mode: Resolution:  Type: \n";
    EXPECT_EQ(output().find(header), std::string(prompt_text).size());
    // Entries fill the lines from left to right, three to a line.
    EXPECT_NE(output().find("0 F00   80x25      VGA   1 F01   80x50      VGA   2 F02   80x43      VGA   \n"),
              std::string::npos);
    // Label z is index 35: 7 VGA modes, then VESA entry 28, so 0x120 + 28 + 0x200 = 0x33C with
    // width 640 + 28 = 668. The 37th entry stands alone on the last line.
    EXPECT_NE(output().find("z 33C  668x480x32  VESA  \n  33D  669x480x32  VESA  \nEnter"), std::string::npos);
    // Bit 14 of the VBE mode number asks for the linear framebuffer: 0x13D becomes 0x413D.
    EXPECT_EQ(bios->vbe_set, 0x413D);
    EXPECT_EQ(stored_request(), 0x24);
}

TEST_F(Video, ScanProbesBiosModesOnce) {
    bios->bios_modes = {
        {0x54, {132, 43}},                 // offered
        {0x55, {132, 25}},                 // offered
        {0x6A, {100, 37, true}},           // leaves a graphics mode
        {0x60, {80, 30, false, 0x12}},     // cursor not at home
    };
    bios->text_mode_set(3, 80, 25, 16);
    request(mode_ask);
    // Opens the menu, scans, asks for a second scan in capitals and then picks 0x154 by number.
    type("\rscan\rSCAN\r154\r");
    video_setup();

    // 0x14 to 0x7F tried once; refused modes leave mode 3 and are set back only
    // when the BIOS moved away from it.
    std::vector<u8> sets = mode_sets();
    // 0x14 to 0x7F inclusive are 0x6C modes, each tried at least once.
    ASSERT_GE(sets.size(), 0x6Cu);
    EXPECT_EQ(sets.front(), 0x14);
    // Two scans were asked for, so a count of 1 shows that the second one did not probe again.
    EXPECT_EQ(std::count(sets.begin(), sets.end(), 0x14), 1);
    EXPECT_EQ(std::count(sets.begin(), sets.end(), 0x7F), 1);
    EXPECT_EQ(video_cards[video_card_bios].mode_count, 2);
    const video_mode_entry* list = video_cards[video_card_bios].mode_list;
    // BIOS modes are listed with 0x100 added, which turns 0x54 into 0x154.
    EXPECT_EQ(list[0].mode_number, 0x154);
    EXPECT_EQ(list[0].width, 132);
    EXPECT_EQ(list[0].height, 43);
    EXPECT_EQ(list[1].mode_number, 0x155);
    EXPECT_EQ(list[1].height, 25);
    // The probe ends in the mode it started from; then the choice is set.
    EXPECT_EQ(sets[sets.size() - 2], 0x03);
    EXPECT_EQ(sets.back(), 0x54);
    EXPECT_EQ(screen().screen_columns, 132);
    EXPECT_EQ(screen().screen_rows, 43);
    EXPECT_EQ(stored_request(), 0x154);

    // Label 7 because the seven VGA modes, 0 to 6, come before it.
    const std::string bios_line = "7 154  132x43      BIOS  \n";
    usize menus = 0;
    usize bios_lines = 0;
    for (usize at = 0; (at = output().find(menu_prompt, at)) != std::string::npos; ++at) {
        ++menus;
    }
    for (usize at = 0; (at = output().find(bios_line, at)) != std::string::npos; ++at) {
        ++bios_lines;
    }
    EXPECT_EQ(menus, 3u);
    // One less than the menus: the first menu was printed before the scan.
    EXPECT_EQ(bios_lines, 2u);
}

TEST_F(Video, BiosModeThatDoesNotTakeEffectRestoresTheStartingMode) {
    bios->bios_modes = {{0x54, {132, 43}}};
    bios->adapter = 2;
    video_cards_probe(0);
    // `bios_mode_try()` falls back to the mode recorded here, so it must be set before the first
    // try.
    setup_block.display_info.video_mode = 3;
    EXPECT_EQ(bios_mode_try(0x54), 0);
    EXPECT_EQ(bios_mode_try(0x56), -1);
    // 0x56 is refused while the BIOS is still in 0x54, which is not the starting mode, so mode 3
    // is set again.
    EXPECT_EQ(mode_sets(), (std::vector<u8>{0x54, 0x56, 0x03}));
    EXPECT_EQ(bios_mode_try(0x57), -1);
    // This time the refusal leaves the BIOS in mode 3 already, so no further mode set follows.
    EXPECT_EQ(mode_sets(), (std::vector<u8>{0x54, 0x56, 0x03, 0x57}));
}

TEST_F(Video, VgaModesProgramFontsAndCrtc) {
    struct Case {
        u16 request;
        int font_call;  // AX of the font load, or 0
        // Low byte of the last visible scan line: 480 lines end at 479 = 0x1DF, and 34 rows of 14
        // lines are 476 lines, ending at 475 = 0x1DB.
        int display_end;
        int misc_output;
        // Scan lines divided by font height, rounded down: 350 / 8 gives 43, 400 / 14 gives 28 and
        // 480 / 8 gives 60.
        int rows;
    } cases[] = {
        {0x0F00, 0, -1, -1, 25},
        {0x0F02, 0x1112, -1, -1, 43},
        {0x0F03, 0x1111, -1, -1, 28},
        {0x0F05, 0, 0xDF, 0xE7, 30},
        {0x0F06, 0x1111, 0xDB, 0xE7, 34},
        {0x0F07, 0x1112, 0xDF, 0xE7, 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        SetUp();
        // 0xE7 differs from this value in bit 7 alone, so the check shows that the other bits are
        // read and kept.
        bios->misc_output = 0x67;
        request(c.request);
        video_setup();
        EXPECT_EQ(calls_with_ax(0x1112) + calls_with_ax(0x1111), c.font_call != 0 ? 1 : 0);
        if (c.font_call != 0) {
            EXPECT_EQ(calls_with_ax(static_cast<u16>(c.font_call)), 1);
        }
        EXPECT_EQ(crtc_value(0x12), c.display_end);
        int misc = -1;
        // The register may be written more than once; the last value is the one that holds.
        for (auto [port, value] : bios->port_writes) {
            if (port == 0x3C2) {
                misc = value;
            }
        }
        EXPECT_EQ(misc, c.misc_output);
        EXPECT_EQ(screen().screen_rows, c.rows);
    }
    // 350 scan lines are selected before the mode set that 0x0F02 repeats.
    SetUp();
    request(0x0F02);
    video_setup();
    // A scan line choice takes effect with the next mode set, so a single set would leave the line
    // count as it was.
    EXPECT_EQ(mode_sets(), (std::vector<u8>{3, 3}));
    EXPECT_EQ(calls_with_ax(0x1201), 2);
}

TEST_F(Video, RecalcFlagProgramsTheDisplayEndFromRowsAndFont) {
    // Bit 7 of this register write-protects registers 0 to 7. It has to be cleared, 0x8E to 0x0E,
    // before the overflow register 0x07 can change.
    bios->index_registers[0x3D4][0x11] = 0x8E;
    bios->index_registers[0x3D4][0x07] = 0x5D;  // bit 6 set, bit 1 clear
    request(0x8F01);
    video_setup();
    // 50 rows of 8 lines: 399 = 0x18F.
    EXPECT_EQ(crtc_value(0x11), 0x0E);
    EXPECT_EQ(crtc_value(0x12), 0x8F);
    // Register 0x07 holds bit 8 of the display end in its bit 1 and bit 9 in its bit 6. For 0x18F
    // these are 1 and 0, so 0x5D becomes 0x1F.
    EXPECT_EQ(crtc_value(0x07), 0x1F);
    EXPECT_EQ(stored_request(), 0x8F01);
}

TEST_F(Video, VesaGraphicsModeFillsTheFramebufferFields) {
    struct Case {
        const char* name;
        u8 bits_per_pixel;
        u32 capabilities;
        bool dac_switch;
        // Width and shift pairs for red, green, blue and padding, in the order of `got` below.
        u8 layout[8];
    } cases[] = {
        {"direct colour", 32, 1, true, {8, 16, 8, 8, 8, 0, 8, 24}},
        {"palette, DAC switched to 8 bits", 8, 1, true, {8, 0, 8, 0, 8, 0, 8, 0}},
        {"palette, switch fails", 8, 1, false, {6, 0, 6, 0, 6, 0, 6, 0}},
        {"palette, no switchable DAC", 8, 0, true, {6, 0, 6, 0, 6, 0, 6, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        bios->vbe_version = 0x0300;
        bios->capabilities = c.capabilities;
        // Whether the BIOS carries out the switch to 8 bits. Without it, or without capability bit
        // 0, palette modes report 6 bits per colour.
        bios->dac_switch = c.dac_switch;
        bios->protected_interface = true;
        bios->vbe_modes[0x118] = {0x9B, 1024, 768, c.bits_per_pixel, 4};
        bios->vbe_list = {0x118};
        put_cell(0xB8000, 0x1F41);
        request(0x318);
        video_setup();

        EXPECT_EQ(bios->vbe_set, 0x4118);
        EXPECT_EQ(graphic_mode, 1);
        const display_info& d = screen();
        EXPECT_EQ(d.display_kind, 0x23);
        EXPECT_EQ(d.vbe_mode_attributes, 0x9B);
        EXPECT_EQ(d.fb_width, 1024);
        EXPECT_EQ(d.fb_height, 768);
        EXPECT_EQ(d.fb_bits_per_pixel, c.bits_per_pixel);
        // Bytes per line: 4096 at 32 bits and 1024 at 8 bits.
        EXPECT_EQ(d.fb_stride, 1024 * c.bits_per_pixel / 8);
        EXPECT_EQ(d.fb_base_low, 0xE000'0000u);
        EXPECT_EQ(d.fb_size, 0x100u);
        EXPECT_EQ(d.image_pages, 3);
        EXPECT_EQ(d.vbe_pm_segment, 0xC000);
        EXPECT_EQ(d.vbe_pm_offset, 0x1234);
        const u8 got[8] = {d.red_width, d.red_shift, d.green_width, d.green_shift,
                           d.blue_width, d.blue_shift, d.pad_width, d.pad_shift};
        EXPECT_EQ(std::vector<u8>(got, got + 8), std::vector<u8>(c.layout, c.layout + 8));
        // The text fields stay as they were, and the text is not put back.
        EXPECT_EQ(d.screen_columns, 80);
        EXPECT_EQ(d.screen_rows, 25);
        EXPECT_TRUE(fake::bios_calls_of(0x10, 0x02).empty());
        EXPECT_EQ(stored_request(), 0x318);
    }
}

TEST_F(Video, VesaProbeOffersTextAndLinearModesUpToTheRangeEnd) {
    bios->vbe_version = 0x0102;
    bios->vbe_modes = {
        {0x101, {0x9B, 640, 480, 8, 4}},      // packed pixel, linear: offered
        {0x10C, {0x07, 132, 60, 0, 0}},       // text: offered with depth 0
        {0x111, {0x1B, 640, 480, 16}},        // no linear framebuffer
        {0x112, {0x9B, 640, 480, 4, 3, 4}},   // planar
        {0x113, {0x9B, 640, 480, 15, 5}},     // unknown memory model
        {0x1F0, {0x9B, 800, 600, 32}},        // not listed, chosen by number
        {0x200, {0x9B, 1920, 1080, 32}},      // beyond the VESA range
    };
    // 0x114 is listed without a description, so the BIOS refuses it and it must not be offered.
    bios->vbe_list = {0x101, 0x10C, 0x111, 0x112, 0x113, 0x114, 0x200};
    request(0x3F0);
    video_setup();

    const video_card_driver& vesa = video_cards[video_card_vesa];
    ASSERT_EQ(vesa.mode_count, 2);
    EXPECT_EQ(vesa.mode_list[0].mode_number, 0x301);
    EXPECT_EQ(vesa.mode_list[0].depth, 8);
    EXPECT_EQ(vesa.mode_list[1].mode_number, 0x30C);
    EXPECT_EQ(vesa.mode_list[1].width, 132);
    EXPECT_EQ(vesa.mode_list[1].height, 60);
    EXPECT_EQ(vesa.mode_list[1].depth, 0);
    // A mode missing from the list can still be set by number, as long as the BIOS describes it.
    EXPECT_EQ(bios->vbe_set, 0x41F0);
    EXPECT_EQ(video_mode_known(0x301), 1);
    // 0x111 is in the BIOS list, but without a linear framebuffer it does not become a known mode.
    EXPECT_EQ(video_mode_known(0x311), 0);
}

TEST_F(Video, VesaTextModeKeepsTheScreen) {
    bios->vbe_version = 0x0200;
    bios->vbe_modes = {{0x10C, {0x07, 132, 60, 0, 0}}};
    bios->vbe_list = {0x10C};
    request(0x30C);
    video_setup();
    // A text mode has no framebuffer to ask for, so bit 14 stays clear, unlike in the graphics
    // modes.
    EXPECT_EQ(bios->vbe_set, 0x010C);
    EXPECT_EQ(graphic_mode, 0);
    EXPECT_EQ(do_restore, 1);
    EXPECT_EQ(screen().screen_columns, 132);
    EXPECT_EQ(screen().screen_rows, 60);
    EXPECT_EQ(fake::bios_calls_of(0x10, 0x02).size(), 1u);
}

TEST_F(Video, VesaListStopsWhenTheHeapIsFull) {
    // Too little heap for the screen copy: the list has all of it.
    struct Case {
        u32 room;
        int entries;
    } cases[] = {{0, 0}, {31, 3}, {32, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.room);
        SetUp();
        // Ten modes are on offer, so it is the heap and not the BIOS list that ends each case.
        vbe_text_and_graphics_modes(10);
        heap_limit = setup_end + c.room;
        request(mode_keep);
        video_setup();
        EXPECT_EQ(saved_screen.data_offset, 0);
        EXPECT_EQ(video_cards[video_card_vesa].mode_count, c.entries);
    }
}

// A list without its end marker ends at the end of its segment, and after
// 0x400 numbers at the latest.
TEST_F(Video, VesaListWithoutEndMarkerStops) {
    struct Case {
        u16 offset;
        int mode_info_calls;
    } cases[] = {{0x0100, 0x400}, {0xFFF8, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        SetUp();
        vbe_text_and_graphics_modes(1);
        bios->mode_list_offset = c.offset;
        bios->list_end_marker = false;
        request(mode_keep);
        video_setup();
        EXPECT_EQ(bios->mode_info_calls, c.mode_info_calls);
        // The numbers read past the one real mode have no description, so they cost a call but add
        // no entry.
        EXPECT_EQ(video_cards[video_card_vesa].mode_count, 1);
    }
}

TEST_F(Video, EdidIsReadOnlyFromVbeTwo) {
    struct Case {
        u16 version;
        bool ddc;
        int vesa_modes;
        int edid_reads;
        u8 byte_5;
    } cases[] = {
        {0x0101, true, 0, 0, 0x13},
        {0x0102, true, 1, 0, 0x13},
        {0x0200, true, 1, 1, 0x05},
        {0x0200, false, 1, 0, 0x13},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        SetUp();
        vbe_text_and_graphics_modes(1);
        // Must come after the helper above, which sets the version to 0x0200.
        bios->vbe_version = c.version;
        bios->ddc = c.ddc;
        request(mode_keep);
        video_setup();
        EXPECT_EQ(video_cards[video_card_vesa].mode_count, c.vesa_modes);
        int reads = 0;
        for (const auto& call : fake::bios_calls_of(0x10, 0x4F)) {
            // BL = 1 is the EDID read itself; other uses of 0x4F15 do not count.
            reads += low_word(call.in.eax) == 0x4F15 && low_byte(call.in.ebx) == 1;
        }
        EXPECT_EQ(reads, c.edid_reads);
        // The fake's EDID has 5 in byte 5 and 127 in byte 127. Where no read succeeds, both bytes
        // hold the filler 0x13.
        EXPECT_EQ(setup_block.monitor_edid[5], c.byte_5);
        EXPECT_EQ(setup_block.monitor_edid[127], c.edid_reads != 0 ? 127 : 0x13);
    }
}

}  // namespace
