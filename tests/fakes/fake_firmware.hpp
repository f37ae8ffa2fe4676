#pragma once
// A UEFI firmware for host tests, in either width.
//
// Its tables, pool and pages live in one arena below 4 GiB so that the
// 32-bit forms can address them. In the 32-bit form the services are reached
// through the host's efi_call_firmware32 (the image's mixed-mode thunk): host
// pointers do not fit 32 bits, so it keeps each argument whole, but it decodes 64-bit
// by-value quantities from two slots and writes only 4 bytes through
// pointer/UINTN out-parameters, the way a 32-bit firmware does. Pool memory
// is poisoned, so a stub that forgets to clear an upper half reads garbage;
// under AddressSanitizer the bytes around and after each pool allocation
// cannot be read at all.
//
// A call that real firmware would refuse fails the running test and is
// kept in `faults`, which a fuzz target (that has no test) checks instead.
#include <csetjmp>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "efi/efi_types.hpp"
#include "efi/firmware_call.hpp"
#include "tests/fakes/backed_memory.hpp"

namespace fake {

enum class service : unsigned {
    AllocatePages,
    FreePages,
    GetMemoryMap,
    AllocatePool,
    FreePool,
    HandleProtocol,
    InstallConfigurationTable,
    Exit,
    ExitBootServices,
    LocateProtocol,
    LocateHandleBuffer,
    OutputString,
    AcceptMemory,
    count,
};

struct call_record {
    service which;
    std::vector<u64> slots;
};

struct firmware {
    // Builds a fresh firmware of the given width and makes it the stub's.
    explicit firmware(bool wide);
    ~firmware();
    firmware(const firmware &) = delete;
    firmware &operator=(const firmware &) = delete;

    bool wide;
    u64 system_table = 0;
    u64 image_handle = 0x1234'0000;

    // Memory map, 48-byte stride; the key changes with every change.
    std::vector<EFI_MEMORY_DESCRIPTOR> map;
    u64 map_key = 1;
    static constexpr u64 descriptor_stride = 48;
    // What GetMemoryMap tells beyond the truth, as a firmware gone wrong
    // might: the descriptor size, bytes added to the size it reports after
    // filling the buffer, and (when not 0) the size its sizing call asks for.
    u64 told_descriptor_size = descriptor_stride;
    u64 told_extra_bytes = 0;
    unsigned told_extra_from_get = 1;  // the first GetMemoryMap call (1-based) that adds them
    u64 told_needed_bytes = 0;
    void add_range(EFI_MEMORY_TYPE type, u64 start, u64 pages, u64 attribute = 0);
    // Conventional memory that is host memory at its own addresses, for a
    // stub that writes what it is given there (the kernel proper's place);
    // it goes with the firmware.
    void add_backed_range(u64 start, u64 pages);
    void changed() { ++map_key; }

    // The n-th call (1-based) of a service answers `status` instead of working.
    void fail(service which, unsigned nth, EFI_STATUS status);
    // The map gains a descriptor after these GetMemoryMap calls (1-based), as
    // when a timer event allocates behind the stub's back.
    std::set<unsigned> change_map_after_get;

    // Pool allocations alive, with their sizes and the memory type asked for.
    std::map<u64, u64> pool;
    std::map<u64, u32> pool_types;
    // The n-th AllocatePool from now answers `status`.
    void fail_next_allocation(EFI_STATUS status);
    // Page allocations alive: address -> pages.
    std::map<u64, u64> pages;
    std::vector<std::pair<EFI_GUID, u64>> config_tables;
    std::map<std::string, u64> protocols;  // by GUID text
    void set_protocol(const EFI_GUID &guid, u64 interface);
    // A protocol interface whose first member function is the given service.
    u64 make_interface(service first_function);
    u64 loaded_image = 0;
    void set_load_options(const std::u16string &options);
    // Load options exactly as the caller keeps them, of any size and
    // content (a null address with a size included).
    void set_raw_load_options(u64 address, u32 bytes);
    void set_vendor(const std::u16string &vendor, u32 revision);

    // Every AllocatePages request as the firmware saw it.
    struct page_request {
        u32 type;
        u32 memory_type;
        u64 count;
        u64 address;
    };
    std::vector<page_request> page_requests;

