/*
 * Checks text output to a VGA screen and a serial port, and the warnings and fatal halt built on
 * it. The screen tests hand the code a vector as text memory, print, and read back the cells, the
 * cursor kept in the block and the logged port writes; the serial tests read what was sent.
 * Geometry and ports are globals, so some loops call SetUp again to start each case afresh. The
 * fake halt throws cpu_halted, which lets a test go on after a fatal error.
 */
#include <string>
#include <vector>

#include "extract/console.hpp"
#include "extract/messages.hpp"
#include "tests/extract/runtime_fixture.hpp"

namespace {

using fake::port_access;
using fake::port_op;

// An 80 x 25 colour text screen over a buffer that extends past the text
// window, so that a write outside the window shows.
class vga_console : public runtime_fixture {
protected:
    static constexpr u8 untouched = 0xEE;

    void SetUp() override {
        runtime_fixture::SetUp();
        memory.assign(text_window_bytes + 0x1000, untouched);
        for (std::size_t i = 1; i < 80 * 25 * 2; i += 2) memory[i] = 0x07;
        // Taken after assign, which may move the buffer when SetUp runs again inside a test's
        // loop.
        text_memory = reinterpret_cast<uptr>(memory.data());
        text_columns = 80;
        text_rows = 25;
        crtc_index_port = 0x3D4;
    }
    void put_cursor(u8 column, u8 row) {
        block.display_info.cursor_column = column;
        block.display_info.cursor_row = row;
    }
    char glyph(u32 column, u32 row) const { return static_cast<char>(memory[2 * (row * 80 + column)]); }
    u8 attribute(u32 column, u32 row) const { return memory[2 * (row * 80 + column) + 1]; }
    bool outside_window_untouched() const {
        for (std::size_t i = text_window_bytes; i < memory.size(); ++i)
            if (memory[i] != untouched) return false;
        return true;
    }

