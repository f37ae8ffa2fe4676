// The library against a firmware of either width: the load options, the pool
// and the console are reached through the member offsets of that width.
#include <gtest/gtest.h>

#include <string>

#include "efi/load_options_cmdline.hpp"
#include "efi/log.hpp"
#include "efi/options.hpp"
#include "tests/fakes/fake_firmware.hpp"

namespace {

struct Case {
    const char *name;
    bool wide;
};

const Case widths[] = {{"64-bit firmware", true}, {"32-bit firmware", false}};

TEST(EfiLibBothWidths, CommandLineOptionsAndConsole)
{
    for (const Case &c : widths) {
        fake::firmware fw(c.wide);
        efi_log_level = 5;
        fw.set_load_options(u"root=/dev/vda \u00e9 quiet");

        char *line = efi_build_cmdline_from_load_options(fw.loaded_image);
        ASSERT_NE(line, nullptr) << c.name;
        EXPECT_STREQ(line, "root=/dev/vda \xc3\xa9 quiet") << c.name;
        ASSERT_EQ(efi_parse_cmdline_options(line), EFI_SUCCESS) << c.name;
        EXPECT_EQ(efi_log_level, 4) << c.name;
        // The line stays for the kernel proper; the parser's copy is gone.
        EXPECT_EQ(fw.pool.size(), 1u) << c.name;

        efi_log(EFI_LOG_ERROR "ERROR: %s\n", "seen");
        efi_log(EFI_LOG_WARNING "WARNING: hidden\n");
        EXPECT_EQ(fw.console, "EFI stub: ERROR: seen\r\n") << c.name;
        efi_log_level = 5;
    }
}

} // namespace
