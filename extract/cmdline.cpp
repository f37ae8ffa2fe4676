/*
 * Looks up words of the kernel command line where it lies in memory. An address is split into its
 * 16-byte paragraph, which becomes the window, and the offset within it, where the scan starts.
 * The boot_ variants read the address from the active block, so active_boot_block must be set
 * before they run.
 */
#include "extract/cmdline.hpp"

#include "extract/cmdline_scan.hpp"
#include "image/boot_block.hpp"

namespace {

// The 64 KiB from the command line's paragraph on, read in place.
struct memory_window {
    const u8* paragraph;
    u8 byte(u32 pos) const { return paragraph[pos]; }
};

// Address 0x20013 gives a window at 0x20010 and first position 3.
memory_window window_of(u64 address) {
    return {reinterpret_cast<const u8*>(static_cast<uptr>(address & ~u64{0xF}))};
}

u32 first_position(u64 address) { return static_cast<u32>(address & 0xF); }

}  // namespace

int cmdline_get_value(u64 address, const char* name, char* buffer, int size) {
    if (address == 0) return -1;
    return cmdline_scan::value(window_of(address), first_position(address), name, buffer, size);
}

int cmdline_has_flag(u64 address, const char* name) {
    if (address == 0) return -1;
    return cmdline_scan::flag(window_of(address), first_position(address), name);
}

u64 boot_cmdline_address() {
    return command_line_address(*boot_block_at(active_boot_block));
}

int boot_cmdline_get_value(const char* name, char* buffer, int size) {
    return cmdline_get_value(boot_cmdline_address(), name, buffer, size);
}

int boot_cmdline_has_flag(const char* name) {
    return cmdline_has_flag(boot_cmdline_address(), name);
}
