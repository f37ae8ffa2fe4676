// Outside input of the stub's library: the load options a firmware or boot
// manager passes, and the command line the stub then parses.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tests/efi/console_firmware.hpp"
#include "efi/load_options_cmdline.hpp"
#include "efi/options.hpp"

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size)
{
    console_firmware::install();
    load_option_warned = 0;
    optional_data_warned = 0;
    efi_log_level = 5;

    // An exact-size copy, so that any read past the options is caught.
    u8 *options = static_cast<u8 *>(std::malloc(size ? size : 1));
    std::memcpy(options, data, size);
    char *line = efi_build_cmdline_from_load_options(console_firmware::loaded_image(options, static_cast<u32>(size)));
    check(line != nullptr);
    usize length = std::strlen(line);
    check(length <= 2047);
    auto live = console_firmware::live_allocations();
    check(live.size() == 1 && live[0].size > length);

    check(efi_parse_cmdline_options(line) == EFI_SUCCESS);

    // The same bytes taken as a narrow command line from a boot loader.
    std::vector<char> narrow(data, data + size);
    narrow.push_back(0);
    check(efi_parse_cmdline_options(narrow.data()) == EFI_SUCCESS);

    check(console_firmware::live_allocations().size() == 1);
    check(console_firmware::faults().empty());
    std::free(options);
    console_firmware::remove();
    return 0;
}