    // What OutputString printed: as text, every unit beyond ASCII as '?',
    // and each call's string as given.
    std::string console;
    std::vector<std::u16string> output_strings;
    std::vector<std::string> faults;
    std::vector<call_record> calls;
    bool exited_boot_services = false;
    unsigned calls_after_exit = 0;
    unsigned count(service which) const;

    // Exit ends the stub: it longjmps here with the status.
    std::jmp_buf *exit_target = nullptr;
    EFI_STATUS exit_status = 0;
    EFI_STATUS accept_memory_status = EFI_SUCCESS;

    // Arena helpers.
    u64 arena_alloc(u64 bytes, u64 alignment = 8);
    u64 arena_base() const;
    u64 arena_bytes() const;

    // Internal: one service call with its argument slots, and a call that
    // real firmware would refuse.
    EFI_STATUS dispatch(service which, const u64 *slots);
    void refuse(const std::string &what);

private:
    std::map<service, std::map<unsigned, EFI_STATUS>> failures_;
    std::map<service, unsigned> counts_;
    u64 arena_next_ = 0;
    u64 conout_ = 0;
    u64 boot_services_ = 0;
    u64 runtime_services_ = 0;
    u64 vendor_ = 0;
    u64 config_array_ = 0;
    u64 pool_region_ = 0;
    u64 pool_next_ = 0;
    u64 pages_region_ = 0;
    unsigned gets_ = 0;
    std::vector<std::unique_ptr<backed_memory>> backed_;

    void write_member(u64 base, u16 offset64, u16 offset32, u64 value);
    void write_out(u64 address, u64 value);  // pointer/UINTN out-parameter
    void publish_config_tables();
    EFI_STATUS serve(service which, const u64 *slots);
    EFI_STATUS allocate_pages(u32 type, u32 memory_type, u64 count, u64 address_out);
    EFI_STATUS free_pages(u64 address, u64 count);
    EFI_STATUS get_memory_map(u64 size_out, u64 buffer, u64 key_out, u64 dsize_out, u64 version_out);
    bool carve(u64 start, u64 count, u32 memory_type);
};

firmware &current();

std::string guid_text(const EFI_GUID &guid);

// ---- Variables, device paths and test-written protocols -------------------
// Every firmware has these, so tests that know nothing of them meet a
// firmware with no variables, no device paths and no extra protocols.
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

// 32-bit function tokens at or above this value name the functions that
// services::make_function made.
constexpr u32 service_token_base = 0x1'0000;
// Internal: the services of a new firmware, and one 32-bit call of theirs.
void install_services(firmware &fw);
EFI_STATUS call_service(u32 token, const u64 *slots);

// ---- Devices: graphics output, console input with events and timers, PCI
// I/O, the memory-attribute protocol, DXE memory-space services, Apple's
// protocols and SMBIOS. Their functions are made like the test-written ones
// above, so they work in both widths.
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
    using handler = service_body;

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

private:
    std::map<std::string, std::map<unsigned, EFI_STATUS>> failures_;
    std::map<std::string, unsigned> counts_;
    std::vector<std::pair<u64, std::pair<std::string, u64>>> protocols_;
    u64 next_handle_ = 0x5000'0000;
    u64 next_event_ = 0x6000;
    u64 conin_ = 0;
    void set_boot_service(efi_member member, u64 value);
    u64 interface_for(u64 handle, const EFI_GUID &guid) const;
};

// A measurement protocol (TCG2, or the confidential-computing one) that
// records what it is asked to measure.
struct measurement {
    struct extend {
        u64 flags;
        u64 data;
        u64 length;
        std::vector<u8> record;
    };
    std::vector<extend> extends;
    EFI_STATUS hash_status = EFI_SUCCESS;
    EFI_STATUS map_status = EFI_SUCCESS;
    u32 mapped_register = 0;
    // GetEventLog answers by format: {status, location, last entry}.
    struct log_answer {
        EFI_STATUS status;
        u64 location;
        u64 last;
    };
    std::map<u32, log_answer> logs;
    std::vector<u32> formats_asked;
    u64 interface = 0;

    // Makes the protocol under `guid` the firmware's; the confidential
    // one also maps PCR 9 to `mapped_register`.
    void install(const EFI_GUID &guid, bool confidential);
};

}  // namespace fake