    std::vector<u8> memory;
};

TEST_F(vga_console, cursor_moves_wraps_and_scrolls) {
    struct Case {
        const char* name;
        u8 column, row;
        const char* text;
        u8 end_column, end_row;
        int scrolls;
    } cases[] = {
        {"plain", 5, 3, "hi", 7, 3, 0},
        {"ends at the last column", 78, 3, "ab", 0, 4, 0},
        {"ends at the last cell", 78, 24, "ab", 0, 24, 1},
        {"line feed on the last row", 0, 24, "ab\n", 0, 24, 1},
        {"two line feeds", 0, 23, "\n\n", 0, 24, 1},
        {"empty", 9, 9, "", 9, 9, 0},
    };
    // Filling column 79 wraps at once, so "ab" from column 78 ends at column 0 of the next row;
    // below row 24 there is no next row, and the screen scrolls instead.
    for (const Case& c : cases) {
        SetUp();
        memory[2 * (24 * 80 + 40)] = 'L';  // marks the last row, to see scrolling
        put_cursor(c.column, c.row);
        console_put_string(c.text);
        EXPECT_EQ(block.display_info.cursor_column, c.end_column) << c.name;
        EXPECT_EQ(block.display_info.cursor_row, c.end_row) << c.name;
        EXPECT_EQ(glyph(40, 24 - c.scrolls), 'L') << c.name;
        // The cursor position is a cell number split over CRTC registers 14 (high byte) and 15
        // (low byte): row 24, column 0 is 1920, written as 7 and 128.
        const u16 position = static_cast<u16>(c.end_row * 80 + c.end_column);
        const std::vector<port_access> cursor_writes = {
            {port_op::write_byte, 0x3D4, 14}, {port_op::write_byte, 0x3D5, static_cast<u16>(position >> 8)},
            {port_op::write_byte, 0x3D4, 15}, {port_op::write_byte, 0x3D5, static_cast<u16>(position & 0xFF)},
        };
        // The whole log is compared, so the cursor must be programmed once per string, and for an
        // empty string as well.
        EXPECT_EQ(fake::fake_ports.log, cursor_writes) << c.name;
    }
}

TEST_F(vga_console, scroll_moves_text_up_and_blanks_the_last_row) {
    put_cursor(0, 24);
    console_put_string("ab\n");
    EXPECT_EQ(glyph(0, 23), 'a');
    EXPECT_EQ(glyph(1, 23), 'b');
    for (u32 x = 0; x < 80; ++x) {
        EXPECT_EQ(glyph(x, 24), ' ');
        EXPECT_EQ(attribute(x, 24), 0x07);
    }
    EXPECT_EQ(fake::fake_ports.color_crtc.cursor(), 24 * 80);
}

TEST_F(vga_console, control_bytes_are_glyphs_except_line_feed) {
    put_cursor(0, 0);
    // Carriage return and tab each fill one cell like a letter, so five bytes end at column 5.
    console_put_string("a\rb\tc");
    EXPECT_EQ(std::string(1, glyph(1, 0)), "\r");
    EXPECT_EQ(glyph(3, 0), '\t');
    EXPECT_EQ(block.display_info.cursor_column, 5);
    EXPECT_EQ(attribute(0, 0), 0x07);
}

// A zero dimension turns the screen off. 200 x 82 cells take 32,800 bytes and 255 x 255 take
// 130,050; both must be refused as too large for the window, with no cursor write either.
TEST_F(vga_console, geometry_off_or_too_large_touches_nothing) {
    struct Case {
        u32 columns, rows;
    } cases[] = {{0, 25}, {80, 0}, {255, 255}, {200, 82}};
    for (const Case& c : cases) {
        SetUp();
        text_columns = c.columns;
        text_rows = c.rows;
        put_cursor(3, 4);
        const std::vector<u8> before = memory;
        console_put_string("text\n");
        text_screen_scroll();
        EXPECT_EQ(memory, before) << c.columns << " x " << c.rows;
        EXPECT_EQ(block.display_info.cursor_column, 3);
        EXPECT_EQ(block.display_info.cursor_row, 4);
        EXPECT_TRUE(fake::fake_ports.log.empty());
    }
}

// The block can hold any byte values for the cursor, so column and row are each cut to the last
// valid one before the glyph is written: 200 becomes 79 and 90 becomes 24.
TEST_F(vga_console, cursor_outside_the_screen_is_kept_inside) {
    struct Case {
        u8 column, row;
        u32 written_column, written_row;  // where the first glyph lands
    } cases[] = {{200, 3, 79, 3}, {10, 90, 10, 24}, {255, 255, 79, 24}};
    for (const Case& c : cases) {
        SetUp();
        put_cursor(c.column, c.row);
        console_put_string("Z");
        EXPECT_TRUE(outside_window_untouched());
        if (c.written_column == 79 && c.written_row == 24)
            EXPECT_EQ(glyph(79, 23), 'Z') << "scrolled up after the last cell";
        else
            EXPECT_EQ(glyph(c.written_column, c.written_row), 'Z');
        EXPECT_LT(block.display_info.cursor_column, 80);
        EXPECT_LT(block.display_info.cursor_row, 25);
    }
}

TEST_F(vga_console, monochrome_crtc_port) {
    crtc_index_port = 0x3B4;
    put_cursor(1, 1);
    console_put_string("x");
    // One glyph from column 1 of row 1 leaves the cursor at 80 + 2 = 82, and the colour CRTC must
    // see none of it.
    EXPECT_EQ(fake::fake_ports.mono_crtc.cursor(), 82);
    EXPECT_EQ(fake::fake_ports.color_crtc.cursor(), 0);
}

class serial_console : public serial_runtime_fixture {};

TEST_F(serial_console, numbers) {
    struct Case {
        u64 value;
        u32 base;
        int min_digits;
        std::string printed;
    } cases[] = {
        {0x1F, 16, 16, "000000000000001f"},
        {0, 10, 1, "0"},
        {0, 10, 0, "0"},
        {255, 2, 1, "11111111"},
        {~u64{0}, 2, 1, std::string(64, '1')},
        {~u64{0}, 10, 1, "18446744073709551615"},
        {35, 36, 1, "z"},
        {5, 10, 79, std::string(78, '0') + "5"},
        {5, 10, 80, ""},  // more digits than the buffer holds
        {5, 1, 1, ""},    // base 1 would never reach a quotient of 0
        {5, 0, 1, ""},
    };
    // A number that does not fit gives no output rather than cut digits: 79 digits are printed, 80
    // are not. Zero prints one digit even when none is asked for.
    for (const Case& c : cases) {
        serial->sent.clear();
        console_put_number(c.value, c.base, c.min_digits);
        EXPECT_EQ(serial->sent, c.printed) << c.value << " base " << c.base;
    }
    serial->sent.clear();
    // Hex is padded to 16 digits, decimal is not padded.
    console_put_hex(0xABC);
    console_put_decimal(1234);
    EXPECT_EQ(serial->sent, "0000000000000abc1234");
}

TEST_F(serial_console, warnings_and_fatal_halt) {
    struct Case {
        const char* message;
        bool fatal;
        std::string printed;
    } cases[] = {
        {"careful", false, "\r\n\r\ncareful\r\n\r\n"},
        {"", false, "\r\n\r\n\r\n\r\n"},
        {"Out of memory\n", true, "\r\n\r\nOut of memory\r\n\r\n\r\n -- System halted"},
        {"", true, "\r\n\r\n\r\n\r\n -- System halted"},
    };
    // Each line feed goes out as carriage return and line feed. Two come before the message and
    // two after it, so a message that ends in its own shows three.
    for (const Case& c : cases) {
        serial->sent.clear();
        fake::fake_cpu.log.clear();
        if (c.fatal)
            EXPECT_THROW(fatal_error(c.message), fake::cpu_halted);
        else
            report_warning(c.message);
        EXPECT_EQ(serial->sent, c.printed);
        EXPECT_EQ(fake::fake_cpu.count(fake::cpu_op::halt_forever), c.fatal ? 1 : 0);
        // Neither path may touch the interrupt flag.
        EXPECT_EQ(fake::fake_cpu.count(fake::cpu_op::cli) + fake::fake_cpu.count(fake::cpu_op::sti), 0);
    }
}

TEST_F(runtime_fixture, no_console_means_no_output_but_still_halts) {
    EXPECT_THROW(fatal_error("nobody hears this"), fake::cpu_halted);
    EXPECT_TRUE(fake::fake_ports.log.empty());
}

}  // namespace

namespace {

TEST(capture_console, shows_the_fatal_message) {
    std::string& printed = fake::capture_console();
    // With no screen size only the captured port gets the text. The port base is zeroed at the end
    // because this test has no fixture to put it back.
    text_rows = text_columns = 0;
    EXPECT_THROW(fatal_error("Failed to allocate space for phdrs"), fake::cpu_halted);
    EXPECT_EQ(printed, "\r\n\r\nFailed to allocate space for phdrs\r\n\r\n -- System halted");
    serial_port_base = 0;
}

}  // namespace
