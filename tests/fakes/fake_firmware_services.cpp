/*
 * Gives the code under test firmware functions it can really call. Each one is a name and a body
 * kept in the shared state, and its position there is its id. A wide firmware's tables hold the
 * address of a trampoline compiled for that id, a narrow one's hold a token that call_service
 * turns back into the id. Both routes end in run_function, which logs the name and runs the body
 * over the raw argument slots. install_services has to run first, because it builds the state that
 * the bodies and extra() work on.
 */
#include "tests/fakes/fake_firmware.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "efi/firmware_call.hpp"

namespace fake {
namespace {
// One trampoline is compiled for each slot, so this caps the functions of one install. Tokens obey
// the same limit, although they need no trampoline.
constexpr unsigned function_slots = 160;
constexpr unsigned boot_LocateDevicePath = 20;
constexpr unsigned boot_HandleProtocol = 16;
constexpr unsigned runtime_GetVariable = 6;
constexpr unsigned runtime_SetVariable = 8;

// Null until the first install and replaced by each later one, so a reference taken from extra()
// must not be kept across installs.
std::unique_ptr<services> state;

// The common end of both call routes. A call after ExitBootServices, or to an id nobody
// registered, fails the test but still returns a status, so the caller carries on.
EFI_STATUS run_function(unsigned id, const u64 *slots)
{
    firmware &fw = current();
    if (fw.exited_boot_services) {
        ++fw.calls_after_exit;
        ADD_FAILURE() << "firmware function called after ExitBootServices";
        return EFI_UNSUPPORTED;
    }
    if (state == nullptr || id >= state->functions.size()) {
        ADD_FAILURE() << "call to fake function " << id << ", which does not exist";
        return EFI_UNSUPPORTED;
    }
    auto &[name, body] = state->functions[id];
    // Logged before the body runs, so a call that returns an error counts too.
    state->log.push_back(name);
    service_call args{fw.wide, slots};
    return body(args);
}

// A bare function address can't carry an id, so the id is a template argument and every slot has
// its own function. The ms_abi attribute matches the calling convention of UEFI on x86-64. Ten
// arguments are always picked up; past those the caller really passed, the slots hold leftovers,
// so a body must take only the ones its function has.
template <unsigned I>
u64 __attribute__((ms_abi)) trampoline(u64 a0, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5, u64 a6, u64 a7, u64 a8,
                                       u64 a9)
{
    const u64 slots[10] = {a0, a1, a2, a3, a4, a5, a6, a7, a8, a9};
    return run_function(I, slots);
}

template <unsigned... I> u64 trampoline_address(unsigned index, std::integer_sequence<unsigned, I...>)
{
    u64 address = 0;
    ((index == I ? (address = reinterpret_cast<u64>(&trampoline<I>)) : 0), ...);
    return address;
}

// A narrow slot gets only the low four bytes of the value. Copying bytes also allows addresses
// that are not aligned.
void write_slot(u64 address, u64 value, bool wide) { std::memcpy(reinterpret_cast<void *>(address), &value, wide ? 8 : 4); }

u64 read_uintn(u64 address, bool wide)
{
    // Cleared first, because a narrow read fills only the low four bytes.
    u64 value = 0;
    std::memcpy(&value, reinterpret_cast<const void *>(address), wide ? 8 : 4);
    return value;
}

std::u16string text_at(u64 address)
{
    std::u16string text;
    for (const char16_t *p = reinterpret_cast<const char16_t *>(address); *p != 0; ++p)
        text += *p;
    return text;
}

// Bytes of a device path up to, not including, its end node.
u64 path_length(u64 path)
{
    u64 length = 0;
    for (;;) {
        const u8 *node = reinterpret_cast<const u8 *>(path + length);
        // Only this pair ends the walk. Any other node is stepped over by the length in its bytes
        // 2 and 3: an 8-byte node followed by an end node gives 8.
        if (node[0] == 0x7F && node[1] == 0xFF)
            return length;
        u16 node_length;
        std::memcpy(&node_length, node + 2, 2);
        // A length below 4 doesn't even cover the node's own header, and a zero would keep the
        // loop on the same node for good.
        if (node_length < 4)
            return length;
        length += node_length;
    }
}

// Finds a registered path that is a prefix of the caller's. The first match in order of
// registration wins, not the longest, so register a longer path before its own prefix.
EFI_STATUS locate_device_path(service_call &a)
{
    const auto &guid = *reinterpret_cast<const EFI_GUID *>(a.pointer());
    const u64 path_in_out = a.pointer();
    const u64 handle_out = a.pointer();
    // The stub keeps device-path pointers in 64-bit variables, and host
    // pointers need all of them.
    u64 path = 0;
    std::memcpy(&path, reinterpret_cast<const void *>(path_in_out), 8);
    // Firmware reads through the pointer: NULL is a fault there, not an error.
    if (path == 0) {
        ADD_FAILURE() << "LocateDevicePath with a NULL device path";
        return EFI_INVALID_PARAMETER;
    }
    const u64 length = path_length(path);
    for (const auto &known : state->device_paths) {
        // The size is compared before the bytes, so memcmp stays within the caller's path.
        if (known.protocol != guid_text(guid) || known.bytes.size() > length ||
            std::memcmp(reinterpret_cast<const void *>(path), known.bytes.data(), known.bytes.size()) != 0)
            continue;
        a.out(handle_out, known.handle);
        // The caller's pointer moves on to what the match left over: after a 20-byte match it
        // points 20 bytes further, perhaps at the end node.
        a.out(path_in_out, path + known.bytes.size());
        return EFI_SUCCESS;
    }
    return EFI_NOT_FOUND;
}

// Answers the pairs of handle and protocol that a test added, and passes the others on to the
// firmware's own dispatch.
EFI_STATUS handle_protocol(service_call &a)
{
    const u64 handle = a.uintn();
    const auto &guid = *reinterpret_cast<const EFI_GUID *>(a.pointer());
    const u64 out = a.pointer();
    auto it = state->handle_protocols.find({handle, guid_text(guid)});
    if (it == state->handle_protocols.end())
        return current().dispatch(service::HandleProtocol, a.slots);
    a.out(out, it->second);
    return EFI_SUCCESS;
}

// The count goes up before the lookup, so calls are numbered from 1: a failure stored under {name,
// 2} hits the second call alone. Names are counted without regard to the vendor GUID.
EFI_STATUS injected(std::map<std::pair<std::u16string, unsigned>, EFI_STATUS> &failures,
                    std::map<std::u16string, unsigned> &counts, const std::u16string &name)
{
    auto it = failures.find({name, ++counts[name]});
    return it == failures.end() ? EFI_SUCCESS : it->second;
}

// These live outside the services object, so install has to clear them itself.
std::map<std::u16string, unsigned> get_counts, set_counts;

EFI_STATUS get_variable(service_call &a)
{
    const std::u16string name = text_at(a.pointer());
    const auto &guid = *reinterpret_cast<const EFI_GUID *>(a.pointer());
    const u64 attributes_out = a.pointer();
    const u64 size_in_out = a.pointer();
    const u64 data = a.pointer();
    state->variables_read.push_back(name);
    // Comes before the lookup, so a test can make a variable fail that doesn't exist.
    if (EFI_STATUS status = injected(state->get_failures, get_counts, name); status != EFI_SUCCESS)
        return status;
    auto it = state->variables.find({name, guid_text(guid)});
    if (it == state->variables.end())
        return EFI_NOT_FOUND;
    // The room must be read before the next line overwrites it with the needed size. With room for
    // 4 bytes and 10 stored, the caller gets 10 back with EFI_BUFFER_TOO_SMALL and no data.
    const u64 room = read_uintn(size_in_out, a.wide);
    a.out(size_in_out, it->second.data.size());
    if (room < it->second.data.size())
        return EFI_BUFFER_TOO_SMALL;
    if (attributes_out != 0)
        std::memcpy(reinterpret_cast<void *>(attributes_out), &it->second.attributes, 4);
    std::memcpy(reinterpret_cast<void *>(data), it->second.data.data(), it->second.data.size());
    // Lets a test report more than was copied: 10 bytes with a told_extra of 2 are reported as 12.
    a.out(size_in_out, it->second.data.size() + it->second.told_extra);
    return EFI_SUCCESS;
}

EFI_STATUS set_variable(service_call &a)
{
    const std::u16string name = text_at(a.pointer());
    const auto &guid = *reinterpret_cast<const EFI_GUID *>(a.pointer());
    const u32 attributes = static_cast<u32>(a.uintn());
    const u64 size = a.uintn();
    const u64 data = a.pointer();
    const u8 *bytes = reinterpret_cast<const u8 *>(data);
    // Recorded ahead of any injected failure, so tests see refused writes too. A null data pointer
    // is recorded as no bytes, whatever the size.
    state->variable_writes.push_back({name, attributes, std::vector<u8>(bytes, bytes + (data ? size : 0))});
    if (EFI_STATUS status = injected(state->set_failures, set_counts, name); status != EFI_SUCCESS)
        return status;
    const auto key = std::make_pair(name, guid_text(guid));
    // Either zero means delete, and deleting a variable that isn't there is an error.
    if (size == 0 || attributes == 0)
        return state->variables.erase(key) ? EFI_SUCCESS : EFI_NOT_FOUND;
    // Replaces the whole entry, so a told_extra set earlier is lost.
    state->variables[key] = {std::vector<u8>(bytes, bytes + size), attributes};
    return EFI_SUCCESS;
}

void install(firmware &fw)
{
    state = std::make_unique<services>();
    get_counts.clear();
    set_counts.clear();
    const u64 boot = efi_boot_services();
    const u64 runtime = efi_runtime_services();
    const auto put = [&](u64 table, unsigned index, const char *name, service_body body) {
        // The slots start 0x18 bytes into the table. Index 16 lands at 0x98 when wide and at 0x58
        // when narrow.
        write_slot(table + (fw.wide ? 0x18 + 8 * index : 0x18 + 4 * index), state->make_function(name, body), fw.wide);
    };
    put(boot, boot_LocateDevicePath, "LocateDevicePath", locate_device_path);
    put(boot, boot_HandleProtocol, "HandleProtocol", handle_protocol);
    put(runtime, runtime_GetVariable, "GetVariable", get_variable);
    put(runtime, runtime_SetVariable, "SetVariable", set_variable);
    state->log.clear();
}
}  // namespace

void install_services(firmware &fw) { install(fw); }

// A token just below the base wraps round to a huge id, which the range check in run_function
// catches.
EFI_STATUS call_service(u32 token, const u64 *slots) { return run_function(token - service_token_base, slots); }

void service_call::out(u64 address, u64 value) const { write_slot(address, value, wide); }

services &extra()
{
    if (state == nullptr) {
        std::fprintf(stderr, "no fake firmware is active\n");
        std::abort();
    }
    return *state;
}

unsigned services::count(const std::string &name) const
{
    unsigned n = 0;
    for (const auto &entry : log)
        n += entry == name;
    return n;
}

// Ids are handed out in order, so the id must be taken before the function is appended. A narrow
// table gets a token because its 4-byte slot can't hold any host function address.
u64 services::make_function(const std::string &name, service_body body)
{
    const unsigned id = static_cast<unsigned>(functions.size());
    if (id >= function_slots) {
        std::fprintf(stderr, "fake firmware: out of function slots\n");
        std::abort();
    }
    functions.emplace_back(name, std::move(body));
    if (!current().wide)
        return service_token_base + id;
    return trampoline_address(id, std::make_integer_sequence<unsigned, function_slots>{});
}

u64 services::make_interface(std::vector<std::pair<std::string, service_body>> members, unsigned start)
{
    firmware &fw = current();
    // Room is reckoned at 8 bytes a member for both widths, plus 8 zero bytes at the end. Three
    // members with a start of 8 take 40 bytes, at 8, 16 and 24 when wide or 8, 12 and 16 when
    // narrow.
    const u64 interface = fw.arena_alloc(start + 8 * members.size() + 8);
    std::memset(reinterpret_cast<void *>(interface), 0, start + 8 * members.size() + 8);
    for (size_t i = 0; i < members.size(); ++i)
        write_slot(interface + start + (fw.wide ? 8 : 4) * i, make_function(members[i].first, members[i].second),
                   fw.wide);
    return interface;
}

void services::add_handle_protocol(u64 handle, const EFI_GUID &guid, u64 interface)
{
    handle_protocols[{handle, guid_text(guid)}] = interface;
}

void services::add_device_path(const EFI_GUID &protocol, const std::vector<u8> &bytes, u64 handle)
{
    device_paths.push_back({guid_text(protocol), bytes, handle});
}

// Stores directly, so this neither shows up in variable_writes nor advances the failure counts.
void services::set_variable(const std::u16string &name, const EFI_GUID &vendor, std::vector<u8> data,
                            u32 attributes)
{
    variables[{name, guid_text(vendor)}] = {std::move(data), attributes};
}

bool services::has_variable(const std::u16string &name, const EFI_GUID &vendor) const
{
    return variables.count({name, guid_text(vendor)}) != 0;
}

std::vector<u8> file_path_node(const std::u16string &path)
{
    // Header, two bytes per unit and a terminating zero: "ab" gives 4 + 2 * 3 = 10. The field has
    // 16 bits, so a path may have at most 32764 units.
    const u16 length = static_cast<u16>(4 + 2 * (path.size() + 1));
    std::vector<u8> node = {4, 4, static_cast<u8>(length), static_cast<u8>(length >> 8)};
    for (char16_t unit : path) {
        node.push_back(static_cast<u8>(unit));
        node.push_back(static_cast<u8>(unit >> 8));
    }
    node.push_back(0);
    node.push_back(0);
    return node;
}

std::vector<u8> vendor_media_node(const EFI_GUID &guid)
{
    std::vector<u8> node(20);
    node[0] = 4;
    node[1] = 3;
    // The 4-byte header plus a 16-byte GUID; the length's high byte stays zero from the
    // constructor.
    node[2] = 20;
    std::memcpy(node.data() + 4, &guid, 16);
    return node;
}

std::vector<u8> end_node() { return {0x7F, 0xFF, 4, 0}; }

u64 arena_copy(const void *bytes, u64 size)
{
    // An empty copy still asks for one byte, so the arena is never asked for zero.
    const u64 address = current().arena_alloc(size ? size : 1);
    std::memcpy(reinterpret_cast<void *>(address), bytes, size);
    return address;
}

}  // namespace fake
