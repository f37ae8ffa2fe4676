// The setup reads the command line in place through FS: the segment is the
// address's paragraph, so offsets up to 0xFFFF of it form the scan window.
// The word rules are the decompressor's own.
#include "realmode/cmdline.hpp"

#include "extract/cmdline_scan.hpp"
#include "realmode/bios.hpp"
#include "realmode/machine.hpp"

namespace {

struct far_window {
    u8 byte(u32 pos) const { return fs_read_byte(static_cast<u16>(pos)); }
};

far_window window_of(u32 address) {
    fs_load(static_cast<u16>(address >> 4));
    return {};
}

}  // namespace

int cmdline_get_value(u32 address, const char* name, char* buffer, int size) {
    if (address == 0) return -1;
    return cmdline_scan::value(window_of(address), address & 0xF, name, buffer, size);
}

int cmdline_has_flag(u32 address, const char* name) {
    if (address == 0) return -1;
    return cmdline_scan::flag(window_of(address), address & 0xF, name);
}

int boot_cmdline_get_value(const char* name, char* buffer, int size) {
    // Above 1 MiB the setup cannot reach the command line at all.
    const u32 address = setup_block.boot_protocol_header.command_line_low;
    if (address > real_mode_address_limit) return -1;
    return cmdline_get_value(address, name, buffer, size);
}
