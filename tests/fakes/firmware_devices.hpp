#pragma once
// Devices and services on top of fake::firmware: graphics output, console
// input with events and timers, PCI I/O, the memory-attribute protocol, DXE
// memory-space services, Apple's protocols and SMBIOS. Every added function
// works in both widths: a host function in the 64-bit tables, a token that
// the 32-bit call path hands back here in the 32-bit ones.
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "efi/firmware_call.hpp"
#include "tests/fakes/firmware.hpp"

namespace fake {

// The argument slots of one call, read in the firmware's width.
struct call_args {
    const u64 *slots;
    bool wide;
    unsigned next = 0;
    u64 uintn() { return wide ? slots[next++] : slots[next++] & 0xFFFF'FFFF; }
    u64 pointer() { return slots[next++]; }
    u64 value64()
    {
        if (wide)
            return slots[next++];
        const u64 low = slots[next++] & 0xFFFF'FFFF;
        return low | (slots[next++] & 0xFFFF'FFFF) << 32;
    }
};

struct gop_mode {
    u32 width;
    u32 height;
    u32 format;
    u32 masks[4];  // red, green, blue, reserved
    u32 per_line;
};

struct gop_device {
    u64 interface = 0;
    u64 mode_record = 0;
    u64 info = 0;
    std::vector<gop_mode> modes;
    u32 current = 0;
    u64 framebuffer = 0;
    // The sizes of mode information told by QueryMode and in the Mode
    // record, as a firmware gone wrong might tell shorter ones.
    u64 told_query_bytes = 0x24;
    u64 told_current_bytes = 0x24;
};

struct pci_device {
    u64 interface = 0;
    std::map<u32, u16> config;  // 16-bit words by offset
    u64 segment = 0, bus = 0, device = 0, function = 0;
    std::vector<u8> rom;
    std::vector<std::pair<u32, u16>> writes;
};

struct gcd_range {
    u64 base;
    u64 length;
    u64 attributes;
    u32 type;
};

struct attribute_call {
    std::string name;  // "Get", "Set", "Clear"
    u64 base;
    u64 length;
    u64 attributes;
};

class devices {
public:
    explicit devices(firmware &fw);
    ~devices();
    devices(const devices &) = delete;
    devices &operator=(const devices &) = delete;

    firmware &fw;
    using handler = std::function<EFI_STATUS(call_args &)>;

    // The value to put in a firmware table for a function that runs `body`;
    // calls are counted and can be failed under `name`.
    u64 function(const std::string &name, handler body);
    void fail(const std::string &name, unsigned nth, EFI_STATUS status);
    unsigned count(const std::string &name) const;
    std::vector<std::string> trace;  // names of the added functions, in call order

    void write_member(u64 base, efi_member member, u64 value);
    void write_out(u64 address, u64 value);  // pointer/UINTN out-parameter
    u64 pool_alloc(u64 bytes);

    // Handles and their protocols, for HandleProtocol and LocateHandleBuffer.
    u64 new_handle();
    void install(u64 handle, const EFI_GUID &guid, u64 interface);

    // Console input: WaitForEvent answers the key when one is pending.
    bool key_pending = false;
    EFI_INPUT_KEY key{};
    u64 timer_100ns = 0;
    unsigned events_alive = 0;
    u64 stalled_us = 0;
    void remove_console_input();

    gop_device &add_gop(u64 handle, std::vector<gop_mode> modes, u32 current, u64 framebuffer);
    // Writes the device's Mode record and current information again.
    void sync_gop(gop_device &gop);
    std::deque<gop_device> gops;

    pci_device &add_pci(u64 handle);
    // The firmware's copy of the option ROM: RomSize and RomImage as given.
    void set_rom(pci_device &pci, u64 size, u64 image);
    u64 copy_to_arena(const std::vector<u8> &bytes);
    std::deque<pci_device> pcis;
    std::vector<u64> disconnected;

    // The memory-attribute protocol; its calls land in attribute_calls.
    u64 add_memory_attribute();
    std::vector<attribute_call> attribute_calls;
    u64 range_attributes = 0;  // what GetMemoryAttributes answers

    // A DXE services table over these ranges; SetMemorySpaceAttributes
    // calls land in attribute_calls as "Gcd".
    u64 add_dxe_services(std::vector<gcd_range> ranges);
    std::vector<gcd_range> gcd;
    // Answers that GetMemorySpaceDescriptor gives in turn whatever address
    // it is asked about, as a firmware that does not hold to the address
    // might; once they are used up it answers from the ranges again.
    std::deque<gcd_range> gcd_answers;

    // Apple's properties protocol: get-all runs `get_all(buffer, size)`.
    u64 add_apple_properties(u64 version, std::function<EFI_STATUS(u64 buffer, u32 &size)> get_all);
    u64 add_apple_set_os(u64 version);
    std::vector<std::string> set_os_calls;  // "version:TEXT" / "vendor:TEXT"

    // SMBIOS: the first structure of each type, as raw bytes.
    u64 add_smbios(const std::vector<std::vector<u8>> &structures);

    EFI_STATUS serve32(u32 token, const u64 *slots);
    EFI_STATUS serve(unsigned index, const u64 *slots);

private:
    struct entry {
        std::string name;
        handler body;
    };
    std::vector<entry> functions_;
    std::map<std::string, std::map<unsigned, EFI_STATUS>> failures_;
    std::map<std::string, unsigned> counts_;
    std::vector<std::pair<u64, std::pair<std::string, u64>>> protocols_;
    u64 next_handle_ = 0x5000'0000;
    u64 next_event_ = 0x6000;
    u64 conin_ = 0;
    void set_boot_service(efi_member member, u64 value);
    u64 interface_for(u64 handle, const EFI_GUID &guid) const;
};

}  // namespace fake
