// Outside input of the stub's library: the load options a firmware or boot
// manager passes, and the command line the stub then parses.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "efi/load_options_cmdline.hpp"
#include "efi/options.hpp"
#include "tests/fakes/fake_firmware.hpp"

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size)
{
    fake::firmware fw(true);
    load_option_warned = 0;
    optional_data_warned = 0;
    efi_log_level = 5;

    // An exact-size copy, so that any read past the options is caught.
    u8 *options = static_cast<u8 *>(std::malloc(size ? size : 1));
    std::memcpy(options, data, size);
    fw.set_raw_load_options(reinterpret_cast<uptr>(options), static_cast<u32>(size));
    char *line = efi_build_cmdline_from_load_options(fw.loaded_image);
    check(line != nullptr);
    usize length = std::strlen(line);
    check(length <= 2047);
    check(fw.pool.size() == 1 && fw.pool.begin()->second > length);

    check(efi_parse_cmdline_options(line) == EFI_SUCCESS);

    // The same bytes taken as a narrow command line from a boot loader.
    std::vector<char> narrow(data, data + size);
    narrow.push_back(0);
    check(efi_parse_cmdline_options(narrow.data()) == EFI_SUCCESS);

    check(fw.pool.size() == 1);
    check(fw.faults.empty());
    std::free(options);
    return 0;
}
