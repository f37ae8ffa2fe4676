#pragma once
// More of the fake firmware: the variable store, device paths, handles with
// protocols, and protocol interfaces whose members are test-written
// functions. Every fake::firmware gets these when it is built (the link
// wraps its constructor and the host 32-bit call path), so tests that know
// nothing of them meet a firmware with no variables, no device paths and no
// extra protocols.
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/fakes/firmware.hpp"

namespace fake {

// The arguments of one call as the firmware of the current width sees them.
struct service_call {
    bool wide;
    const u64 *slots;
    unsigned next = 0;

    u64 uintn() { return wide ? slots[next++] : (slots[next++] & 0xFFFF'FFFF); }
    // Host pointers do not fit 32 bits, so pointer arguments stay whole.
    u64 pointer() { return slots[next++]; }
    // A 64-bit by-value argument: two slots, low half first, in 32 bits.
    u64 quad()
    {
        if (wide)
            return slots[next++];
        const u64 low = slots[next++] & 0xFFFF'FFFF;
        return low | (slots[next++] << 32);
    }
    // Writes a pointer/UINTN out-parameter with the width's 4 or 8 bytes.
    void out(u64 address, u64 value) const;
};

using service_body = std::function<EFI_STATUS(service_call &)>;

struct variable {
    std::vector<u8> data;
    u32 attributes = 7;
    // Added to the size a successful read reports, as a firmware gone wrong
    // might.
    u64 told_extra = 0;
};

struct services {
    // Variables by name and vendor GUID text.
    std::map<std::pair<std::u16string, std::string>, variable> variables;
    // The n-th (1-based) GetVariable / SetVariable of a name answers this.
    std::map<std::pair<std::u16string, unsigned>, EFI_STATUS> get_failures, set_failures;
    std::vector<std::u16string> variables_read;
    // Every SetVariable as {name, attributes, bytes}.
    struct variable_write {
        std::u16string name;
        u32 attributes;
        std::vector<u8> data;
    };
    std::vector<variable_write> variable_writes;

    // Device paths (without the end node) that lead to a handle for a
    // protocol, for LocateDevicePath.
    struct device_path {
        std::string protocol;
        std::vector<u8> bytes;
        u64 handle;
    };
    std::vector<device_path> device_paths;
    std::map<std::pair<u64, std::string>, u64> handle_protocols;

    // Names of the calls that reached the functions of this file, in order.
    std::vector<std::string> log;
    unsigned count(const std::string &name) const;

    // A function value for the current width that runs `body`.
    u64 make_function(const std::string &name, service_body body);
    // An interface in the arena; member i (at `start` bytes, then pointer
    // slots) runs members[i].
    u64 make_interface(std::vector<std::pair<std::string, service_body>> members, unsigned start = 0);
    void add_handle_protocol(u64 handle, const EFI_GUID &guid, u64 interface);
    void add_device_path(const EFI_GUID &protocol, const std::vector<u8> &bytes, u64 handle);
    void set_variable(const std::u16string &name, const EFI_GUID &vendor, std::vector<u8> data, u32 attributes = 7);
    bool has_variable(const std::u16string &name, const EFI_GUID &vendor) const;

    // Internal.
    std::vector<std::pair<std::string, service_body>> functions;
};

services &extra();

// Device path bytes: a file-path node of the text.
std::vector<u8> file_path_node(const std::u16string &path);
// A vendor media node.
std::vector<u8> vendor_media_node(const EFI_GUID &guid);
std::vector<u8> end_node();

u64 arena_copy(const void *bytes, u64 size);

}  // namespace fake
