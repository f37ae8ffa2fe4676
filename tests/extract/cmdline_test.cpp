#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "extract/cmdline.hpp"
#include "tests/extract/runtime_fixture.hpp"

namespace {

u64 address_of(const char* text) { return reinterpret_cast<uptr>(text); }

TEST(cmdline_get_value, words_and_values) {
    struct Case {
        const char* line;
        const char* name;
        int result;
        const char* value;
    } cases[] = {
        {"a=1 a=22 b", "a", 2, "22"},          // the last word wins
        {"aa=1 a=2", "a", 1, "2"},             // a longer name does not match
        {"a=2 aa=1", "a", 1, "2"},
        {"a= b", "a", 0, ""},
        {"a", "a", -1, ""},
        {"xa=1", "a", -1, ""},                 // only whole words start a match
        {"a\t=1", "a", -1, ""},
        {"b=1\ta=x\ny=2\x01" "a=tab\x7f", "a", 4, "tab\x7f"},  // control bytes separate, 0x7f does not
        {"a=\"x y\"", "a", 2, "\"x"},          // no quoting
        {"earlyprintk=serial,ttyS0 x", "earlyprintk", 12, "serial,ttyS0"},
        {"a=1\0a=2", "a", 1, "1"},             // the NUL ends the line
        {"A=1", "a", -1, ""},
        {"acpi_rsdp=0x1000 acpi=off", "acpi", 3, "off"},
    };
    for (const Case& c : cases) {
        char buffer[16];
        std::memset(buffer, '#', sizeof buffer);
        EXPECT_EQ(cmdline_get_value(address_of(c.line), c.name, buffer, sizeof buffer), c.result) << c.line;
        EXPECT_STREQ(buffer, c.value) << c.line;
    }
}

TEST(cmdline_get_value, small_buffers_cut_but_report_full_length) {
    char buffer[8];
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(cmdline_get_value(address_of("v=abcde"), "v", buffer, 3), 5);
    EXPECT_EQ(std::string(buffer, 4), std::string("ab\0#", 4));

    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(cmdline_get_value(address_of("v=abcde"), "v", buffer, 0), 5);
    EXPECT_EQ(buffer[0], '#');

    // A longer earlier value must not leave bytes behind a shorter later one.
    EXPECT_EQ(cmdline_get_value(address_of("v=abcdef v=xy"), "v", buffer, sizeof buffer), 2);
    EXPECT_STREQ(buffer, "xy");
}

TEST(cmdline_has_flag, positions) {
    struct Case {
        const char* line;
        const char* name;
        int result;
    } cases[] = {
        {"a=1 a=22 b", "b", 10},
        {"a=1 a=22 b", "a", 0},
        {"nokaslr", "nokaslr", 1},
        {"  quiet nokaslr quiet", "quiet", 3},  // the first occurrence wins
        {"nokaslrx nokaslr", "nokaslr", 10},
        {"xnokaslr", "nokaslr", 0},
        {"mem_encrypt=on\tmem_encrypt=off", "mem_encrypt=off", 16},
        {"no5lvl\n", "no5lvl", 1},
        {"", "a", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cmdline_has_flag(address_of(c.line), c.name), c.result) << c.line << " / " << c.name;
}

TEST(cmdline_lookups, no_command_line) {
    char buffer[4] = {'#', '#', '#', '#'};
    EXPECT_EQ(cmdline_get_value(0, "a", buffer, sizeof buffer), -1);
    EXPECT_EQ(buffer[0], '#');
    EXPECT_EQ(cmdline_has_flag(0, "a"), -1);
}

// A line with no NUL before its scan window ends, placed so that the window
// end is the first byte of a page the process may not read: a lookup that
// passes the window faults.
class guarded_window : public ::testing::Test {
protected:
    static constexpr std::size_t window = 0x10000;

    void SetUp() override {
        page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        mapping = static_cast<char*>(mmap(nullptr, window + page, PROT_READ | PROT_WRITE,
                                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        ASSERT_NE(mapping, MAP_FAILED);
        ASSERT_EQ(mprotect(mapping + window, page, PROT_NONE), 0);
    }
    void TearDown() override { munmap(mapping, window + page); }

    // Fills the window from offset on with words, the text at its very end.
    u64 line_ending_with(std::size_t offset, const std::string& tail) {
        std::memset(mapping, 'x', window);
        for (std::size_t i = offset + 7; i < window; i += 8) mapping[i] = ' ';
        std::memcpy(mapping + window - tail.size(), tail.data(), tail.size());
        return reinterpret_cast<uptr>(mapping + offset);
    }

    std::size_t page = 0;
    char* mapping = nullptr;
};

TEST_F(guarded_window, lookups_stop_at_the_window_end) {
    char buffer[32];
    // Offsets within the first paragraph all share the window end.
    for (std::size_t offset : {0, 1, 15}) {
        EXPECT_EQ(cmdline_has_flag(line_ending_with(offset, " nokaslr"), "nokaslr"), 0) << offset;
        EXPECT_EQ(cmdline_has_flag(line_ending_with(offset, " nokaslr"), "nokaslrr"), 0) << offset;
        EXPECT_EQ(cmdline_get_value(line_ending_with(offset, " acpi=off"), "acpi", buffer, sizeof buffer), 3)
            << offset;
        EXPECT_STREQ(buffer, "off");
        EXPECT_EQ(cmdline_get_value(line_ending_with(offset, " acpi"), "acpi", buffer, sizeof buffer), -1);
        EXPECT_EQ(cmdline_get_value(line_ending_with(offset, " x"), "x", buffer, sizeof buffer), -1);
    }
}

TEST_F(guarded_window, words_inside_the_window_are_found) {
    EXPECT_EQ(cmdline_has_flag(line_ending_with(0, " nokaslr "), "nokaslr"), 65529);
}

class boot_cmdline : public runtime_fixture {};

TEST_F(boot_cmdline, reads_the_block_in_use) {
    static char line[] = "no5lvl earlyprintk=vga";
    set_command_line(line);
    EXPECT_EQ(boot_cmdline_address(), reinterpret_cast<uptr>(line));
    char buffer[8];
    EXPECT_EQ(boot_cmdline_get_value("earlyprintk", buffer, sizeof buffer), 3);
    EXPECT_EQ(boot_cmdline_has_flag("no5lvl"), 1);

    block.command_line_high = 0x1;
    block.boot_protocol_header.command_line_low = 0x2000;
    EXPECT_EQ(boot_cmdline_address(), 0x1'0000'2000u);
    set_command_line(nullptr);
    EXPECT_EQ(boot_cmdline_has_flag("no5lvl"), -1);
}

}  // namespace
