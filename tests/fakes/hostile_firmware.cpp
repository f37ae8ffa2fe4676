/*
 * Plays an EFI firmware whose answers come from input bytes, and aborts when the boot stub breaks
 * the rules of a call. The constructor lays out the tables in an arena below 4 GiB; their function
 * values are trampolines in the 64-bit form and tokens in the 32-bit one, and both lead through
 * dispatch to answer. What calls share sits in world and regions_, and memory not handed out is
 * poisoned. Input is drawn in call order, so moving one draw changes what later bytes mean.
 * check_exit and check_handover then examine what the stub leaves behind.
 */
#include "tests/fakes/hostile_firmware.hpp"

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "efi/firmware_call.hpp"
#include "efi/firmware_protocols.hpp"
#include "efi/guids.hpp"
#include "efi/memory_map.hpp"
#include "efi/tpm_event_log.hpp"
#include "image/extension_chain.hpp"

namespace hostile {
namespace {

// The values index function_names, the trampoline instances and the 32-bit tokens alike, so a new
// function goes before function_count and its name at the same place in function_names. Unexpected
// fills the interface slots that no set_slot has given a function; a call of it ends the run.
enum fn : unsigned {
    AllocatePages,
    FreePages,
    GetMemoryMap,
    AllocatePool,
    FreePool,
    CreateEvent,
    SetTimer,
    WaitForEvent,
    CloseEvent,
    HandleProtocol,
    LocateDevicePath,
    InstallConfigurationTable,
    Exit,
    ExitBootServices,
    Stall,
    DisconnectController,
    LocateHandleBuffer,
    LocateProtocol,
    GetVariable,
    SetVariable,
    OutputString,
    ReadKeyStroke,
    AttributeGet,
    AttributeSet,
    AttributeClear,
    GcdGetDescriptor,
    GcdSetAttributes,
    AcceptMemory,
    GopQueryMode,
    GopSetMode,
    PciRead,
    PciWrite,
    PciGetLocation,
    GetEventLog,
    HashLogExtendEvent,
    MapPcrToMrIndex,
    LoadFile,
    ConvertTextToDevicePath,
    OpenVolume,
    FileOpen,
    FileClose,
    FileRead,
    FileGetInfo,
    GetRng,
    AppleGetAll,
    AppleSetOsVersion,
    AppleSetOsVendor,
    SmbiosGetNext,
    Unexpected,
    function_count,
};

// Same order as fn. The array takes its size from function_count, so a name left out still builds:
// the later names shift and the last one becomes a null pointer.
const char *const function_names[function_count] = {
    "AllocatePages", "FreePages", "GetMemoryMap", "AllocatePool", "FreePool", "CreateEvent", "SetTimer",
    "WaitForEvent", "CloseEvent", "HandleProtocol", "LocateDevicePath", "InstallConfigurationTable", "Exit",
    "ExitBootServices", "Stall", "DisconnectController", "LocateHandleBuffer", "LocateProtocol", "GetVariable",
    "SetVariable", "OutputString", "ReadKeyStroke", "GetMemoryAttributes", "SetMemoryAttributes",
    "ClearMemoryAttributes", "GetMemorySpaceDescriptor", "SetMemorySpaceAttributes", "AcceptMemory",
    "QueryMode", "SetMode", "Pci.Read", "Pci.Write", "GetLocation", "GetEventLog", "HashLogExtendEvent",
    "MapPcrToMrIndex", "LoadFile", "ConvertTextToDevicePath", "OpenVolume", "File.Open", "File.Close",
    "File.Read", "File.GetInfo", "GetRNG", "Apple.GetAll", "SetOsVersion", "SetOsVendor", "Smbios.GetNext",
    "an unused member",
};

// Handed out front to back, and freed space is not used again within a run, so this bounds all
// that one run allocates, pages at a fixed address aside.
constexpr u64 arena_size = 192ull << 20;
constexpr u64 page = EFI_PAGE_SIZE;
// What one allocation of the stub may take: real firmware refuses more than
// it has, and these keep a run fast.
constexpr u64 largest_pool = 20ull << 20;
// 24 MiB, or 6144 pages of 4 KiB. Pages asked for at a fixed address skip this limit, as nothing
// is taken from the arena for them.
constexpr u64 largest_pages = 24ull << 20;
// Zero bytes behind the logs and tables the firmware hands out: a firmware's
// memory goes on behind its records, so reads a little past what a record
// claims do not fault on real machines either.
constexpr u64 record_slack = 1ull << 20;
// What fresh pool and pages hold until someone writes them, and what the
// properties protocol writes: no bytes of the one may reach the kernel as
// the other.
constexpr u8 unwritten_byte = 0xA5;
// Must stay different from unwritten_byte, which check_handover searches for in the
// device-properties record.
constexpr u8 property_byte = 0x42;

// The trampolines and the 32-bit call path are free functions with no object of their own and find
// their firmware here. Hence only one firmware can serve at a time.
firmware *active = nullptr;
// Mapped by the first firmware and kept for the life of the process. Each later firmware starts
// again at its beginning.
u8 *arena = nullptr;

// Thrown when the arena cannot hold a record the firmware makes on a call.
struct arena_full {};
// HOSTILE_TRACE=1 prints every call, for reading a crash.
const bool trace = std::getenv("HOSTILE_TRACE") != nullptr;

// Reads the argument slots of one call from the first on. A parameter whose value does not matter
// still has to be read when a later one is needed, or the later one comes from the wrong slot.
struct args {
    const u64 *s;
    bool wide;
    unsigned i = 0;
    // A slot is 64 bits on the host even for 32-bit firmware, so the upper half is cut off there.
    u64 uintn() { return wide ? s[i++] : s[i++] & 0xFFFF'FFFF; }
    u64 pointer() { return s[i++]; }
    // A 64-bit value fills one slot in the wide form and two in the 32-bit form, low half first:
    // slots 0x2000 and 0x1 give 0x1'0000'2000. Reading such a parameter with uintn would put all
    // later ones off by a slot in the 32-bit form.
    u64 quad()
    {
        if (wide)
            return s[i++];
        // Read in a statement of its own, because within one expression the order of the two
        // increments would not be fixed.
        const u64 low = s[i++] & 0xFFFF'FFFF;
        return low | (s[i++] & 0xFFFF'FFFF) << 32;
    }
};

// verdict picks from these twenty with the bytes 0xE0 to 0xF3: 0xE0 gives EFI_BUFFER_TOO_SMALL,
// 0xF3 the final 4. The plain numbers 1 to 4 lack the error bit, so they are warnings in EFI's
// terms: neither success nor an error.
const EFI_STATUS failures[] = {
    EFI_BUFFER_TOO_SMALL, EFI_NOT_FOUND,     EFI_UNSUPPORTED,   EFI_INVALID_PARAMETER,  EFI_OUT_OF_RESOURCES,
    EFI_DEVICE_ERROR,     EFI_ACCESS_DENIED, EFI_TIMEOUT,       EFI_NOT_READY,          EFI_LOAD_ERROR,
    EFI_ABORTED,          EFI_NO_MEDIA,      EFI_VOLUME_CORRUPTED, EFI_SECURITY_VIOLATION, EFI_NOT_STARTED,
    EFI_BAD_BUFFER_SIZE,  1,                 2,                 3,                      4,
};

// Copies the GUID out first, as the stub's address need not be aligned for the struct. The caller
// has to check the 16 bytes with need_readable before.
bool same_guid(u64 address, const EFI_GUID &guid)
{
    EFI_GUID read;
    std::memcpy(&read, reinterpret_cast<const void *>(address), sizeof read);
    return efi_guid_equal(read, guid);
}

// Texts of the default load options and of their pieces: option words,
// separators and the odd UTF-16 unit.
const char16_t *const option_tokens[] = {
    u" ",          u"initrd=",    u"\\boot\\a.img", u"/b.img",        u"nokaslr",     u"quiet",
    u"efi=debug",  u"efi=nochunk", u"efi=disable_early_pci_dma",      u"video=efifb:auto",
    u"video=efifb:list",          u"video=efifb:mode=1",           u"video=efifb:800x600-bgr",
    u"mem=1G",     u"noinitrd",   u"no5lvl",        u"\"",            u"\n",          u"mem_encrypt=on",
    u"--",         u"efi=nosoftreserve", u"\t",     u"initrd=\\",      u"x",
};
// 24 texts; token_text uses the count for its choice and for the border between texts and raw
// units.
constexpr unsigned option_token_count = sizeof option_tokens / sizeof option_tokens[0];

}  // namespace

// Uses up one input byte for each byte written, so a large buffer leaves less for the answers that
// follow.
void answers::fill(void *out, u64 bytes)
{
    auto *p = static_cast<u8 *>(out);
    for (u64 i = 0; i < bytes; ++i)
        p[i] = byte();
}

// The status a call gets. A byte below 0xE0, which is seven values in eight, means success.
// Services such as AllocatePool check their arguments before they draw it, so a malformed call is
// caught even where the answer would have been a failure.
EFI_STATUS answers::verdict()
{
    const u8 b = byte();
    if (b < 0xE0)
        return EFI_SUCCESS;
    // 0xE5 gives 5 and so EFI_DEVICE_ERROR; from 0xF4 on the number lies past the table and the
    // status comes from the input.
    const unsigned n = b - 0xE0u;
    if (n < sizeof failures / sizeof failures[0])
        return failures[n];
    // Any other status, but never one that a 32-bit firmware would hand
    // back as success.
    const EFI_STATUS status = quad();
    // 0x1'0000'0000 has nothing in its low 31 bits and would arrive as 0 in the 32-bit form, so it
    // becomes 0x1'0000'0017. The test holds for both widths, which also keeps a plain 0 from
    // coming out of this branch.
    return (status & 0x7FFF'FFFF) == 0 ? status | 0x17 : status;
}

// Does not return. Callers rely on that: need_text16 has no value to give after its loop, and
// checks are followed directly by the copy they guard.
void fault(const char *format, ...)
{
    std::fprintf(stderr, "hostile firmware: ");
    va_list list;
    va_start(list, format);
    std::vfprintf(stderr, format, list);
    va_end(list);
    std::fprintf(stderr, "\n");
    std::abort();
}

// Both call paths come through here, so a function value used after its firmware is gone ends in a
// message and not in a null pointer.
firmware &current()
{
    if (active == nullptr)
        fault("no firmware is active");
    return *active;
}

// --- What the firmware holds --------------------------------------------------

struct object {
    unsigned kind;  // the function family it serves
    u64 handle = 0;
};

// One mode as QueryMode first told it. It is kept so that a repeated query and SetMode agree with
// that answer; made stays false until the first query has drawn it.
struct gop_mode_info {
    bool made = false;
    u8 info[0x24] = {};
    // The size told to the stub, 0 to 0x2F once drawn, while info holds 0x24 bytes. Copies out of
    // info therefore take the smaller of the two.
    u32 info_bytes = 0x24;
};

struct gop {
    u64 handle, interface, mode_record;
    bool console;
    std::vector<gop_mode_info> modes;
    // The count the mode record tells. modes holds at most 256 entries, so a mode can be valid by
    // this count and have no entry; QueryMode answers EFI_DEVICE_ERROR for it.
    u32 max_mode;
};

struct pci {
    u64 handle, interface;
    // The first 0x40 bytes of configuration space as 16-bit words: offset 0x0A is config[5].
    u16 config[0x20] = {};
    u64 location[4] = {};
    // Fails configuration writes as well as reads, since both take the same path in answer.
    bool read_fails = false;
};

// A volume's root or a file opened from it. The entry stays in the map after closing, with open
// false, which is how a use after File.Close is recognised.
struct file {
    bool root;
    bool open = true;
    u64 size = 0;
    // Never passes size, because File.Read adds no more than what is left. The subtraction size -
    // position depends on that.
    u64 position = 0;
    // Chosen when the file is opened, so one file misstates its read sizes in the same way for as
    // long as it is open.
    u8 read_mode = 0;
};

// An absent variable gets an entry too, with present false, so that asking for it again finds it
// absent again.
struct variable {
    bool present = false;
    std::vector<u8> data;
    u32 attributes = 7;
};

// What the firmware has given out and what it has settled on. Adapters, modes, files and the like
// are drawn on first use and then kept, so the stub meets the same machine when it asks twice; the
// flags ending in _made tell whether that first draw has happened.
struct firmware::world {
    // Handles and what they carry.
    std::map<u64, std::vector<std::pair<const EFI_GUID *, u64>>> handles;
    // Handles are numbers counted up from here and point to nothing. A service that takes one
    // looks it up in handles.
    u64 next_handle = 0x4000;
    u64 device_handle = 0;
    u64 fs_handle = 0;
    u64 lf2_handle = 0;

    u64 loaded_image = 0, con_out = 0, con_in = 0, wait_for_key = 0;
    // this_is checks a call's interface argument against this map, so each new interface with
    // members that use this_is has to be entered here.
    std::map<u64, unsigned> interfaces;  // interface -> family
    std::map<u64, u64> located;          // by protocol family
    // Drawn once for each protocol family, so a protocol found absent stays absent.
    std::map<unsigned, bool> present;

    // The events the stub has created and not closed. Any left at the first ExitBootServices ends
    // the run.
    std::set<u64> events;
    u64 next_event = 0x7000;

    // Memory map.
    bool map_made = false;
    // Held at 40 bytes each, and padded or cut to descriptor_size only when they are copied out.
    std::vector<std::vector<u8>> descriptors;
    u64 descriptor_size = 48;
    // Raised whenever the map may have changed. ExitBootServices succeeds only with the current
    // value, so a key goes stale with the next pool call or table installation that gets through.
    u64 map_key = 0x100;

    std::vector<std::pair<EFI_GUID, u64>> config;
    // Kept apart from config because check_exit examines only these; the tables from the
    // constructor may hold any contents the input gives them.
    std::vector<std::pair<EFI_GUID, u64>> installed;  // by the stub
    u64 config_array = 0;

    std::vector<gop> gops;
    bool gops_made = false;
    std::vector<pci> pcis;
    bool pcis_made = false;

    std::map<u64, file> files;
    u64 file_size = 5000;
    u8 file_read_mode = 0;
    bool file_sizes_made = false;

    // Keyed by the name alone: one name under two vendor GUIDs is one variable here.
    std::map<std::u16string, variable> variables;

    // Logs, by protocol and format: {location, last entry}.
    std::map<std::pair<unsigned, u32>, std::pair<u64, u64>> logs;

    // Device paths the firmware made from text, and where their remaining
    // part starts.
    std::map<u64, u64> text_paths;

    // Sticky behaviour of the properties protocol and the GCD.
    bool props_made = false;
    u8 props_mode = 0;
    u32 props_size = 100;
    u8 gcd_mode = 0;
    bool gcd_made = false;

    u64 lf2_size = 0;
    bool lf2_made = false;
    u8 lf2_lie = 0;
};

namespace {
// The kinds of interface, as entered in world::interfaces. For protocols found through
// LocateProtocol the value is also the key of present and located.
enum family : unsigned {
    fam_loaded_image = 1,
    fam_con_out,
    fam_con_in,
    fam_attribute,
    fam_acceptance,
    fam_tcg2,
    fam_cc,
    fam_devpath,
    fam_rng,
    fam_props,
    fam_set_os,
    fam_smbios,
    fam_gop,
    fam_pci,
    fam_lf2,
    fam_fs,
    fam_file,
};

// present_by_default is what an even input byte gives; an odd one turns it round.
struct protocol_name {
    const EFI_GUID *guid;
    family kind;
    bool present_by_default;
};
// The protocols LocateProtocol knows. Any other GUID gets EFI_NOT_FOUND without a draw from the
// input.
const protocol_name locatable[] = {
    {&EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, fam_attribute, true},
    {&MEMORY_ACCEPTANCE_PROTOCOL_GUID, fam_acceptance, false},
    {&EFI_TCG2_PROTOCOL_GUID, fam_tcg2, true},
    {&EFI_CC_MEASUREMENT_PROTOCOL_GUID, fam_cc, false},
    {&EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, fam_devpath, true},
    {&EFI_RNG_PROTOCOL_GUID, fam_rng, true},
    {&APPLE_DEVICE_PROPERTIES_PROTOCOL_GUID, fam_props, true},
    {&APPLE_SET_OS_PROTOCOL_GUID, fam_set_os, true},
    {&EFI_SMBIOS_PROTOCOL_GUID, fam_smbios, true},
};
}  // namespace

// --- Memory -------------------------------------------------------------------

u64 firmware::take(u64 bytes, u64 alignment, region_kind kind)
{
    const u64 base = reinterpret_cast<u64>(arena);
    // Rounds up, which needs a power of two: 0x1008 aligned to 16 gives 0x1010.
    const u64 address = (cursor_ + alignment - 1) & ~(alignment - 1);
    // Every region, even an empty one, gets an address of its own.
    const u64 end = address + (bytes == 0 ? 16 : bytes);
    // The second test catches a size so large that the sum wraps. Nothing has been changed at this
    // point, so a refused request leaves the arena as it was.
    if (end > base + arena_size || end < address)
        return 0;
    // AddressSanitizer marks memory in granules of 8 bytes that are readable up to some byte.
    // Starting each region on a 16-byte boundary keeps two regions out of one granule.
    cursor_ = (end + 15) & ~u64{15};
    // Opens just the bytes asked for. The padding up to the next region stays poisoned, so a read
    // one byte past the end is reported.
    ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<void *>(address), bytes);
    std::memset(reinterpret_cast<void *>(address), kind == region_kind::firmware ? 0 : unwritten_byte, bytes);
    regions_[address] = {address, bytes, kind, true};
    return address;
}

const region *firmware::region_at(u64 address) const
{
    // Matches the exact start only and does not look at live.
    auto it = regions_.find(address);
    return it == regions_.end() ? nullptr : &it->second;
}

const region *firmware::region_holding(u64 address, u64 bytes) const
{
    // upper_bound gives the first region that starts after the address, so the one before it is
    // the only region that can hold it.
    auto it = regions_.upper_bound(address);
    if (it == regions_.begin())
        return nullptr;
    --it;
    const region &r = it->second;
    // Compares by subtraction so that nothing can wrap. In a region of 0x100 bytes at 0x5000, 0x20
    // bytes at 0x50F0 are held against 0x100 - 0xF0 = 0x10 and fail.
    if (!r.live || address - r.address > r.bytes || bytes > r.bytes - (address - r.address))
        return nullptr;
    return &r;
}

namespace {
// Checks memory the stub passes for reading or writing. It asks the sanitizer and not regions_, so
// the stub's stack and globals count as well as the arena. Zero bytes pass with any address, null
// included.
void need_readable(u64 address, u64 bytes, const char *what)
{
    if (bytes == 0)
        return;
    if (address == 0 || address + bytes < address)
        fault("%s: the stub hands over [%#lx, +%#lx)", what, address, bytes);
    if (__asan_region_is_poisoned(reinterpret_cast<void *>(address), bytes) != nullptr)
        fault("%s: [%#lx, +%#lx) is not all memory the stub owns", what, address, bytes);
}

// A UTF-16 text the stub passes: it must end within what it owns.
u64 need_text16(u64 address, const char *what)
{
    // Returns the number of units before the terminator. Each unit is checked before it is read,
    // so a text that runs off its memory is reported as the stub's error and does not crash the
    // firmware.
    for (u64 i = 0; i < 0x10000; ++i) {
        need_readable(address + 2 * i, 2, what);
        u16 unit;
        std::memcpy(&unit, reinterpret_cast<const void *>(address + 2 * i), 2);
        if (unit == 0)
            return i;
    }
    fault("%s: no terminator in 64 Ki units", what);
}

// Writes an answer through a pointer the stub gave. With a count of zero nothing is checked or
// touched.
void put(u64 address, const void *bytes, u64 count, const char *what)
{
    need_readable(address, count, what);
    if (count != 0)
        std::memcpy(reinterpret_cast<void *>(address), bytes, count);
}
}  // namespace

// Writes a pointer-sized member at the offset it has in the current width. The 32-bit form stores
// the low 4 bytes of value, which is enough because the arena lies below 4 GiB and tokens are
// 32-bit numbers.
void firmware::write_member(u64 base, u16 offset64, u16 offset32, u64 value) const
{
    std::memcpy(reinterpret_cast<void *>(base + (wide ? offset64 : offset32)), &value, wide ? 8 : 4);
}

void firmware::lay_out_config(u64 spare)
{
    world &w = *w_;
    // Always a new array: 24 bytes an entry are enough for both widths, and spare entries stay
    // zero. The array before it remains readable but gets no more updates.
    w.config_array = firmware_memory(24 * (w.config.size() + spare));
    for (size_t i = 0; i < w.config.size(); ++i) {
        // A GUID of 16 bytes and a pointer of 8 or 4, hence a step of 24 or 20.
        const u64 entry = w.config_array + i * (wide ? 24 : 20);
        std::memcpy(reinterpret_cast<void *>(entry), &w.config[i].first, 16);
        std::memcpy(reinterpret_cast<void *>(entry + 16), &w.config[i].second, wide ? 8 : 4);
    }
    // The count and the address in the system table have to change together with the array, or the
    // stub would walk the old one.
    write_member(system_table, 0x68, 0x40, w.config.size());
    write_member(system_table, 0x70, 0x44, w.config_array);
}

// --- Function values ------------------------------------------------------------

namespace {
// One instance for each fn value, so the slot a call came through tells which service is meant. It
// takes ten arguments whatever the service has; those the caller did not pass hold leftovers of
// its registers and stack, so answer must read no more parameters than the service has.
template <unsigned I>
u64 __attribute__((ms_abi)) trampoline(u64 a0, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5, u64 a6, u64 a7, u64 a8,
                                       u64 a9)
{
    const u64 slots[10] = {a0, a1, a2, a3, a4, a5, a6, a7, a8, a9};
    return current().dispatch(I, slots);
}

template <unsigned... I> u64 trampoline_address(unsigned index, std::integer_sequence<unsigned, I...>)
{
    u64 address = 0;
    ((index == I ? (address = reinterpret_cast<u64>(&trampoline<I>)) : 0), ...);
    return address;
}
}  // namespace

u64 firmware::function_value(unsigned function) const
{
    // Host code addresses do not fit a 4-byte member, so 32-bit firmware hands out token_base plus
    // the index, and efi_call_firmware32 subtracts token_base again.
    if (!wide)
        return token_base + function;
    return trampoline_address(function, std::make_integer_sequence<unsigned, function_count>{});
}

u64 firmware::firmware_memory(u64 bytes)
{
    // Memory of this kind starts as zeros, and neither FreePool nor FreePages accepts it.
    const u64 address = take(bytes, 16, region_kind::firmware);
    if (address != 0)
        return address;
    // While the constructor runs there is no call to answer, so running out is fatal. Later the
    // exception goes up to dispatch, which answers EFI_OUT_OF_RESOURCES.
    if (!built_)
        fault("arena exhausted by the firmware's own structures");
    throw arena_full{};
}

// --- Building the firmware --------------------------------------------------------

namespace {
// An interface of `slots` members, all unused until set.
u64 make_interface(firmware &fw, unsigned slots, u64 data_bytes = 0)
{
    // data_bytes is room for fields that are no function pointers, such as the 64-bit revision
    // before OpenVolume. set_slot steps over such a field with its start offset.
    const u64 bytes = (fw.wide ? 8 : 4) * slots + data_bytes;
    const u64 iface = fw.take(bytes, 16, region_kind::firmware);
    if (iface == 0)
        fault("arena exhausted by the firmware's own structures");
    for (unsigned i = 0; i < slots; ++i) {
        const u64 value = fw.function_value(Unexpected);
        std::memcpy(reinterpret_cast<void *>(iface + (fw.wide ? 8 : 4) * i), &value, fw.wide ? 8 : 4);
    }
    return iface;
}

// start64 and start32 are the bytes before the first member in each width. The boot services pass
// 0x18 for their table header, so slot 2 lies at 0x18 + 16 = 0x28 in the 64-bit form and at 0x18 +
// 8 = 0x20 in the 32-bit one.
void set_slot(firmware &fw, u64 iface, unsigned slot, unsigned function, unsigned start64 = 0, unsigned start32 = 0)
{
    const u64 value = fw.function_value(function);
    const u64 at = iface + (fw.wide ? start64 + 8 * slot : start32 + 4 * slot);
    std::memcpy(reinterpret_cast<void *>(at), &value, fw.wide ? 8 : 4);
}

u64 firmware_bytes(firmware &fw, u64 bytes) { return fw.firmware_memory(bytes); }

u64 text16(firmware &fw, const std::u16string &text)
{
    const u64 address = firmware_bytes(fw, 2 * (text.size() + 1));
    std::memcpy(reinterpret_cast<void *>(address), text.c_str(), 2 * (text.size() + 1));
    return address;
}

// The length counts tokens, not units. Bytes below 24 * 8 = 192 pick a text by remainder, so 0 and
// 24 both give a space; from 192 on a single raw unit is added.
std::u16string token_text(answers &in, unsigned tokens)
{
    std::u16string text;
    for (unsigned i = 0; i < tokens; ++i) {
        const u8 b = in.byte();
        if (b < option_token_count * 8)
            text += option_tokens[b % option_token_count];
        else
            text += static_cast<char16_t>(in.word());  // any unit, surrogates included
    }
    return text;
}
}  // namespace

// Builds what the stub starts from. cursor_ has to be set before the first take, and built_ comes
// last, because from then on an exhausted arena is an answer to a call and no longer an error of
// the setup. The input drawn here comes before that of any call.
firmware::firmware(answers &input, bool wide_form) : in(input), wide(wide_form), w_(new world)
{
    if (arena == nullptr) {
        // MAP_32BIT puts the arena into the low 2 GiB, so its addresses fit the 4-byte members of
        // 32-bit tables. MAP_NORESERVE sets no swap space aside for pages that are never touched.
        void *memory = mmap(nullptr, arena_size, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT | MAP_NORESERVE, -1, 0);
        if (memory == MAP_FAILED)
            fault("no arena below 4 GiB");
        arena = static_cast<u8 *>(memory);
        // The arena starts out unreadable as a whole; take opens it region by region.
        ASAN_POISON_MEMORY_REGION(arena, arena_size);
    }
    active = this;
    cursor_ = reinterpret_cast<u64>(arena);
    firmware_is_64bit = wide ? 1 : 0;
    world &w = *w_;

    // The 6 slots in front make room for the table's 24-byte header in the 32-bit form, 6 times 4.
    // The 64-bit form needs 3 and gets more room than it uses.
    const u64 boot = make_interface(*this, 6 + 44);
    const u64 runtime = make_interface(*this, 6 + 14);
    // Slot numbers count the members behind the header in the order of the EFI table, so one list
    // serves both widths.
    const unsigned boot_slots[][2] = {
        {2, AllocatePages},   {3, FreePages},       {4, GetMemoryMap},     {5, AllocatePool},
        {6, FreePool},        {7, CreateEvent},     {8, SetTimer},         {9, WaitForEvent},
        {11, CloseEvent},     {16, HandleProtocol}, {20, LocateDevicePath}, {21, InstallConfigurationTable},
        {24, Exit},           {26, ExitBootServices}, {28, Stall},         {31, DisconnectController},
        {36, LocateHandleBuffer}, {37, LocateProtocol},
    };
    for (const auto &s : boot_slots)
        set_slot(*this, boot, s[0], s[1], 0x18, 0x18);
    set_slot(*this, runtime, 6, GetVariable, 0x18, 0x18);
    set_slot(*this, runtime, 8, SetVariable, 0x18, 0x18);

    w.con_out = make_interface(*this, 10);
    set_slot(*this, w.con_out, 1, OutputString);
    w.interfaces[w.con_out] = fam_con_out;

    system_table = firmware_bytes(*this, 0x80);
    // The byte 0xFF flips the lowest bit of the signature, and the stub is given something that is
    // no system table.
    const u64 signature = in.byte() == 0xFF ? EFI_SYSTEM_TABLE_SIGNATURE ^ 1 : EFI_SYSTEM_TABLE_SIGNATURE;
    std::memcpy(reinterpret_cast<void *>(system_table), &signature, 8);
    const u32 revisions[] = {0x2'0046, 0x2'0000, 0x2'0001, 0x1'000A};
    const u8 r = in.byte();
    // Bytes 0 to 3 pick a listed revision; any other takes all 32 bits from the input.
    const u32 revision = r < 4 ? revisions[r] : in.dword();
    std::memcpy(reinterpret_cast<void *>(system_table + 8), &revision, 4);
    std::u16string vendor = u"EDK II";
    switch (in.byte() % 8) {
    case 1: vendor = u"Apple"; break;
    case 2: vendor = u"American Megatrends"; break;
    case 3: vendor = u"Apple Inc."; break;
    case 4: vendor = token_text(in, in.byte() % 8); break;
    default: break;
    }
    write_member(system_table, 0x18, 0x18, text16(*this, vendor));
    // Without this byte being zero con_in stays 0, and the stub finds a null console input in the
    // system table.
    if (in.byte() == 0) {
        w.con_in = make_interface(*this, 3);
        set_slot(*this, w.con_in, 1, ReadKeyStroke);
        // Numbered like an event but kept out of w.events: WaitForEvent accepts it, SetTimer and
        // CloseEvent do not, and it never counts as an event the stub left open.
        w.wait_for_key = w.next_event++;
        write_member(w.con_in, 16, 8, w.wait_for_key);
        w.interfaces[w.con_in] = fam_con_in;
    }
    write_member(system_table, 0x30, 0x24, w.con_in);
    write_member(system_table, 0x40, 0x2c, w.con_out);
    write_member(system_table, 0x58, 0x38, runtime);
    write_member(system_table, 0x60, 0x3c, boot);

    // The image, its device and its load options.
    image_handle = w.next_handle++;
    w.device_handle = w.next_handle++;
    // operator[] alone creates an entry without protocols, which makes the handle known.
    w.handles[image_handle];
    w.handles[w.device_handle];
    w.loaded_image = firmware_bytes(*this, 0x60);
    w.handles[image_handle].push_back({&EFI_LOADED_IMAGE_PROTOCOL_GUID, w.loaded_image});
    write_member(w.loaded_image, 0x18, 0x0c, w.device_handle);
    write_member(w.loaded_image, 0x10, 0x08, system_table);
    std::vector<u8> options;
    // Zero gives ordinary options, the other cases a text from tokens, a text inside a record,
    // nothing, or raw bytes. None of the texts gets a terminator, so the size in the loaded image
    // is all that ends them.
    switch (in.byte() % 6) {
    case 0: {
        const std::u16string text = u"initrd=\\boot\\a.img quiet";
        options.assign(reinterpret_cast<const u8 *>(text.data()),
                       reinterpret_cast<const u8 *>(text.data() + text.size()));
        break;
    }
    case 1: {
        const std::u16string text = token_text(in, in.byte());
        options.assign(reinterpret_cast<const u8 *>(text.data()),
                       reinterpret_cast<const u8 *>(text.data() + text.size()));
        break;
    }
    case 2: {  // a whole boot-option record around a text
        const std::u16string text = token_text(in, in.byte() % 32);
        // The start of an EFI load option: attributes 1, then a path list length of 4. The
        // description "d" with its terminator and a path list made of one end node follow, so the
        // text begins at byte 6 + 4 + 4 = 14.
        const u8 header[] = {1, 0, 0, 0, 4, 0};
        options.assign(header, header + 6);
        options.push_back('d');
        options.push_back(0);
        options.push_back(0);
        options.push_back(0);
        const u8 end[] = {0x7F, 0xFF, 4, 0};
        options.insert(options.end(), end, end + 4);
        options.insert(options.end(), reinterpret_cast<const u8 *>(text.data()),
                       reinterpret_cast<const u8 *>(text.data() + text.size()));
        break;
    }
    case 3: break;  // none
    case 4: {
        options.resize(in.byte());
        in.fill(options.data(), options.size());
        break;
    }
    default: break;
    }
    u64 options_address = 0;
    // Empty options leave both the address and the size at 0.
    if (!options.empty()) {
        options_address = firmware_bytes(*this, options.size());
        std::memcpy(reinterpret_cast<void *>(options_address), options.data(), options.size());
    }
    const u32 options_bytes = static_cast<u32>(options.size());
    // The size of the options is 32 bits in both widths, so write_member, which writes 8 in the
    // wide form, would spill into the bytes behind it.
    std::memcpy(reinterpret_cast<void *>(w.loaded_image + (wide ? 0x30 : 0x18)), &options_bytes, 4);
    write_member(w.loaded_image, 0x38, 0x1c, options_address);
    if (in.byte() == 0) {
        w.fs_handle = w.device_handle;
        // Interface 0 stands for one that HandleProtocol makes when it is first asked for.
        w.handles[w.device_handle].push_back({&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, 0});
    }

    // Configuration tables from the input.
    const unsigned tables = in.byte() % 8;
    // Up to seven tables. The same GUID may come up more than once, with other contents each time.
    for (unsigned t = 0; t < tables; ++t) {
        EFI_GUID guid{};
        u64 table = 0;
        switch (in.byte() % 6) {
        case 0: {  // DXE services
            guid = DXE_SERVICES_TABLE_GUID;
            table = make_interface(*this, 6 + 20);
            // A zero byte gives the right signature, any other a number from the input in its
            // place.
            const u64 dxe_signature = in.byte() == 0 ? DXE_SERVICES_SIGNATURE : in.quad();
            std::memcpy(reinterpret_cast<void *>(table), &dxe_signature, 8);
            set_slot(*this, table, 4, GcdGetDescriptor, 0x18, 0x18);
            set_slot(*this, table, 5, GcdSetAttributes, 0x18, 0x18);
            break;
        }
        case 1: {  // unaccepted memory
            guid = UNACCEPTED_BITMAP_CONFIG_GUID;
            const u64 bitmap = in.word() % 4096;
            table = firmware_bytes(*this, 0x18 + bitmap);
            const u8 v = in.byte();
            const u32 version = v == 0 ? 1 : v;
            const u8 u = in.byte();
            // 2 and above count 4 KiB steps, so 2 gives 0x2000. The byte 1 takes any 32 bits, zero
            // and odd values included.
            const u32 unit = u == 0 ? 0x20'0000 : u == 1 ? in.dword() : u64{u} << 12;
            const u64 base = in.quad() & ~u64{0xFFF};
            std::memcpy(reinterpret_cast<void *>(table), &version, 4);
            std::memcpy(reinterpret_cast<void *>(table + 4), &unit, 4);
            std::memcpy(reinterpret_cast<void *>(table + 8), &base, 8);
            std::memcpy(reinterpret_cast<void *>(table + 16), &bitmap, 8);
            in.fill(reinterpret_cast<void *>(table + 0x18), bitmap);
            break;
        }
        case 2: {  // an earlier stage's seed
            guid = RANDOM_SEED_CONFIG_GUID;
            const u8 s = in.byte();
            const u32 seed = s == 0 ? 32 : s == 1 ? in.dword() : s;
            // A seed that claims more than 0x200 bytes gets just 16. Reading as far as it claims
            // then runs into the poisoned padding behind 4 + 16 = 20 bytes.
            const u64 held = seed <= 0x200 ? seed : 16;
            // The earlier stage took it from the pool; the stub frees it.
            table = take(4 + held, 16, region_kind::pool);
            std::memcpy(reinterpret_cast<void *>(table), &seed, 4);
            in.fill(reinterpret_cast<void *>(table + 4), held);
            break;
        }
        case 3:
        case 4: {  // final events of the TPM or of the guest's measurement
            guid = in.byte() & 1 ? EFI_CC_FINAL_EVENTS_TABLE_GUID : EFI_TCG2_FINAL_EVENTS_TABLE_GUID;
            const u64 bytes = in.word() % 2048;
            // The event bytes come from the input and may claim to go on past their end; the slack
            // gives such a walk zeros to read.
            table = firmware_bytes(*this, 0x10 + bytes + record_slack);
            const u64 version = 1;
            const u8 c = in.byte();
            // The count is drawn apart from the bytes, so it may promise far more events than they
            // hold.
            const u64 events = c == 0 ? 1 : c == 1 ? in.quad() : c;
            std::memcpy(reinterpret_cast<void *>(table), &version, 8);
            std::memcpy(reinterpret_cast<void *>(table + 8), &events, 8);
            in.fill(reinterpret_cast<void *>(table + 0x10), bytes);
            break;
        }
        default:
            in.fill(&guid, sizeof guid);
            table = firmware_bytes(*this, 16);
            break;
        }
        w.config.push_back({guid, table});
    }
    // Has to follow the loop, since it copies the finished list into the arena.
    lay_out_config(64);
    efi_system_table = system_table;
    built_ = true;
}

firmware::~firmware()
{
    // Closes all that this run used, live or not, so a pointer kept from it is caught until a
    // later firmware hands out the same place.
    ASAN_POISON_MEMORY_REGION(arena, cursor_ - reinterpret_cast<u64>(arena));
    delete w_;
    if (active == this)
        active = nullptr;
    // Puts the global back to the 64-bit form, whichever form this firmware had.
    firmware_is_64bit = 1;
}

// --- The services -------------------------------------------------------------------

namespace {

// Writes a pointer or UINTN out-parameter as the firmware's width does.
void out_uintn(const firmware &fw, u64 address, u64 value, const char *what)
{
    put(address, &value, fw.wide ? 8 : 4, what);
}

u64 read_uintn(const firmware &fw, u64 address, const char *what)
{
    need_readable(address, fw.wide ? 8 : 4, what);
    // Starts at zero because the 32-bit form fills just the low 4 bytes.
    u64 value = 0;
    std::memcpy(&value, reinterpret_cast<const void *>(address), fw.wide ? 8 : 4);
    return value;
}

// Zero past the bytes, as the slack behind a log is.
u32 u32_at(const std::vector<u8> &bytes, u64 offset)
{
    // Builds the number low byte first. Where the log ends after two bytes 0x34 0x12, the result
    // is 0x1234.
    u32 value = 0;
    for (u64 i = 0; i < 4; ++i)
        if (offset + i < bytes.size())
            value |= static_cast<u32>(bytes[offset + i]) << (8 * i);
    return value;
}

// A real log holds its last event whole: the event size it claims ends
// within the slack behind the log. Sized as the log's format says (the
// digest sizes of a 2.0 log from its Spec ID event); a last event the format
// cannot size is left as it is, since nothing reads past it.
void fit_last_event(std::vector<u8> &bytes, u64 last, u32 format)
{
    // Also ends the work for a last entry before the log: that offset is a small negative number,
    // which as an unsigned one is larger than any log.
    if (last >= bytes.size())
        return;
    // A 1.2 event has its size behind the register index, the type and a 20-byte SHA-1 digest: 4 +
    // 4 + 20 = 0x1c.
    u64 size_field = last + 0x1c;
    if (format == 2) {
        // Past the bytes lies the zero slack: entries and digests read there
        // are zero, up to the end of what the first event claims.
        const u64 algorithms = u32_at(bytes, 0x38);
        // The first event's data starts at 0x20, and algorithm entries past its claimed end do not
        // count. With 0x25 bytes the end is 0x45: the entries at 0x3c and 0x40 fit, a third one at
        // 0x44 would not.
        const u64 table_end = 0x20 + u64{u32_at(bytes, 0x1c)};
        // Steps over the register index, the type and the digest count.
        u64 p = last + 12;
        // The count may be any 32-bit number. Each digest moves p on by at least 2, so the bound
        // on p ends the loop even then.
        for (u32 i = 0, count = u32_at(bytes, last + 8); i < count && p < bytes.size() + record_slack; ++i) {
            const u16 id = static_cast<u16>(u32_at(bytes, p) & 0xFFFF);
            // All ones means that the algorithm is not in the table. Zero could not say that,
            // since the table may list a size of 0.
            u64 digest = ~u64{0};
            for (u64 k = 0; k < algorithms && 0x3c + 4 * k + 4 <= table_end; ++k)
                if ((u32_at(bytes, 0x3c + 4 * k) & 0xFFFF) == id) {
                    digest = u32_at(bytes, 0x3c + 4 * k) >> 16;
                    break;
                }
            if (digest == ~u64{0})
                return;
            // For the events that GetEventLog makes, p goes from 12 by 2 + 20 to 34 and by 2 + 32
            // to 68, where the event size is.
            p += 2 + digest;
        }
        size_field = p;
    }
    // A size field the log's end cuts through reads its last bytes as the
    // slack's zeros.
    if (size_field >= bytes.size())
        return;
    // Lengthens a log that ends inside the size field, so that all 4 bytes can be written: 100
    // bytes with the field at 98 become 102.
    bytes.resize(size_field + 4 > bytes.size() ? size_field + 4 : bytes.size(), 0);
    // Half the slack is 0x80000, so 0xFFFF'FFFF becomes 0x7FFFF and the event still ends within
    // the slack.
    const u32 fitted = u32_at(bytes, size_field) % (record_slack / 2);
    std::memcpy(&bytes[size_field], &fitted, 4);
}

// A tidy map for the ordinary case: ascending, without overlaps, and with its first eight ranges
// adjoining. 0x800000 plus 0x3F800 pages, for instance, ends at 0x40000000, where the next range
// starts.
void default_map(std::vector<std::vector<u8>> &descriptors)
{
    struct range {
        u32 type;
        u64 start, pages, attribute;
    };
    const range ranges[] = {
        {7, 0, 0xA0, 0xF},
        {0, 0xA0000, 0x60, 0},
        {4, 0x100000, 0x700, 0xF},
        {7, 0x800000, 0x3F800, 0xF},
        {9, 0x40000000, 0x10, 0xF},
        {10, 0x40010000, 0x10, 0xF},
        {6, 0x40020000, 0x20, 0x8000'0000'0000'000F},
        {2, 0x40040000, 0x100, 0xF},
        {11, 0xFEC00000, 0x1, 0x8000'0000'0000'0001},
        {7, 0x1'0000'0000, 0x40000, 0xF},
    };
    for (const range &r : ranges) {
        // The 40 bytes of an EFI memory descriptor. The virtual start at 0x10 and the padding
        // behind the type stay zero.
        std::vector<u8> d(40, 0);
        std::memcpy(&d[0], &r.type, 4);
        std::memcpy(&d[8], &r.start, 8);
        std::memcpy(&d[0x18], &r.pages, 8);
        std::memcpy(&d[0x20], &r.attribute, 8);
        descriptors.push_back(d);
    }
}

// One descriptor from the input. Nothing relates it to the others, so a map made of these can be
// unsorted, overlapping or wrapping.
std::vector<u8> descriptor_from(answers &in)
{
    std::vector<u8> d(40, 0);
    const u8 t = in.byte();
    // Bytes below 0xF0 give the types 0 to 16, the rest any 32-bit number.
    const u32 type = t < 0xF0 ? t % 17 : in.dword();
    std::memcpy(&d[0], &type, 4);
    const u8 s = in.byte();
    // Zero gives a start on a 2 MiB boundary, 1 any number at all, and other bytes a start on a
    // page boundary.
    const u64 start = s == 0 ? u64{in.word()} << 21 : s == 1 ? in.quad() : u64{in.dword()} << 12;
    std::memcpy(&d[8], &start, 8);
    const u8 p = in.byte();
    // Zero gives whole 2 MiB units of 512 pages, 1 any number, and other bytes that many pages.
    const u64 pages = p == 0 ? u64{in.word()} << 9 : p == 1 ? in.quad() : p;
    std::memcpy(&d[0x18], &pages, 8);
    const u8 a = in.byte();
    const u64 attribute = a == 0 ? 0xF : a == 1 ? in.quad() : (u64{a} << 12) | 0xF;
    std::memcpy(&d[0x20], &attribute, 8);
    return d;
}
}  // namespace

EFI_STATUS firmware::dispatch(unsigned function, const u64 *slots)
{
    // The exception is stopped here, before it could unwind through the stub's frames.
    try {
        return answer(function, slots);
    } catch (const arena_full &) {
        return EFI_OUT_OF_RESOURCES;
    }
}

// Serves one call: the state decides first whether it is allowed, then the arguments are read in
// order and checked, and the results follow. A broken rule ends the run, while what real firmware
// may refuse comes back as a status. Moving a draw from the input makes the same input play out
// differently.
EFI_STATUS firmware::answer(unsigned function, const u64 *slots)
{
    world &w = *w_;
    if (++calls > call_budget)
        fault("more than %u firmware calls in one run: the stub hangs (last: %s)", call_budget,
              function_names[function < function_count ? function : Unexpected]);
    // A 32-bit token can be any number from token_base up, so the range has to be checked before
    // function_names is indexed.
    if (function >= function_count || function == Unexpected)
        fault("the stub called %s", function_names[Unexpected]);
    if (boot_services_ended)
        fault("%s after ExitBootServices succeeded", function_names[function]);
    // The flag is set by any attempt, a stale key included. After it the stub can only read the
    // map and try again.
    if (exit_boot_tried && function != GetMemoryMap && function != ExitBootServices)
        fault("%s after a failed ExitBootServices", function_names[function]);

    if (trace)
        std::fprintf(stderr, "call %u: %s\n", calls, function_names[function]);
    args a{slots, wide};
    // Takes the first argument, so it has to come before any other read, and returns it for
    // services that look up their device by it.
    auto this_is = [&](unsigned kind) {
        const u64 self = a.pointer();
        auto it = w.interfaces.find(self);
        if (it == w.interfaces.end() || it->second != kind)
            fault("%s on %#lx, which is no such interface of the firmware", function_names[function], self);
        return self;
    };
    auto known_handle = [&](u64 handle) {
        if (w.handles.count(handle) == 0)
            fault("%s with handle %#lx, which the firmware never gave out", function_names[function], handle);
    };

    // Each case reads its parameters with the accessor that fits their type: uintn is cut in the
    // 32-bit form, quad takes two slots there.
    switch (function) {
    case AllocatePages: {
        const u32 type = static_cast<u32>(a.uintn());
        const u32 memory_type = static_cast<u32>(a.uintn());
        const u64 pages = a.uintn();
        const u64 address_out = a.pointer();
        // A physical address has 8 bytes in both widths, unlike the pointer-sized results of other
        // calls.
        need_readable(address_out, 8, "AllocatePages address");
        u64 wanted;
        std::memcpy(&wanted, reinterpret_cast<const void *>(address_out), 8);
        if (type > 2 || memory_type > 15)
            fault("AllocatePages of type %u, memory type %u", type, memory_type);
        const EFI_STATUS status = in.verdict();
        if (status != EFI_SUCCESS)
            return status;
        if (pages == 0)
            return EFI_INVALID_PARAMETER;
        if (type == static_cast<u32>(EFI_ALLOCATE_TYPE::AllocateAddress)) {
            if (wanted % page != 0)
                return EFI_NOT_FOUND;
            // The kernel's place: the stub never touches it itself.
            if (pages > (u64{1} << 40) || region_holding(wanted, 1) != nullptr)
                return EFI_NOT_FOUND;
            // Entered in regions_ so that FreePages and region_holding know the range, but not
            // taken from the arena or opened. The caller's variable already holds the address.
            regions_[wanted] = {wanted, pages * page, region_kind::pages, true};
            return EFI_SUCCESS;
        }
        if (pages > largest_pages / page)
            return EFI_OUT_OF_RESOURCES;
        const u64 address = take(pages * page, page, region_kind::pages);
        if (address == 0)
            return EFI_OUT_OF_RESOURCES;
        // The last byte counts, not the end: two pages at 0x5000 reach 0x6FFF, which a limit of
        // 0x6FFF still allows.
        if (type == static_cast<u32>(EFI_ALLOCATE_TYPE::AllocateMaxAddress) &&
            address + pages * page - 1 > wanted) {
            // The stub never learns of this block, so it must not stay live. The cursor does not
            // go back, and the space is lost for the run.
            regions_.erase(address);
            ASAN_POISON_MEMORY_REGION(reinterpret_cast<void *>(address), pages * page);
            return EFI_OUT_OF_RESOURCES;
        }
        std::memcpy(reinterpret_cast<void *>(address_out), &address, 8);
        return EFI_SUCCESS;
    }
    case FreePages: {
        // Passed by value as 64 bits, so it takes two slots in the 32-bit form.
        const u64 address = a.quad();
        const u64 pages = a.uintn();
        auto it = regions_.find(address);
        // Start and page count both have to match, so freeing a part of an allocation or freeing
        // it twice ends the run.
        if (it == regions_.end() || it->second.kind != region_kind::pages || !it->second.live ||
            it->second.bytes != pages * page)
            fault("FreePages(%#lx, %lu pages) matches no live page allocation", address, pages);
        it->second.live = false;
        // Pages at a fixed address may lie outside the arena, where the firmware has opened
        // nothing and must poison nothing.
        if (address >= reinterpret_cast<u64>(arena) && address < reinterpret_cast<u64>(arena) + arena_size)
            ASAN_POISON_MEMORY_REGION(reinterpret_cast<void *>(address), pages * page);
        // The pages are gone even when the answer is a failure.
        return in.verdict() == EFI_SUCCESS ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
    }
    case GetMemoryMap: {
        const u64 size_out = a.pointer();
        const u64 buffer = a.pointer();
        const u64 key_out = a.pointer();
        const u64 dsize_out = a.pointer();
        const u64 version_out = a.pointer();
        const u64 given = read_uintn(*this, size_out, "GetMemoryMap size");
        if (!w.map_made) {
            w.map_made = true;
            const u8 d = in.byte();
            // 40 is the size of the fields known here, 48 and 56 leave a gap behind them. From 3
            // on another byte gives the size, 0 to 255, and a size below 40 cuts the descriptors.
            w.descriptor_size = d == 0 ? 48 : d == 1 ? 40 : d == 2 ? 56 : in.byte();
            const u8 k = in.byte();
            if (k == 0)
                default_map(w.descriptors);
            else
                for (unsigned i = 0, n = in.word() % 320; i < n; ++i)
                    w.descriptors.push_back(descriptor_from(in));
        }
        // Whatever the firmware does in the background may change the map.
        if (in.byte() == 0xFF) {
            // The map grows by a descriptor, so a buffer sized after an earlier call may now be
            // too small.
            ++w.map_key;
            w.descriptors.push_back(descriptor_from(in));
        }
        const u64 needed = w.descriptors.size() * w.descriptor_size;
        // Written before the verdict, so the stub learns the descriptor size and version from a
        // failed call as well.
        out_uintn(*this, dsize_out, w.descriptor_size, "GetMemoryMap descriptor size");
        const u32 version = 1;
        put(version_out, &version, 4, "GetMemoryMap version");
        EFI_STATUS status = in.verdict();
        const u8 lie = in.byte();
        // 0 tells the truth, 1 tells any number, and others add themselves: ten descriptors of 48
        // bytes with a lie of 5 are told as 485. The bytes written are those of needed in any
        // case.
        const u64 told = lie == 0 ? needed : lie == 1 ? in.quad() : needed + lie;
        // A buffer that cannot hold the map overrules a verdict of success. The reverse also
        // happens: the verdict itself may call a sufficient buffer too small.
        if (status == EFI_SUCCESS && (buffer == 0 || given < needed))
            status = EFI_BUFFER_TOO_SMALL;
        if (status == EFI_BUFFER_TOO_SMALL) {
            out_uintn(*this, size_out, told, "GetMemoryMap size");
            return status;
        }
        if (status != EFI_SUCCESS)
            return status;
        // The stub may have stated more room than it owns, so the buffer is checked and not just
        // the number.
        need_readable(buffer, needed, "GetMemoryMap buffer");
        for (size_t i = 0; i < w.descriptors.size(); ++i) {
            std::vector<u8> d = w.descriptors[i];
            d.resize(w.descriptor_size, 0);
            std::memcpy(reinterpret_cast<void *>(buffer + i * w.descriptor_size), d.data(), w.descriptor_size);
        }
        out_uintn(*this, size_out, told, "GetMemoryMap size");
        out_uintn(*this, key_out, w.map_key, "GetMemoryMap key");
        return EFI_SUCCESS;
    }
    case AllocatePool: {
        const u32 memory_type = static_cast<u32>(a.uintn());
        const u64 bytes = a.uintn();
        const u64 out = a.pointer();
        need_readable(out, wide ? 8 : 4, "AllocatePool out");
        if (memory_type > 15)
            fault("AllocatePool of memory type %u", memory_type);
        const EFI_STATUS status = in.verdict();
        if (status != EFI_SUCCESS)
            return status;
        if (bytes > largest_pool)
            return EFI_OUT_OF_RESOURCES;
        const u64 address = take(bytes, 16, region_kind::pool);
        if (address == 0)
            return EFI_OUT_OF_RESOURCES;
        // An ExitBootServices with a key read before this allocation is now refused, so the map
        // has to be read after the last one.
        ++w.map_key;
        out_uintn(*this, out, address, "AllocatePool out");
        return EFI_SUCCESS;
    }
    case FreePool: {
        const u64 address = a.pointer();
        auto it = regions_.find(address);
        if (it == regions_.end() || it->second.kind != region_kind::pool || !it->second.live)
            fault("FreePool(%#lx), which is no live pool allocation", address);
        it->second.live = false;
        // From here on the sanitizer reports any use of the block, even if the answer below is a
        // failure.
        ASAN_POISON_MEMORY_REGION(reinterpret_cast<void *>(address), it->second.bytes);
        ++w.map_key;
        return in.verdict() == EFI_SUCCESS ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
    }
    case CreateEvent: {
        // Type, priority, notify function and context are read just to reach the fifth argument.
        a.uintn();
        a.uintn();
        a.pointer();
        a.pointer();
        const u64 out = a.pointer();
        need_readable(out, wide ? 8 : 4, "CreateEvent out");
        const EFI_STATUS status = in.verdict();
        if (status != EFI_SUCCESS)
            return status;
        const u64 event = w.next_event++;
        // Remembered so that ExitBootServices can tell whether it was closed.
        w.events.insert(event);
        out_uintn(*this, out, event, "CreateEvent out");
        return EFI_SUCCESS;
    }
    case SetTimer: {
        const u64 event = a.uintn();
        if (w.events.count(event) == 0)
            fault("SetTimer on %#lx, which is no live event", event);
        return in.verdict();
    }
    case WaitForEvent: {
        const u64 count = a.uintn();
        const u64 events = a.pointer();
        const u64 index_out = a.pointer();
        if (count == 0 || count > 16)
            fault("WaitForEvent on %lu events", count);
        for (u64 i = 0; i < count; ++i) {
            const u64 event = read_uintn(*this, events + i * (wide ? 8 : 4), "WaitForEvent events");
            // The key event is the firmware's own and not in w.events, so it is allowed
            // separately.
            if (w.events.count(event) == 0 && event != w.wait_for_key)
                fault("WaitForEvent on %#lx, which is no live event", event);
        }
        need_readable(index_out, wide ? 8 : 4, "WaitForEvent index");
        const EFI_STATUS status = in.verdict();
        if (status != EFI_SUCCESS)
            return status;
        const u8 i = in.byte();
        // Below 0x80 the index names one of the events. From 0x80 on it is told as it is and lies
        // past any list, which holds at most 16.
        out_uintn(*this, index_out, i < 0x80 ? i % count : i, "WaitForEvent index");
        return EFI_SUCCESS;
    }
    case CloseEvent: {
        const u64 event = a.uintn();
        // Erased before the verdict, so a failed close counts as closed and a second one ends the
        // run.
        if (w.events.erase(event) == 0)
            fault("CloseEvent on %#lx, which is no live event", event);
        return in.verdict();
    }
    case HandleProtocol: {
        const u64 handle = a.uintn();
        const u64 guid = a.pointer();
        const u64 out = a.pointer();
        known_handle(handle);
        need_readable(guid, 16, "HandleProtocol GUID");
        need_readable(out, wide ? 8 : 4, "HandleProtocol out");
        const EFI_STATUS status = in.verdict();
        if (status != EFI_SUCCESS)
            return status;
        for (auto &p : w.handles[handle]) {
            // GUIDs are compared by content here, since the stub passes a copy of its own.
            if (!same_guid(guid, *p.first))
                continue;
            // The new interface is stored in the handle's list, so the next call gives the same
            // one. Comparing addresses is enough below, as the lists are filled with pointers to
            // these very constants.
            if (p.second == 0) {  // made on first use
                if (p.first == &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID) {
                    p.second = make_interface(*this, 1, 8);  // a UINT64 revision first
                    set_slot(*this, p.second, 0, OpenVolume, 8, 8);
                    w.interfaces[p.second] = fam_fs;
                } else if (p.first == &EFI_LOAD_FILE2_PROTOCOL_GUID) {
                    p.second = make_interface(*this, 1);
                    set_slot(*this, p.second, 0, LoadFile);
                    w.interfaces[p.second] = fam_lf2;
                } else {
                    p.second = firmware_bytes(*this, 8);  // a tag protocol: no members
                }
            }
            out_uintn(*this, out, p.second, "HandleProtocol out");
            return EFI_SUCCESS;
        }
        return EFI_UNSUPPORTED;
    }
    case LocateDevicePath: {
        const u64 guid = a.pointer();
        const u64 path_in_out = a.pointer();
        const u64 handle_out = a.pointer();
        need_readable(guid, 16, "LocateDevicePath GUID");
        // Host pointers need all 64 bits; a 32-bit firmware would read 4
        // bytes of a pointer that then lies below 4 GiB.
        need_readable(path_in_out, 8, "LocateDevicePath path");
        u64 path;
        std::memcpy(&path, reinterpret_cast<const void *>(path_in_out), 8);
        need_readable(handle_out, wide ? 8 : 4, "LocateDevicePath handle");
        // The firmware walks the path it is given up to its end node.
        u64 node = path;
        // The walk comes before the verdict, so a malformed path is caught whatever the answer.
        // The bound of 64 nodes ends a path that has no end node.
        for (unsigned n = 0;; ++n) {
            if (n == 64)
                fault("LocateDevicePath: a device path of more than 64 nodes");
            need_readable(node, 4, "LocateDevicePath path node");
            u8 header[4];
            std::memcpy(header, reinterpret_cast<const void *>(node), 4);
            // Low byte first, and the 4 bytes of the header are included: an end node is 7F FF 04
            // 00. A length below 4 could not be right, and 0 would keep the walk in place.
            const u16 length = static_cast<u16>(header[2] | header[3] << 8);
            if (length < 4)
                fault("LocateDevicePath: a node of length %u", length);
            need_readable(node, length, "LocateDevicePath path node");
            // The mask accepts a type of 0xFF as well as 0x7F for the end node.
            if ((header[0] & 0x7F) == 0x7F && header[1] == 0xFF)
                break;
            node += length;
        }
        const EFI_STATUS status = in.verdict();
        if (status != EFI_SUCCESS)
            return status;
        if (same_guid(guid, EFI_LOAD_FILE2_PROTOCOL_GUID)) {
            if (in.byte() != 1)
                return EFI_NOT_FOUND;  // no loader offers a RAM disk: the ordinary case
            if (w.lf2_handle == 0) {
                w.lf2_handle = w.next_handle++;
                w.handles[w.lf2_handle].push_back({&EFI_LOAD_FILE2_PROTOCOL_GUID, 0});
            }
            out_uintn(*this, handle_out, w.lf2_handle, "LocateDevicePath handle");
            // The whole path counts as matched, so what remains of it is its end node.
            out_uintn(*this, path_in_out, node, "LocateDevicePath path");
            return EFI_SUCCESS;
        }
        if (same_guid(guid, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID)) {
            // Only a path that ConvertTextToDevicePath made leads to a volume.
            auto it = w.text_paths.find(path);
            if (it == w.text_paths.end() || in.byte() != 0)
                return EFI_NOT_FOUND;
            const u64 handle = w.next_handle++;
            w.handles[handle].push_back({&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, 0});
            out_uintn(*this, handle_out, handle, "LocateDevicePath handle");
            // Moves the stub's pointer past the hardware node to what remains on the volume.
            out_uintn(*this, path_in_out, it->second, "LocateDevicePath path");
            return EFI_SUCCESS;
        }
        return EFI_NOT_FOUND;
    }
    case InstallConfigurationTable: {
        const u64 guid_address = a.pointer();
        const u64 table = a.pointer();
        need_readable(guid_address, 16, "InstallConfigurationTable GUID");
        EFI_GUID guid;
        std::memcpy(&guid, reinterpret_cast<const void *>(guid_address), 16);
        const EFI_STATUS status = in.verdict();
        if (status != EFI_SUCCESS)
            return status;
        auto it = std::find_if(w.config.begin(), w.config.end(),
                               [&](const auto &e) { return efi_guid_equal(e.first, guid); });
        auto mine = std::find_if(w.installed.begin(), w.installed.end(),
                                 [&](const auto &e) { return efi_guid_equal(e.first, guid); });
        // A null table removes the entry for this GUID. The stub's own record has to go with it,
        // or check_exit would examine a table that is no longer published.
        if (table == 0) {
            if (it == w.config.end())
                return EFI_NOT_FOUND;
            w.config.erase(it);
            if (mine != w.installed.end())
                w.installed.erase(mine);
        } else {
            if (it != w.config.end())
                it->second = table;
            else
                w.config.push_back({guid, table});
            // Recorded even when the entry replaces one of the firmware's: from now on the stub
            // answers for that table.
            if (mine != w.installed.end())
                mine->second = table;
            else
                w.installed.push_back({guid, table});
        }
        // The array moves as firmware reallocates it.
        lay_out_config(1);
        ++w.map_key;
        return EFI_SUCCESS;
    }
    case Exit: {
        const u64 handle = a.uintn();
        const u64 status = a.uintn();
        if (handle != image_handle)
            fault("Exit with handle %#lx, not the image's", handle);
        exit_status = wide ? status : efi_status_from_32(static_cast<u32>(status));
        exit_called = true;
        // Has to run before the jump, as nothing behind it does.
        check_exit();
        // Exit does not come back to its caller, so control returns to where exit_target was set,
        // which must have happened before the stub ran.
        std::longjmp(*exit_target, 1);
    }
    case ExitBootServices: {
        const u64 handle = a.uintn();
        const u64 key = a.uintn();
        if (handle != image_handle)
            fault("ExitBootServices with handle %#lx, not the image's", handle);
        // Checked at the first attempt only: afterwards the calls that could close an event or a
        // file are barred.
        if (!exit_boot_tried) {
            if (!w.events.empty())
                fault("ExitBootServices with %zu events the stub made and never closed", w.events.size());
            for (const auto &f : w.files)
                if (f.second.open)
                    fault("ExitBootServices with a file the stub opened and never closed");
        }
        exit_boot_tried = true;
        const u8 b = in.byte();
        // Plays a map that changed just before this call: the key moves on, and the stub has to
        // read the map again.
        if (b == 0xFE) {
            ++w.map_key;
            return EFI_INVALID_PARAMETER;
        }
        // The OR keeps the result an error even when the verdict drawn is success.
        if (b == 0xFF)
            return in.verdict() | EFI_DEVICE_ERROR;
        // GetMemoryMap told a 32-bit stub the low half of the key, so no more than that can be
        // compared.
        if (key != (wide ? w.map_key : (w.map_key & 0xFFFF'FFFF)))
            return EFI_INVALID_PARAMETER;
        boot_services_ended = true;
        return EFI_SUCCESS;
    }
    case Stall:
        return EFI_SUCCESS;
    case DisconnectController:
        known_handle(a.uintn());
        return in.verdict();
    case LocateHandleBuffer: {
        const u64 search = a.uintn();
        const u64 guid = a.pointer();
        a.pointer();
        const u64 count_out = a.pointer();
        const u64 buffer_out = a.pointer();
        if (search != static_cast<u64>(EFI_LOCATE_SEARCH_TYPE::ByProtocol))
            fault("LocateHandleBuffer by search type %lu", search);
        need_readable(guid, 16, "LocateHandleBuffer GUID");
        need_readable(count_out, wide ? 8 : 4, "LocateHandleBuffer count");
        need_readable(buffer_out, wide ? 8 : 4, "LocateHandleBuffer buffer");
        std::vector<u64> found;
        if (same_guid(guid, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID)) {
            if (!w.gops_made) {
                w.gops_made = true;
                const u8 c = in.byte();
                // Zero gives one adapter; other bytes give 0 to 3 by remainder, so 4 means a
                // machine without graphics.
                const unsigned count = c == 0 ? 1 : c % 4;
                for (unsigned i = 0; i < count; ++i) {
                    gop g{};
                    g.handle = w.next_handle++;
                    g.console = in.byte() == 0;
                    g.interface = make_interface(*this, 4);
                    set_slot(*this, g.interface, 0, GopQueryMode);
                    set_slot(*this, g.interface, 1, GopSetMode);
                    // The size of the 64-bit mode record; the 32-bit one is shorter and fits too.
                    g.mode_record = firmware_bytes(*this, 0x28);
                    write_member(g.interface, 0x18, 0x0c, g.mode_record);
                    const u8 m = in.byte();
                    // Up to 4096 modes, or a count no adapter has: a
                    // firmware's garbage.
                    g.max_mode = m == 0 ? 3 : m == 1 ? in.word() % 4096 : m == 0xFF ? ~u32{0} : m;
                    // Caps the memory for a told count such as 0xFFFF'FFFF.
                    g.modes.resize(g.max_mode < 256 ? g.max_mode : 256);
                    const u8 cur = in.byte();
                    // Below 0x80 the mode is brought into range, with a guard against dividing by
                    // a count of 0. From 0x80 on it is told as it is and may be no mode of the
                    // adapter.
                    const u32 current_mode = cur < 0x80 ? (g.max_mode ? cur % g.max_mode : 0) : cur;
                    std::memcpy(reinterpret_cast<void *>(g.mode_record), &g.max_mode, 4);
                    std::memcpy(reinterpret_cast<void *>(g.mode_record + 4), &current_mode, 4);
                    const u8 s = in.byte();
                    const u64 info_bytes = s == 0 ? 0x24 : s % 0x30;
                    const u64 info = firmware_bytes(*this, info_bytes);
                    u8 bytes[0x24] = {};
                    // Version 0, 1024 by 768, format 1 (blue first, then green and red), no masks,
                    // and 1024 pixels a line.
                    const u32 sane[] = {0, 1024, 768, 1, 0, 0, 0, 0, 1024};
                    std::memcpy(bytes, sane, sizeof sane);
                    if (in.byte() != 0)
                        in.fill(bytes, sizeof bytes);
                    // The record may be shorter or longer than the 0x24 bytes known here, so the
                    // copy keeps to both sizes.
                    std::memcpy(reinterpret_cast<void *>(info), bytes, info_bytes < 0x24 ? info_bytes : 0x24);
                    write_member(g.mode_record, 0x08, 0x08, info);
                    write_member(g.mode_record, 0x10, 0x0c, info_bytes);
                    const u8 f = in.byte();
                    const u64 base = f == 0 ? 0x8000'0000 : in.quad();
                    // The framebuffer base has 64 bits in both widths, so it is copied in full and
                    // not written with write_member.
                    std::memcpy(reinterpret_cast<void *>(g.mode_record + (wide ? 0x18 : 0x10)), &base, 8);
                    w.interfaces[g.interface] = fam_gop;
                    w.handles[g.handle].push_back({&EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, g.interface});
                    if (g.console)
                        w.handles[g.handle].push_back({&EFI_CONSOLE_OUT_DEVICE_GUID, firmware_bytes(*this, 8)});
                    w.gops.push_back(std::move(g));
                }
            }
            for (const gop &g : w.gops)
                found.push_back(g.handle);
        } else if (same_guid(guid, EFI_PCI_IO_PROTOCOL_GUID)) {
            if (!w.pcis_made) {
                w.pcis_made = true;
                const u8 c = in.byte();
                // Zero gives two devices, other bytes 0 to 11 by remainder.
                const unsigned count = c == 0 ? 2 : c % 12;
                for (unsigned i = 0; i < count; ++i) {
                    pci p{};
                    p.handle = w.next_handle++;
                    p.interface = make_interface(*this, 18, 16);
                    set_slot(*this, p.interface, 6, PciRead);
                    set_slot(*this, p.interface, 7, PciWrite);
                    set_slot(*this, p.interface, 14, PciGetLocation);
                    // Vendor, device, command, and in word 5 the class: 0x0604 makes the first
                    // device a PCI bridge, 0x0200 the others Ethernet controllers.
                    p.config[0] = 0x8086;
                    p.config[1] = static_cast<u16>(0x1000 + i);
                    p.config[2] = 0x0007;
                    p.config[5] = i == 0 ? 0x0604 : 0x0200;
                    p.location[1] = i;
                    if (in.byte() != 0) {
                        for (unsigned k : {0u, 1u, 2u, 5u})
                            p.config[k] = in.word();
                        for (u64 &l : p.location)
                            l = in.byte() < 0xF0 ? in.byte() : in.quad();
                    }
                    const u8 r = in.byte();
                    u64 rom_bytes = 0x200;
                    switch (r % 8) {
                    case 1: rom_bytes = 0; break;
                    case 2: rom_bytes = 0x100'0001; break;
                    case 3: rom_bytes = in.quad(); break;
                    case 4: rom_bytes = in.word(); break;
                    case 5: rom_bytes = r == 0x85 ? 0x100'0000 : 0x400; break;
                    default: break;
                    }
                    // A size above 16 MiB is a mere claim with 16 bytes behind it. The full 16 MiB
                    // come with the byte 0x85 alone, or by chance from a drawn number, since they
                    // use up a twelfth of the arena.
                    const u64 image_bytes = rom_bytes <= 0x100'0000 ? rom_bytes : 16;
                    const u64 image = in.byte() == 0xFF ? 0 : firmware_bytes(*this, image_bytes);
                    // RomSize has 64 bits in both widths and follows the 18 members: 18 * 8 =
                    // 0x90, 18 * 4 = 0x48.
                    std::memcpy(reinterpret_cast<void *>(p.interface + (wide ? 0x90 : 0x48)), &rom_bytes, 8);
                    write_member(p.interface, 0x98, 0x50, image);
                    p.read_fails = in.byte() == 0xFF;
                    w.interfaces[p.interface] = fam_pci;
                    w.handles[p.handle].push_back({&EFI_PCI_IO_PROTOCOL_GUID, p.interface});
                    w.pcis.push_back(p);
                }
            }
            for (const pci &p : w.pcis)
                found.push_back(p.handle);
        }
        // Drawn after the devices are made, so even a failed search settles which ones the machine
        // has.
        const EFI_STATUS status = in.verdict();
        if (status != EFI_SUCCESS)
            return status;
        if (found.empty())
            return EFI_NOT_FOUND;
        // Pool memory, which the stub has to give back with FreePool.
        const u64 buffer = take(found.size() * (wide ? 8 : 4), 16, region_kind::pool);
        if (buffer == 0)
            return EFI_OUT_OF_RESOURCES;
        for (size_t i = 0; i < found.size(); ++i)
            std::memcpy(reinterpret_cast<void *>(buffer + i * (wide ? 8 : 4)), &found[i], wide ? 8 : 4);
        out_uintn(*this, count_out, found.size(), "LocateHandleBuffer count");
        out_uintn(*this, buffer_out, buffer, "LocateHandleBuffer buffer");
        return EFI_SUCCESS;
    }
    case LocateProtocol: {
        const u64 guid = a.pointer();
        a.pointer();
        const u64 out = a.pointer();
        need_readable(guid, 16, "LocateProtocol GUID");
        need_readable(out, wide ? 8 : 4, "LocateProtocol out");
        const protocol_name *known = nullptr;
        for (const auto &p : locatable)
            if (same_guid(guid, *p.guid))
                known = &p;
        if (known == nullptr)
            return EFI_NOT_FOUND;
        // Settled before the verdict, so a failed call does not leave the question open for the
        // next one.
        if (w.present.count(known->kind) == 0)
            w.present[known->kind] = (in.byte() & 1) == 0 ? known->present_by_default : !known->present_by_default;
        const EFI_STATUS status = in.verdict();
        if (status != EFI_SUCCESS)
            return status;
        if (!w.present[known->kind])
            return EFI_NOT_FOUND;
        // A reference into the map: assigning to it below is what makes later calls return the
        // same interface.
        u64 &iface = w.located[known->kind];
        if (iface == 0) {
            switch (known->kind) {
            case fam_attribute:
                iface = make_interface(*this, 3);
                set_slot(*this, iface, 0, AttributeGet);
                set_slot(*this, iface, 1, AttributeSet);
                set_slot(*this, iface, 2, AttributeClear);
                break;
            case fam_acceptance:
                iface = make_interface(*this, 1);
                set_slot(*this, iface, 0, AcceptMemory);
                break;
            case fam_tcg2:
            case fam_cc:
                iface = make_interface(*this, 7);
                set_slot(*this, iface, 1, GetEventLog);
                set_slot(*this, iface, 2, HashLogExtendEvent);
                if (known->kind == fam_cc)
                    set_slot(*this, iface, 3, MapPcrToMrIndex);
                break;
            case fam_devpath:
                iface = make_interface(*this, 2);
                set_slot(*this, iface, 1, ConvertTextToDevicePath);
                break;
            case fam_rng:
                iface = make_interface(*this, 2);
                set_slot(*this, iface, 1, GetRng);
                break;
            case fam_props: {
                iface = make_interface(*this, 5);
                const u8 v = in.byte();
                write_member(iface, 0, 0, v == 0 ? 0x10000 : v == 1 ? in.quad() : v);
                set_slot(*this, iface, 4, AppleGetAll);
                break;
            }
            case fam_set_os: {
                iface = make_interface(*this, 3);
                const u8 v = in.byte();
                const u64 version = v == 0 ? 2 : v;
                // Has to come before the set_slot calls: in the 32-bit form these 8 bytes reach
                // over slot 1, which SetOsVersion then fills.
                std::memcpy(reinterpret_cast<void *>(iface), &version, 8);
                set_slot(*this, iface, 1, AppleSetOsVersion);
                set_slot(*this, iface, 2, AppleSetOsVendor);
                break;
            }
            case fam_smbios:
                iface = make_interface(*this, 4, 8);
                set_slot(*this, iface, 3, SmbiosGetNext);
                break;
            default:
                break;
            }
            // Without this entry this_is would reject the stub's first call on the interface.
            w.interfaces[iface] = known->kind;
        }
        out_uintn(*this, out, iface, "LocateProtocol out");
        return EFI_SUCCESS;
    }
    case GetVariable: {
        const u64 name = a.pointer();
        const u64 vendor = a.pointer();
        const u64 attributes_out = a.pointer();
        const u64 size_in_out = a.pointer();
        const u64 data = a.pointer();
        const u64 units = need_text16(name, "GetVariable name");
        need_readable(vendor, 16, "GetVariable vendor");
        const u64 given = read_uintn(*this, size_in_out, "GetVariable size");
        const std::u16string key(reinterpret_cast<const char16_t *>(name), units);
        // What a variable holds is drawn at the first question about it, unless the stub has set
        // it before.
        if (w.variables.count(key) == 0) {
            variable &v = w.variables[key];
            const u8 b = in.byte();
            // By default there is a memory-overwrite control and nothing else.
            v.present = b == 0 ? key == u"MemoryOverwriteRequestControl" : (b & 1) != 0;
            if (v.present) {
                const u8 s = in.byte();
                // Zero gives one byte, 1 up to 4095, and others up to 79. A variable can be
                // present with no bytes at all.
                v.data.resize(s == 0 ? 1 : s == 1 ? in.word() % 4096 : s % 80);
                in.fill(v.data.data(), v.data.size());
                v.attributes = in.byte() == 0 ? 7 : in.dword();
            }
        }
        const variable &v = w.variables[key];
        const EFI_STATUS status = in.verdict();
        if (status != EFI_SUCCESS)
            return status;
        if (!v.present)
            return EFI_NOT_FOUND;
        const u8 lie = in.byte();
        const u64 told = lie == 0 ? v.data.size() : lie == 1 ? in.quad() : v.data.size() + lie;
        // Null data asks for the size, whatever size was given. told may be a lie here as well, so
        // the stub can come back with a buffer that is still too small or much too large.
        if (data == 0 || given < v.data.size()) {
            out_uintn(*this, size_in_out, told, "GetVariable size");
            return EFI_BUFFER_TOO_SMALL;
        }
        // All bytes are copied, even when the size told below is another.
        put(data, v.data.data(), v.data.size(), "GetVariable data");
        if (attributes_out != 0)
            put(attributes_out, &v.attributes, 4, "GetVariable attributes");
        out_uintn(*this, size_in_out, told, "GetVariable size");
        return EFI_SUCCESS;
    }
    case SetVariable: {
        const u64 name = a.pointer();
        const u64 vendor = a.pointer();
        a.uintn();
        const u64 bytes = a.uintn();
        const u64 data = a.pointer();
        const u64 units = need_text16(name, "SetVariable name");
        need_readable(vendor, 16, "SetVariable vendor");
        need_readable(data, bytes, "SetVariable data");
        const EFI_STATUS status = in.verdict();
        if (status != EFI_SUCCESS)
            return status;
        variable &v = w.variables[std::u16string(reinterpret_cast<const char16_t *>(name), units)];
        // Setting no bytes deletes the variable. Its entry stays, so a later GetVariable finds it
        // absent and does not draw a new one.
        v.present = bytes != 0;
        v.data.assign(reinterpret_cast<const u8 *>(data), reinterpret_cast<const u8 *>(data) + bytes);
        return EFI_SUCCESS;
    }
    case OutputString:
        this_is(fam_con_out);
        need_text16(a.pointer(), "OutputString text");
        return in.verdict();
    case ReadKeyStroke: {
        this_is(fam_con_in);
        const u64 key = a.pointer();
        need_readable(key, 4, "ReadKeyStroke key");
        const EFI_STATUS status = in.verdict();
        if (status == EFI_SUCCESS) {
            // A key is two 16-bit numbers, the scan code and the character, drawn here together.
            const u32 stroke = in.dword();
            put(key, &stroke, 4, "ReadKeyStroke key");
        }
        return status;
    }
    case AttributeGet: {
        this_is(fam_attribute);
        a.quad();
        a.quad();
        const u64 out = a.pointer();
        need_readable(out, 8, "GetMemoryAttributes out");
        const EFI_STATUS status = in.verdict();
        if (status == EFI_SUCCESS) {
            const u64 attributes = in.byte() == 0 ? EFI_MEMORY_XP : in.quad();
            put(out, &attributes, 8, "GetMemoryAttributes out");
        }
        return status;
    }
    case AttributeSet:
    case AttributeClear: {
        this_is(fam_attribute);
        const u64 base = a.quad();
        const u64 length = a.quad();
        // The memory-attribute protocol works on whole pages, so a partial page, an empty range or
        // one that wraps past 2^64 is the stub's error.
        if (length == 0 || base % page != 0 || length % page != 0 || base + length < base)
            fault("%s over [%#lx, +%#lx)", function_names[function], base, length);
        return in.verdict();
    }
    case GcdGetDescriptor: {
        const u64 address = a.quad();
        const u64 out = a.pointer();
        // The two handles at the end are what differs in size. The fields filled in below have the
        // same offsets in both widths.
        const u64 bytes = wide ? 0x38 : 0x30;
        need_readable(out, bytes, "GetMemorySpaceDescriptor out");
        if (!w.gcd_made) {
            w.gcd_made = true;
            w.gcd_mode = in.byte();
        }
        const EFI_STATUS status = in.verdict();
        if (status != EFI_SUCCESS)
            return status;
        u8 d[0x38] = {};
        // An ordinary range of 16 MiB from the 1 MiB boundary below the address: 0x1234567 gives
        // 0x1200000 to 0x2200000, so the address lies inside.
        u64 base = address & ~u64{0xF'FFFF};
        u64 length = 0x100'0000;
        u64 attributes = EFI_MEMORY_XP | EFI_MEMORY_WB;
        u32 type = 2;
        // The mode was drawn once, so the firmware keeps to one kind of oddity for the whole run.
        switch (w.gcd_mode % 8) {
        case 1: length = 0; break;                    // a descriptor of no length
        case 2: base = address + 0x1000; break;       // one that starts past the address
        case 3: base = address; length = ~u64{0}; break;  // one whose end wraps
        case 4: base = address - 0x2000; length = 0x1000; break;  // one that ends before it
        case 5:
            base = in.quad();
            length = in.quad();
            attributes = in.quad();
            type = in.dword();
            break;
        default: break;
        }
        std::memcpy(d + 0x00, &base, 8);
        std::memcpy(d + 0x08, &length, 8);
        std::memcpy(d + 0x18, &attributes, 8);
        std::memcpy(d + 0x20, &type, 4);
        put(out, d, bytes, "GetMemorySpaceDescriptor out");
        return EFI_SUCCESS;
    }
    case GcdSetAttributes: {
        const u64 base = a.quad();
        const u64 length = a.quad();
        // Unlike the memory-attribute calls this does not ask for page boundaries.
        if (length == 0 || base + length < base)
            fault("SetMemorySpaceAttributes over [%#lx, +%#lx)", base, length);
        return in.verdict();
    }
    case AcceptMemory:
        this_is(fam_acceptance);
        return in.verdict();
    case GopQueryMode: {
        const u64 self = this_is(fam_gop);
        const u32 mode = static_cast<u32>(a.uintn());
        const u64 size_out = a.pointer();
        const u64 info_out = a.pointer();
        need_readable(size_out, wide ? 8 : 4, "QueryMode size");
        need_readable(info_out, wide ? 8 : 4, "QueryMode info");
        // Always found: this_is has shown that self is a graphics interface, and those are made
        // only together with an entry in gops.
        gop *g = nullptr;
        for (gop &candidate : w.gops)
            if (candidate.interface == self)
                g = &candidate;
        const EFI_STATUS status = in.verdict();
        if (status != EFI_SUCCESS)
            return status;
        if (mode >= g->max_mode)
            return EFI_INVALID_PARAMETER;
        // The told count can exceed the 256 entries held, and without this test such a mode would
        // index past them.
        if (mode >= g->modes.size())
            return EFI_DEVICE_ERROR;
        gop_mode_info &m = g->modes[mode];
        if (!m.made) {
            m.made = true;
            // Five sizes in turn and three formats: mode 2 is 960 by 720 in format 2.
            const u32 sane[] = {0, 640 + 160 * (mode % 5), 480 + 120 * (mode % 5), mode % 3, 0, 0, 0, 0, 1024};
            std::memcpy(m.info, sane, sizeof sane);
            if (in.byte() != 0)
                in.fill(m.info, sizeof m.info);
            const u8 s = in.byte();
            m.info_bytes = s == 0 ? 0x24 : s % 0x30;
        }
        // A fresh pool block for each query, which the stub has to free.
        const u64 info = take(m.info_bytes, 16, region_kind::pool);
        if (info == 0)
            return EFI_OUT_OF_RESOURCES;
        std::memcpy(reinterpret_cast<void *>(info), m.info, m.info_bytes < 0x24 ? m.info_bytes : 0x24);
        out_uintn(*this, size_out, m.info_bytes, "QueryMode size");
        out_uintn(*this, info_out, info, "QueryMode info");
        return EFI_SUCCESS;
    }
    case GopSetMode: {
        const u64 self = this_is(fam_gop);
        const u32 mode = static_cast<u32>(a.uintn());
        const EFI_STATUS status = in.verdict();
        if (status != EFI_SUCCESS)
            return status;
        for (gop &g : w.gops) {
            if (g.interface != self)
                continue;
            if (mode >= g.max_mode || mode >= g.modes.size())
                return EFI_UNSUPPORTED;
            std::memcpy(reinterpret_cast<void *>(g.mode_record + 4), &mode, 4);
            // The current information changes only for a mode that QueryMode has settled. For any
            // other the mode number moves on and the old information stays.
            if (g.modes[mode].made) {
                // A new record, because the new information may be longer than the room of the old
                // one.
                const u64 info = firmware_bytes(*this, g.modes[mode].info_bytes);
                std::memcpy(reinterpret_cast<void *>(info), g.modes[mode].info,
                            g.modes[mode].info_bytes < 0x24 ? g.modes[mode].info_bytes : 0x24);
                write_member(g.mode_record, 0x08, 0x08, info);
                write_member(g.mode_record, 0x10, 0x0c, g.modes[mode].info_bytes);
            }
        }
        return EFI_SUCCESS;
    }
    case PciRead:
    case PciWrite: {
        const u64 self = this_is(fam_pci);
        const u64 width = a.uintn();
        const u32 offset = static_cast<u32>(a.uintn());
        const u64 count = a.uintn();
        const u64 buffer = a.pointer();
        // Lets through just one aligned 16-bit word in the first 0x40 bytes, which is what config
        // holds; 0x3E is the last offset.
        if (width != 1 || count != 1 || offset % 2 != 0 || offset >= 0x40)
            fault("%s of width %lu, offset %#x, count %lu", function_names[function], width, offset, count);
        need_readable(buffer, 2, "PCI configuration word");
        const EFI_STATUS status = in.verdict();
        if (status != EFI_SUCCESS)
            return status;
        for (pci &p : w.pcis) {
            if (p.interface != self)
                continue;
            if (p.read_fails)
                return EFI_DEVICE_ERROR;
            if (function == PciRead)
                put(buffer, &p.config[offset / 2], 2, "PCI configuration word");
            else
                std::memcpy(&p.config[offset / 2], reinterpret_cast<const void *>(buffer), 2);
        }
        return EFI_SUCCESS;
    }
    case PciGetLocation: {
        const u64 self = this_is(fam_pci);
        u64 outs[4];
        // All four pointers are checked before the verdict and before any is written.
        for (u64 &o : outs) {
            o = a.pointer();
            need_readable(o, wide ? 8 : 4, "GetLocation out");
        }
        const EFI_STATUS status = in.verdict();
        if (status != EFI_SUCCESS)
            return status;
        for (const pci &p : w.pcis)
            if (p.interface == self)
                for (int i = 0; i < 4; ++i)
                    out_uintn(*this, outs[i], p.location[i], "GetLocation out");
        return EFI_SUCCESS;
    }
    case GetEventLog: {
        const u64 self = a.pointer();
        auto it = w.interfaces.find(self);
        if (it == w.interfaces.end() || (it->second != fam_tcg2 && it->second != fam_cc))
            fault("GetEventLog on %#lx, which is no measurement protocol", self);
        const u32 format = static_cast<u32>(a.uintn());
        const u64 location_out = a.pointer();
        const u64 last_out = a.pointer();
        const u64 truncated_out = a.pointer();
        // Both addresses are physical ones of 8 bytes in either width.
        need_readable(location_out, 8, "GetEventLog location");
        need_readable(last_out, 8, "GetEventLog last entry");
        need_readable(truncated_out, 1, "GetEventLog truncated");
        if (format != 1 && format != 2)
            fault("GetEventLog in format %u", format);
        const EFI_STATUS status = in.verdict();
        if (status != EFI_SUCCESS)
            return status;
        // One log for each protocol and format, so repeated calls give the same addresses.
        auto &log = w.logs[{it->second, format}];
        // Two zeros mean that no log is held. The answer without a log leaves them so, and the
        // next call draws again.
        if (log.first == 0 && log.second == 0) {
            std::vector<u8> bytes;
            const u8 kind = in.byte();
            if (kind % 4 == 0) {
                // A Spec ID event and two events with SHA-1 and SHA-256
                // digests (format 2), or two 1.2 events.
                if (format == 2) {
                    // A header of 32 bytes in the 1.2 form and 0x25 bytes of data.
                    u8 spec[0x20 + 0x25] = {};
                    const u32 header[] = {0, 3};
                    std::memcpy(spec, header, 8);
                    const u32 event_size = 0x25;
                    std::memcpy(spec + 0x1c, &event_size, 4);
                    std::memcpy(spec + 0x20, "Spec ID Event03", 16);
                    const u32 algorithms = in.byte() == 0 ? 2 : in.dword();
                    std::memcpy(spec + 0x38, &algorithms, 4);
                    // Pairs of algorithm and digest size: 4 is SHA-1 with 20 bytes, 11 is SHA-256
                    // with 32.
                    const u16 sizes[] = {4, 20, 11, 32};
                    std::memcpy(spec + 0x3c, sizes, 8);
                    bytes.assign(spec, spec + sizeof spec);
                    for (int e = 0; e < 2; ++e) {
                        // Head, two digests with their 2-byte identifiers, size field and data: 80
                        // bytes. The second digest starts at 12 + 22 = 34, the size at 34 + 34 =
                        // 68.
                        std::vector<u8> ev(12 + 22 + 34 + 4 + 8, 0);
                        const u32 head[] = {static_cast<u32>(e), 13, 2};
                        std::memcpy(ev.data(), head, 12);
                        ev[12] = 4;
                        ev[34] = 11;
                        // The size may claim up to 0x7FFF bytes while 8 follow, so a walk by these
                        // sizes can leave the events and end up in the slack.
                        const u32 data_bytes = in.byte() == 0 ? 8 : in.word() % 0x8000;
                        std::memcpy(&ev[68], &data_bytes, 4);
                        bytes.insert(bytes.end(), ev.begin(), ev.end());
                    }
                } else {
                    for (int e = 0; e < 2; ++e) {
                        std::vector<u8> ev(32 + 8, 0);
                        const u32 data_bytes = in.byte() == 0 ? 8 : in.word() % 0x8000;
                        std::memcpy(&ev[0x1c], &data_bytes, 4);
                        bytes.insert(bytes.end(), ev.begin(), ev.end());
                    }
                }
            } else if (kind % 4 == 1) {
                bytes.resize(in.word() % 4096);
                in.fill(bytes.data(), bytes.size());
            }
            if (!bytes.empty()) {
                // A real log holds its first event whole: its claimed size
                // stays within the slack behind the log.
                if (bytes.size() >= 0x20) {
                    u32 first_size;
                    std::memcpy(&first_size, &bytes[0x1c], 4);
                    first_size %= record_slack / 2;
                    std::memcpy(&bytes[0x1c], &first_size, 4);
                }
                // The last entry lies in the log, or (a firmware gone wrong)
                // before it.
                const u8 l = in.byte();
                const u64 last_offset = bytes.size() > 80 ? bytes.size() - 80 : 0;
                // Zero points at the second event: 80 bytes before the end in format 2, at 40 in
                // format 1. With 1 the entry lies before the log, as ~5 is -6 and lands six bytes
                // ahead of it.
                const u64 last = l == 0 ? (format == 2 ? last_offset : 40)
                                 : l == 1 ? ~u64{in.word()}
                                          : (l + u64{in.word()}) % bytes.size();
                // May lengthen the log, so it has to come before the region is sized and filled.
                fit_last_event(bytes, last, format);
                const u64 region = firmware_bytes(*this, bytes.size() + record_slack);
                std::memcpy(reinterpret_cast<void *>(region), bytes.data(), bytes.size());
                log.first = region;
                log.second = region + last;
            } else if (kind % 4 == 2) {
                log.first = 0;
                log.second = 0;
            } else {
                // A log address with nothing but zeros behind it. A random log that came out with
                // no bytes also ends up here.
                log.first = firmware_bytes(*this, record_slack);
                log.second = in.byte() == 0 ? 0 : log.first - in.word();
            }
        }
        const u8 truncated = 0;
        put(location_out, &log.first, 8, "GetEventLog location");
        put(last_out, &log.second, 8, "GetEventLog last entry");
        put(truncated_out, &truncated, 1, "GetEventLog truncated");
        return EFI_SUCCESS;
    }
    case HashLogExtendEvent: {
        const u64 self = a.pointer();
        auto it = w.interfaces.find(self);
        if (it == w.interfaces.end() || (it->second != fam_tcg2 && it->second != fam_cc))
            fault("HashLogExtendEvent on %#lx, which is no measurement protocol", self);
        a.quad();
        const u64 data = a.quad();
        const u64 length = a.quad();
        const u64 event = a.pointer();
        need_readable(data, length, "HashLogExtendEvent data");
        need_readable(event, 4, "HashLogExtendEvent event");
        // The event structure starts with its own full size, so the first 4 bytes are checked
        // alone before the rest can be.
        u32 size;
        std::memcpy(&size, reinterpret_cast<const void *>(event), 4);
        need_readable(event, size, "HashLogExtendEvent event");
        return in.verdict();
    }
    case MapPcrToMrIndex: {
        this_is(fam_cc);
        a.uintn();
        const u64 out = a.pointer();
        need_readable(out, 4, "MapPcrToMrIndex out");
        const EFI_STATUS status = in.verdict();
        if (status == EFI_SUCCESS) {
            const u32 index = in.byte() == 0 ? 2 : in.dword();
            put(out, &index, 4, "MapPcrToMrIndex out");
        }
        return status;
    }
    case LoadFile: {
        this_is(fam_lf2);
        a.pointer();
        a.uintn();
        const u64 size_in_out = a.pointer();
        const u64 buffer = a.pointer();
        const u64 given = read_uintn(*this, size_in_out, "LoadFile size");
        // Size and lie are settled at the first call, even if the verdict then fails it.
        if (!w.lf2_made) {
            w.lf2_made = true;
            const u8 s = in.byte();
            w.lf2_size = s == 0 ? 0x3000 : s == 1 ? in.quad() : s == 2 ? 0 : u64{in.word()} * s;
            w.lf2_lie = in.byte();
        }
        const EFI_STATUS status = in.verdict();
        // With a lie of 1 the told size is drawn again on each call, so it can differ between the
        // question for the size and the loading call.
        const u64 told = w.lf2_lie == 0 ? w.lf2_size : w.lf2_lie == 1 ? in.quad() : w.lf2_size + w.lf2_lie;
        if (status != EFI_SUCCESS) {
            if (status == EFI_BUFFER_TOO_SMALL)
                out_uintn(*this, size_in_out, told, "LoadFile size");
            return status;
        }
        if (buffer == 0 || given < w.lf2_size) {
            out_uintn(*this, size_in_out, told, "LoadFile size");
            return EFI_BUFFER_TOO_SMALL;
        }
        // The true size is checked and filled, whatever size is told afterwards.
        need_readable(buffer, w.lf2_size, "LoadFile buffer");
        std::memset(reinterpret_cast<void *>(buffer), 0x3C, w.lf2_size);
        out_uintn(*this, size_in_out, told, "LoadFile size");
        return EFI_SUCCESS;
    }
    case ConvertTextToDevicePath: {
        const u64 text = a.pointer();
        const u64 units = need_text16(text, "ConvertTextToDevicePath text");
        const u8 kind = in.byte();
        if (kind % 8 == 1)
            return 0;  // a text that names no device
        // A hardware node, then what remains on the volume, then the end.
        std::vector<u8> path = {1, 1, 6, 0, 0, 0};
        // The offset behind the hardware node, where the file's part of the path begins.
        const u64 remaining = path.size();
        if (kind % 8 == 2) {
            const u8 node[] = {3, 5, 6, 0, 1, 2};  // a messaging node: no file path
            path.insert(path.end(), node, node + 6);
        } else {
            std::u16string name(reinterpret_cast<const char16_t *>(text), units);
            if (kind % 8 == 3)
                name = token_text(in, in.byte());
            // A file-path node of the name, or of a length of the input's,
            // cutting the name or padding it with zeros.
            const u64 claimed = 4 + 2 * (name.size() + 1);
            const u16 length = kind % 8 == 4 ? static_cast<u16>(4 + in.word() % 1024) : static_cast<u16>(claimed);
            std::vector<u8> node(length, 0);
            node[0] = 4;
            node[1] = 4;
            node[2] = static_cast<u8>(length);
            node[3] = static_cast<u8>(length >> 8);
            // Copies what fits behind the header. With a length of 10 for "abc", which needs 12,
            // the three units go in and the terminator does not.
            std::memcpy(&node[4], name.c_str(), (length < claimed ? length : claimed) - 4);
            path.insert(path.end(), node.begin(), node.end());
        }
        const u8 end[] = {0x7F, 0xFF, 4, 0};
        path.insert(path.end(), end, end + 4);
        const u64 address = firmware_bytes(*this, path.size());
        std::memcpy(reinterpret_cast<void *>(address), path.data(), path.size());
        // LocateDevicePath looks the path up here and moves the stub on to the remaining part.
        w.text_paths[address] = address + remaining;
        return address;
    }
    case OpenVolume: {
        this_is(fam_fs);
        const u64 out = a.pointer();
        need_readable(out, wide ? 8 : 4, "OpenVolume out");
        const EFI_STATUS status = in.verdict();
        if (status != EFI_SUCCESS)
            return status;
        // Each call opens a root of its own, and ExitBootServices expects every one of them to be
        // closed.
        const u64 root = make_interface(*this, 10, 8);
        set_slot(*this, root, 0, FileOpen, 8, 8);
        set_slot(*this, root, 1, FileClose, 8, 8);
        set_slot(*this, root, 3, FileRead, 8, 8);
        set_slot(*this, root, 7, FileGetInfo, 8, 8);
        w.interfaces[root] = fam_file;
        w.files[root] = {true};
        out_uintn(*this, out, root, "OpenVolume out");
        return EFI_SUCCESS;
    }
    case FileOpen:
    case FileClose:
    case FileRead:
    case FileGetInfo: {
        const u64 self = this_is(fam_file);
        file &f = w.files[self];
        if (!f.open)
            fault("%s on a file the stub already closed", function_names[function]);
        if (function == FileClose) {
            // No verdict is drawn, so closing succeeds each time. The entry has to stay for the
            // check above.
            f.open = false;
            return EFI_SUCCESS;
        }
        if (function == FileOpen) {
            const u64 out = a.pointer();
            const u64 name = a.pointer();
            const u64 mode = a.quad();
            need_readable(out, wide ? 8 : 4, "File.Open out");
            need_text16(name, "File.Open name");
            // Files are opened from the root and for reading, which is mode 1.
            if (!f.root || mode != 1)
                fault("File.Open on a file or in mode %#lx", mode);
            const EFI_STATUS status = in.verdict();
            if (status != EFI_SUCCESS)
                return status;
            const u64 opened = make_interface(*this, 10, 8);
            // An opened file gets no Open function, so its slot keeps Unexpected and a call of it
            // ends the run.
            set_slot(*this, opened, 1, FileClose, 8, 8);
            set_slot(*this, opened, 3, FileRead, 8, 8);
            set_slot(*this, opened, 7, FileGetInfo, 8, 8);
            w.interfaces[opened] = fam_file;
            file fresh{false};
            const u8 s = in.byte();
            switch (s % 8) {
            case 1: fresh.size = 0; break;
            case 2: fresh.size = in.quad(); break;
            case 3: fresh.size = in.word(); break;
            case 4: fresh.size = 0x30'0000 + in.word(); break;
            // Just below 2^64, where adding to the size or rounding it up wraps.
            case 5: fresh.size = ~u64{0} - in.word(); break;
            default: fresh.size = 5000; break;
            }
            fresh.read_mode = in.byte();
            w.files[opened] = fresh;
            out_uintn(*this, out, opened, "File.Open out");
            return EFI_SUCCESS;
        }
        if (function == FileRead) {
            const u64 size_in_out = a.pointer();
            const u64 buffer = a.pointer();
            const u64 asked = read_uintn(*this, size_in_out, "File.Read size");
            const EFI_STATUS status = in.verdict();
            if (status != EFI_SUCCESS)
                return status;
            // Cannot wrap, as the position never passes the size; at the end of the file it is 0.
            const u64 left = f.size - f.position;
            u64 count = asked < left ? asked : left;
            need_readable(buffer, count, "File.Read buffer");
            std::memset(reinterpret_cast<void *>(buffer), 0x5A, count);
            // The position moves by what was written. The lies below change only the number told,
            // so the next read goes on from the true place.
            f.position += count;
            u64 told = count;
            switch (f.read_mode % 8) {
            case 1: told = 0; break;                  // nothing arrives
            case 2: told = asked + 1 + in.word(); break;  // more than was asked
            case 3: told = count / 2; break;
            default: break;
            }
            out_uintn(*this, size_in_out, told, "File.Read size");
            return EFI_SUCCESS;
        }
        const u64 guid = a.pointer();
        const u64 size_in_out = a.pointer();
        const u64 buffer = a.pointer();
        need_readable(guid, 16, "File.GetInfo GUID");
        if (!same_guid(guid, EFI_FILE_INFO_ID))
            fault("File.GetInfo of another information type");
        const u64 given = read_uintn(*this, size_in_out, "File.GetInfo size");
        const EFI_STATUS status = in.verdict();
        if (status != EFI_SUCCESS)
            return status;
        // The fixed part of the file information, 0x50 bytes, and the terminator of an empty name.
        // Its own size, the file size and the physical size come first; the rest stays zero.
        u8 info[0x52] = {};
        const u64 info_bytes = sizeof info;
        std::memcpy(info, &info_bytes, 8);
        std::memcpy(info + 8, &f.size, 8);
        std::memcpy(info + 16, &f.size, 8);
        // The size needed is told truthfully here, unlike in the other calls that ask for a larger
        // buffer.
        if (given < info_bytes) {
            out_uintn(*this, size_in_out, info_bytes, "File.GetInfo size");
            return EFI_BUFFER_TOO_SMALL;
        }
        put(buffer, info, info_bytes, "File.GetInfo buffer");
        out_uintn(*this, size_in_out, info_bytes, "File.GetInfo size");
        return EFI_SUCCESS;
    }
    case GetRng: {
        this_is(fam_rng);
        const u64 algorithm = a.pointer();
        const u64 bytes = a.uintn();
        const u64 buffer = a.pointer();
        if (algorithm != 0)
            need_readable(algorithm, 16, "GetRNG algorithm");
        need_readable(buffer, bytes, "GetRNG buffer");
        const EFI_STATUS status = in.verdict();
        // A fixed pattern of 0x07, 0x18, 0x29 and so on, so a request for many bytes uses up no
        // input.
        if (status == EFI_SUCCESS)
            for (u64 i = 0; i < bytes; ++i)
                reinterpret_cast<u8 *>(buffer)[i] = static_cast<u8>(0x11 * i + 7);
        return status;
    }
    case AppleGetAll: {
        this_is(fam_props);
        const u64 buffer = a.pointer();
        const u64 size_in_out = a.pointer();
        need_readable(size_in_out, 4, "Apple.GetAll size");
        u32 given;
        // The size has 32 bits in both widths.
        std::memcpy(&given, reinterpret_cast<const void *>(size_in_out), 4);
        if (!w.props_made) {
            w.props_made = true;
            w.props_mode = in.byte();
            const u8 s = in.byte();
            w.props_size = s == 0 ? 100 : s == 1 ? in.dword() : s;
        }
        u32 answer = w.props_size;
        EFI_STATUS status = in.verdict();
        switch (w.props_mode % 8) {
        // The call without a buffer is left to the verdict, here and in the next two modes, so the
        // stub can still learn a size and go on to the filling call.
        case 1:  // always too small, at the same size
            if (buffer != 0)
                status = EFI_BUFFER_TOO_SMALL;
            break;
        case 2:  // always too small, a little more each time
            if (buffer != 0) {
                status = EFI_BUFFER_TOO_SMALL;
                // Always 8 more than the buffer offered: 100 is answered with 108, 108 with 116. A
                // stub without a limit on its retries would run into the call budget.
                answer = w.props_size = given + 8;
            }
            break;
        case 3:  // the filling call fails and leaves a size behind
            if (buffer != 0) {
                status = EFI_DEVICE_ERROR;
                answer = w.props_size + in.word();
            }
            break;
        default: break;
        }
        // Keeps a success from being told when nothing could be filled, as with any first call
        // that asks for the size.
        if (status == EFI_SUCCESS && (buffer == 0 || given < w.props_size))
            status = EFI_BUFFER_TOO_SMALL;
        if (status == EFI_SUCCESS) {
            need_readable(buffer, w.props_size, "Apple.GetAll buffer");
            std::memset(reinterpret_cast<void *>(buffer), property_byte, w.props_size);
        }
        // Written on every outcome, so after a failure the stub's size variable may hold a number
        // that no filled buffer stands behind.
        put(size_in_out, &answer, 4, "Apple.GetAll size");
        return status;
    }
    case AppleSetOsVersion:
    case AppleSetOsVendor: {
        // These functions take no interface argument, so the text comes first and this_is is not
        // used.
        const u64 text = a.pointer();
        need_readable(text, 1, "set_os text");
        // Each round checks the byte that the next loop condition reads; the first one was checked
        // above.
        for (u64 i = 0; reinterpret_cast<const char *>(text)[i] != 0; ++i)
            need_readable(text + i + 1, 1, "set_os text");
        return in.verdict();
    }
    case SmbiosGetNext: {
        this_is(fam_smbios);
        const u64 handle = a.pointer();
        const u64 type = a.pointer();
        const u64 record_out = a.pointer();
        need_readable(handle, 2, "Smbios.GetNext handle");
        if (type != 0)
            need_readable(type, 1, "Smbios.GetNext type");
        need_readable(record_out, wide ? 8 : 4, "Smbios.GetNext record");
        const EFI_STATUS status = in.verdict();
        if (status != EFI_SUCCESS)
            return status;
        // Type 1, length 8, a handle of 1, then the string numbers 1 and 2 for maker and product.
        std::vector<u8> record = {1, 8, 1, 0, 1, 2, 0, 0};
        const char *strings[] = {"Apple Inc.", "MacBookPro14,3"};
        std::vector<u8> set;
        if (in.byte() == 0) {
            for (const char *s : strings)
                set.insert(set.end(), s, s + std::strlen(s) + 1);
        } else {
            record[1] = in.byte();
            // The record becomes as long as its length byte claims, but keeps at least the type
            // and length bytes.
            record.resize(record[1] < 2 ? 2 : record[1], 0);
            if (record.size() > 5)
                record[5] = in.byte();
            // The set is drawn without regard to the string number in byte 5, which may therefore
            // name a string that is not there.
            set.resize(in.byte());
            in.fill(set.data(), set.size());
            set.push_back(0);
        }
        // SMBIOS ends a string set with an empty string. Together with the terminator before it
        // this gives the two zeros a reader stops at.
        set.push_back(0);
        record.insert(record.end(), set.begin(), set.end());
        const u64 address = firmware_bytes(*this, record.size());
        std::memcpy(reinterpret_cast<void *>(address), record.data(), record.size());
        out_uintn(*this, record_out, address, "Smbios.GetNext record");
        return EFI_SUCCESS;
    }
    default:
        break;
    }
    fault("%s has no answer", function_names[function]);
}

// --- What the stub leaves behind -----------------------------------------------------

namespace {
// Goes by regions_ and not by the sanitizer as need_readable does, so the stub's own stack and
// globals do not count: what is handed on has to lie in a live allocation. Zero bytes pass with
// any address.
void need_held(const firmware &fw, u64 address, u64 bytes, const char *what)
{
    if (bytes == 0)
        return;
    if (fw.region_holding(address, bytes) == nullptr)
        fault("%s: [%#lx, +%#lx) lies outside every live allocation", what, address, bytes);
}

// Copies the value, so the address need not be aligned for T.
template <typename T> T read_at(u64 address)
{
    T value;
    std::memcpy(&value, reinterpret_cast<const void *>(address), sizeof value);
    return value;
}

void check_installed(const firmware &fw, const EFI_GUID &guid, u64 table)
{
    // The table has to be the very start of a live pool block. Page allocations and addresses
    // inside a block fail.
    const region *r = fw.region_holding(table, 1);
    if (r == nullptr || r->address != table || r->kind != region_kind::pool)
        fault("a configuration table installed by the stub at %#lx is no live pool allocation", table);
    // The length the table's own fields give, compared with the allocation at the end. A GUID not
    // listed here claims nothing and has only the test above to pass.
    u64 claimed = 0;
    if (efi_guid_equal(guid, ORVAN_EFI_INITRD_MEDIA_GUID)) {
        claimed = 16;
        need_held(fw, table, 16, "the RAM disk table");
        // The table holds an address and a size. Both the table and the data it names have to be
        // in live allocations.
        need_held(fw, read_at<u64>(table), read_at<u64>(table + 8), "the RAM disk the table names");
    } else if (efi_guid_equal(guid, RANDOM_SEED_CONFIG_GUID)) {
        claimed = 4 + u64{read_at<u32>(table)};
    } else if (efi_guid_equal(guid, TPM_EVENT_LOG_CONFIG_GUID)) {
        claimed = 12 + u64{read_at<u32>(table)};
    } else if (efi_guid_equal(guid, BOOT_MEMORY_MAP_CONFIG_GUID)) {
        const auto *map = reinterpret_cast<const efi_memory_map_buffer *>(table);
        claimed = 0x28 + map->buffer_bytes;
        // The map must fit its buffer; the buffer itself is held against the allocation below.
        if (map->map_bytes > map->buffer_bytes)
            fault("the published memory map claims %#lx bytes in a buffer of %#lx", map->map_bytes,
                  map->buffer_bytes);
    } else if (efi_guid_equal(guid, UNACCEPTED_BITMAP_CONFIG_GUID)) {
        claimed = 0x18 + read_at<u64>(table + 16);
    }
    char what[64];
    std::snprintf(what, sizeof what, "the configuration table %08x-%04x-... installed by the stub", guid.Data1,
                  guid.Data2);
    need_held(fw, table, claimed, what);
}
}  // namespace

void firmware::check_exit() const
{
    // Runs from Exit and from check_handover, so tables are examined whichever way the stub ends.
    for (const auto &entry : w_->installed)
        check_installed(*this, entry.first, entry.second);
}

void firmware::check_handover(const boot_parameter_block &block) const
{
    if (!boot_services_ended)
        fault("the stub entered the kernel with boot services running");
    check_exit();

    const u64 cmdline = command_line_address(block);
    // A command line outside the live allocations is left alone, since no allocation says where it
    // has to end.
    if (cmdline != 0 && region_holding(cmdline, 1) != nullptr) {
        const region *r = region_holding(cmdline, 1);
        // The bytes from the text to the end of its region: a text at 0x5010 in a region of 0x100
        // bytes at 0x5000 has 0xF0.
        const u64 room = r->address + r->bytes - cmdline;
        if (::memchr(reinterpret_cast<const void *>(cmdline), 0, room) == nullptr)
            fault("the command line has no terminator inside its allocation");
    }
    const u64 initrd = initrd_address(block);
    need_held(*this, initrd, initrd_size(block), "the RAM disk of the block");

    if (block.e820_count > 128)
        fault("e820_count %u", block.e820_count);
    const efi_loader_info &info = block.efi_loader_info;
    need_held(*this, memory_map_address(info), info.memory_map_bytes, "the block's EFI memory map");
    // Larger descriptors are fine, as readers step by the told size. Smaller ones would make a
    // reader take fields from the next descriptor.
    if (info.descriptor_size != 0 && info.descriptor_size < sizeof(EFI_MEMORY_DESCRIPTOR) &&
        info.memory_map_bytes != 0)
        fault("the block's EFI memory map has descriptors of %u bytes", info.descriptor_size);

    // Every record of the chain that the stub allocated holds its payload.
    u64 record = block.boot_protocol_header.extension_chain;
    // The bound ends the walk if the chain leads back into itself.
    for (unsigned n = 0; record != 0 && n < 100'000; ++n) {
        const region *r = region_holding(record, sizeof(extension_record));
        if (r == nullptr)
            break;  // the loader's own records
        // A record holds the next address at 0, its kind at 8 and the payload length at 12, with
        // the payload behind the struct.
        const u32 payload = read_at<u32>(record + 12);
        need_held(*this, record, sizeof(extension_record) + u64{payload}, "an extension record");
        // Fresh pool holds unwritten_byte and the properties protocol writes property_byte, so one
        // unwritten byte shows that the record is longer than what was filled.
        if (read_at<u32>(record + 8) == static_cast<u32>(extension_kind::ext_apple_properties) &&
            std::memchr(reinterpret_cast<const void *>(record + sizeof(extension_record)), unwritten_byte, payload) !=
                nullptr)
            fault("the device-properties record holds pool bytes the firmware never wrote");
        record = read_at<u64>(record);
    }
}

}  // namespace hostile

// The host's 32-bit call path: the token names the function; pointers stay
// whole (host pointers do not fit 32 bits), integers are cut to 32 bits by
// the firmware side, and the status comes back in the 32-bit form.
extern "C" u32 efi_call_firmware32(u32 function, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5, u64 a6, u64 a7, u64 a8)
{
    hostile::firmware &fw = hostile::current();
    if (fw.wide)
        hostile::fault("the 32-bit call path used with 64-bit firmware");
    // Checked before the subtraction below, which would wrap for a smaller number.
    if (function < hostile::token_base)
        hostile::fault("a 32-bit call of %#x, which is no function of the firmware", function);
    // The path carries eight arguments; the two zeros bring the array to the ten slots that
    // trampoline passes as well.
    const u64 slots[10] = {a1, a2, a3, a4, a5, a6, a7, a8, 0, 0};
    const EFI_STATUS status = fw.dispatch(function - hostile::token_base, slots);
    // Moves the error bit from 63 to 31: EFI_NOT_FOUND, 0x8000'0000'0000'000E, becomes
    // 0x8000'000E. A device path address returned this way passes unchanged, because the arena
    // lies below 2 GiB.
    return static_cast<u32>(status & 0x7FFF'FFFF) | static_cast<u32>(status >> 63) << 31;
}
