/*
 * Plays the UEFI firmware for the code under test, in a 64-bit or a 32-bit form. The constructor
 * lays the tables out in a fixed arena and fills their function slots: real addresses of
 * trampolines in the wide form, small tokens in the other. Calls through trampolines, and calls
 * through efi_call_firmware32 that carry such a token, meet in dispatch, which counts and records
 * them, applies planned failures and passes the rest to serve. One firmware is active at a time,
 * and the arena outlives it. Page allocations edit the memory map that GetMemoryMap reports, and
 * ExitBootServices accepts only the current map key.
 */
#include "tests/fakes/fake_firmware.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "efi/firmware_call.hpp"
#include "efi/guids.hpp"

namespace fake {
namespace {
constexpr u64 arena_address = 0x4000'0000;
constexpr u64 arena_size = 64ull << 20;
// The arena holds 1 MiB of tables, 15 MiB of pool and 48 MiB of pages, the pages starting at
// 0x4100'0000. It lies below 4 GiB, so its addresses fit the members of the 32-bit form.
constexpr u64 structures_bytes = 1ull << 20;
constexpr u64 pool_bytes = 15ull << 20;
constexpr u64 pool_gap = 16;
constexpr u32 token_base = 0x100;
}  // namespace
constexpr u32 token_base_value = token_base;
namespace {
// One past the last service: the trampoline with this index refuses the call, and as a token it
// fails the range check in efi_call_firmware32.
constexpr unsigned unexpected_index = static_cast<unsigned>(service::count);

firmware *active = nullptr;
u8 *arena = nullptr;

// Position of a service among the function members behind the 24-byte table header. AllocatePool
// at 5 lies at 0x18 + 5 * 8 = 0x40 in the 64-bit table and at 0x18 + 5 * 4 = 0x2C in the 32-bit
// one. Services that are not reached through this table give all ones.
u64 boot_index(service which)
{
    switch (which) {
    case service::AllocatePages: return 2;
    case service::FreePages: return 3;
    case service::GetMemoryMap: return 4;
    case service::AllocatePool: return 5;
    case service::FreePool: return 6;
    case service::HandleProtocol: return 16;
    case service::InstallConfigurationTable: return 21;
    case service::Exit: return 24;
    case service::ExitBootServices: return 26;
    case service::LocateHandleBuffer: return 36;
    case service::LocateProtocol: return 37;
    default: return ~u64{0};
    }
}

// Each service has its own instance, since the address called is all that tells them apart. The
// calling convention is the one UEFI uses on x64. A caller may pass fewer than ten arguments, so
// serve must read only the slots its service defines.
template <unsigned I>
u64 __attribute__((ms_abi)) trampoline(u64 a0, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5, u64 a6, u64 a7, u64 a8,
                                       u64 a9)
{
    const u64 slots[10] = {a0, a1, a2, a3, a4, a5, a6, a7, a8, a9};
    if (I == unexpected_index) {
        current().refuse("the stub called a firmware service the fake does not offer");
        return EFI_UNSUPPORTED;
    }
    return current().dispatch(static_cast<service>(I), slots);
}

template <unsigned... I> u64 trampoline_address(unsigned index, std::integer_sequence<unsigned, I...>)
{
    u64 address = 0;
    ((index == I ? (address = reinterpret_cast<u64>(&trampoline<I>)) : 0), ...);
    return address;
}

// A host function's address need not fit a 32-bit member, so that form gets a token instead: index
// 3 becomes 0x103, which efi_call_firmware32 turns back.
u64 function_value(bool wide, unsigned index)
{
    if (!wide)
        return token_base + index;
    return trampoline_address(index, std::make_integer_sequence<unsigned, unexpected_index + 1>{});
}

constexpr u64 page = EFI_PAGE_SIZE;
}  // namespace

firmware &current()
{
    if (active == nullptr) {
        std::fprintf(stderr, "no fake firmware is active\n");
        std::abort();
    }
    return *active;
}

std::string guid_text(const EFI_GUID &guid)
{
    char text[40];
    std::snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x", guid.Data1, guid.Data2, guid.Data3, guid.Data4[0],
                  guid.Data4[1]);
    std::string result = text;
    for (int i = 2; i < 8; ++i) {
        std::snprintf(text, sizeof text, "%02x", guid.Data4[i]);
        result += text;
    }
    return result;
}

firmware::firmware(bool wide_form) : wide(wide_form)
{
    if (arena == nullptr) {
        // At the same address in every run: the stub's random values hash
        // the block, which holds addresses of the firmware's memory.
        void *memory = mmap(reinterpret_cast<void *>(arena_address), arena_size, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE | MAP_NORESERVE, -1, 0);
        // Also catches a kernel that does not know MAP_FIXED_NOREPLACE and treats the address as a
        // mere hint.
        if (memory != reinterpret_cast<void *>(arena_address)) {
            std::perror("fake firmware arena");
            std::abort();
        }
        arena = static_cast<u8 *>(memory);
    }
    // Only the tables are cleared; the pages keep what was written there under an earlier
    // firmware. The zeroes matter, as members not written below must read as null.
    std::memset(arena, 0, structures_bytes);
    active = this;
    firmware_is_64bit = wide ? 1 : 0;
    arena_next_ = arena_base();
    pool_region_ = arena_base() + structures_bytes;
    pool_next_ = pool_region_;
    // Poisoned as a whole, which also closes what an earlier firmware had handed out; AllocatePool
    // opens just the bytes it grants.
    ASAN_POISON_MEMORY_REGION(reinterpret_cast<void *>(pool_region_), pool_bytes);
    pages_region_ = pool_region_ + pool_bytes;

    boot_services_ = arena_alloc(0x18 + 8 * 48);
    runtime_services_ = arena_alloc(0x18 + 8 * 16);
    // Fill first, then overwrite: a boot service that is not offered ends in a clear refusal, not
    // in a jump to null.
    for (unsigned i = 0; i < 44; ++i)
        write_member(boot_services_, 0x18 + 8 * i, 0x18 + 4 * i, function_value(wide, unexpected_index));
    for (unsigned s = 0; s < static_cast<unsigned>(service::count); ++s) {
        const u64 index = boot_index(static_cast<service>(s));
        if (index != ~u64{0})
            write_member(boot_services_, 0x18 + 8 * index, 0x18 + 4 * index, function_value(wide, s));
    }
    conout_ = arena_alloc(0x60);
    for (unsigned i = 0; i < 10; ++i)
        write_member(conout_, 8 * i, 4 * i, function_value(wide, unexpected_index));
    write_member(conout_, 8, 4, function_value(wide, static_cast<unsigned>(service::OutputString)));

    system_table = arena_alloc(0x100);
    std::memcpy(reinterpret_cast<void *>(system_table), &EFI_SYSTEM_TABLE_SIGNATURE, 8);
    write_member(system_table, 0x40, 0x2c, conout_);
    write_member(system_table, 0x58, 0x38, runtime_services_);
    write_member(system_table, 0x60, 0x3c, boot_services_);
    set_vendor(u"EDK II", 0x2'0046);
    config_array_ = arena_alloc(24 * 64);
    publish_config_tables();

    loaded_image = arena_alloc(0x60);
    set_load_options(u"");

    // Backed conventional memory for pages, then the pool as boot-services data.
    add_range(EFI_MEMORY_TYPE::EfiBootServicesData, pool_region_, pool_bytes / page);
    add_range(EFI_MEMORY_TYPE::EfiConventionalMemory, pages_region_,
              (arena_base() + arena_size - pages_region_) / page);
    efi_system_table = system_table;
    install_services(*this);
}

firmware::~firmware()
{
    // A newer firmware may have taken over already; it must then stay active.
    if (active == this)
        active = nullptr;
    firmware_is_64bit = 1;
}

void firmware::add_backed_range(u64 start, u64 count)
{
    // Backed first, so the map does not offer memory that is not there. allocate_pages hands out a
    // range outside the arena only for AllocateAddress.
    backed_.push_back(std::make_unique<backed_memory>(start, count * page));
    add_range(EFI_MEMORY_TYPE::EfiConventionalMemory, start, count);
}

u64 firmware::arena_base() const { return reinterpret_cast<u64>(arena); }
u64 firmware::arena_bytes() const { return arena_size; }

u64 firmware::arena_alloc(u64 bytes, u64 alignment)
{
    // Rounds up to the alignment, which must be a power of two: 0x4000'0005 with alignment 8 gives
    // 0x4000'0008. Nothing is given back, so each new vendor or options text uses up more of the 1
    // MiB.
    arena_next_ = (arena_next_ + alignment - 1) & ~(alignment - 1);
    const u64 address = arena_next_;
    arena_next_ += bytes;
    if (arena_next_ > arena_base() + structures_bytes) {
        std::fprintf(stderr, "fake firmware structures overflow\n");
        std::abort();
    }
    return address;
}

// Stores a member at the offset of the current form, as 8 bytes or as the low 4; in the 32-bit
// form the value must therefore fit 32 bits.
void firmware::write_member(u64 base, u16 offset64, u16 offset32, u64 value)
{
    if (wide)
        std::memcpy(reinterpret_cast<void *>(base + offset64), &value, 8);
    else
        std::memcpy(reinterpret_cast<void *>(base + offset32), &value, 4);
}

void firmware::write_out(u64 address, u64 value)
{
    // Writes only the width the caller's variable has; 8 bytes into a 32-bit UINTN would overwrite
    // its neighbour.
    std::memcpy(reinterpret_cast<void *>(address), &value, wide ? 8 : 4);
}

void firmware::set_vendor(const std::u16string &vendor, u32 revision)
{
    vendor_ = arena_alloc(2 * (vendor.size() + 1), 2);
    std::memcpy(reinterpret_cast<void *>(vendor_), vendor.c_str(), 2 * (vendor.size() + 1));
    write_member(system_table, 0x18, 0x18, vendor_);
    std::memcpy(reinterpret_cast<void *>(system_table + 8), &revision, 4);
}

void firmware::set_load_options(const std::u16string &options)
{
    const u64 text = arena_alloc(2 * (options.size() + 1), 2);
    std::memcpy(reinterpret_cast<void *>(text), options.c_str(), 2 * (options.size() + 1));
    // The byte count leaves out the terminator that the text does have: two characters count as 4
    // bytes. Empty options become a null pointer with length 0.
    set_raw_load_options(options.empty() ? 0 : text, static_cast<u32>(2 * options.size()));
}

void firmware::set_raw_load_options(u64 address, u32 bytes)
{
    std::memcpy(reinterpret_cast<void *>(loaded_image + (wide ? 0x30 : 0x18)), &bytes, 4);
    write_member(loaded_image, 0x38, 0x1c, address);
}

u64 firmware::make_interface(service first_function)
{
    const u64 interface = arena_alloc(0x40);
    write_member(interface, 0, 0, function_value(wide, static_cast<unsigned>(first_function)));
    return interface;
}

void firmware::set_protocol(const EFI_GUID &guid, u64 interface) { protocols[guid_text(guid)] = interface; }

void firmware::add_range(EFI_MEMORY_TYPE type, u64 start, u64 count, u64 attribute)
{
    EFI_MEMORY_DESCRIPTOR d{};
    d.Type = static_cast<u32>(type);
    d.PhysicalStart = start;
    d.NumberOfPages = count;
    d.Attribute = attribute;
    map.push_back(d);
    // GetMemoryMap reports in this order and allocate_pages searches it from the end, so the map
    // must stay sorted by address.
    std::stable_sort(map.begin(), map.end(), [](const EFI_MEMORY_DESCRIPTOR &a, const EFI_MEMORY_DESCRIPTOR &b) {
        return a.PhysicalStart < b.PhysicalStart;
    });
    changed();
}

// `nth` counts from 1 over the calls this firmware has dispatched: with nth 2 the second call
// returns `status` without being served.
void firmware::fail(service which, unsigned nth, EFI_STATUS status) { failures_[which][nth] = status; }

void firmware::fail_next_allocation(EFI_STATUS status) { fail(service::AllocatePool, count(service::AllocatePool) + 1, status); }

void firmware::refuse(const std::string &what)
{
    faults.push_back(what);
    ADD_FAILURE() << what;
}

unsigned firmware::count(service which) const
{
    auto it = counts_.find(which);
    return it == counts_.end() ? 0 : it->second;
}

void firmware::publish_config_tables()
{
    // A GUID of 16 bytes and a pointer of 8 or 4. The system table shows a change to config_tables
    // only after this runs; old entries beyond the new count stay in the array but no longer
    // belong to it.
    const u64 stride = wide ? 24 : 20;
    for (size_t i = 0; i < config_tables.size(); ++i) {
        const u64 entry = config_array_ + i * stride;
        std::memcpy(reinterpret_cast<void *>(entry), &config_tables[i].first, 16);
        std::memcpy(reinterpret_cast<void *>(entry + 16), &config_tables[i].second, wide ? 8 : 4);
    }
    write_member(system_table, 0x68, 0x40, config_tables.size());
    write_member(system_table, 0x70, 0x44, config_array_);
}

EFI_STATUS firmware::dispatch(service which, const u64 *slots)
{
    if (exited_boot_services) {
        ++calls_after_exit;
        refuse("firmware service " + std::to_string(static_cast<unsigned>(which)) + " called after ExitBootServices");
        return EFI_UNSUPPORTED;
    }
    const unsigned n = ++counts_[which];
    calls.push_back({which, std::vector<u64>(slots, slots + 8)});
    // Checked before serve, so that a planned failure leaves the firmware's state as it was, apart
    // from the count and the record of the call.
    auto failures = failures_.find(which);
    if (failures != failures_.end()) {
        auto failure = failures->second.find(n);
        if (failure != failures->second.end())
            return failure->second;
    }
    return serve(which, slots);
}

EFI_STATUS firmware::serve(service which, const u64 *s)
{
    // Integer slots of a 32-bit firmware are 32 bits wide.
    auto uintn = [&](int i) { return wide ? s[i] : (s[i] & 0xFFFF'FFFF); };
    switch (which) {
    case service::AllocatePages:
        return allocate_pages(static_cast<u32>(s[0]), static_cast<u32>(s[1]), uintn(2), s[3]);
    case service::FreePages:
        // The address is 64 bits wide even for 32-bit firmware and takes two slots there, which
        // moves the page count to slot 2: 0x1'2345'6000 arrives as 0x2345'6000 and 1.
        return wide ? free_pages(s[0], s[1]) : free_pages((s[0] & 0xFFFF'FFFF) | (s[1] << 32), uintn(2));
    case service::GetMemoryMap:
        return get_memory_map(s[0], s[1], s[2], s[3], s[4]);
    case service::AllocatePool: {
        const u64 bytes = uintn(1);
        // A gap behind every allocation, so that a read past one does not
        // land in the next.
        pool_next_ = (pool_next_ + pool_gap + 15) & ~u64{15};
        // The first test keeps the subtraction in the second from wrapping, and `bytes` is not
        // added to an address before it has passed, so a huge request cannot overflow. As an
        // example of the gap, after 20 bytes at 0x4010'0010 the next allocation starts at
        // 0x4010'0040.
        if (pool_next_ > pool_region_ + pool_bytes || bytes > pool_region_ + pool_bytes - pool_next_)
            return EFI_OUT_OF_RESOURCES;
        const u64 address = pool_next_;
        pool_next_ += bytes;
        ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<void *>(address), bytes);
        std::memset(reinterpret_cast<void *>(address), 0xA5, bytes);
        pool[address] = bytes;
        pool_types[address] = static_cast<u32>(s[0]);
        changed();
        write_out(s[2], address);
        return EFI_SUCCESS;
    }
    case service::FreePool: {
        const u64 address = wide ? s[0] : (s[0] & 0xFFFF'FFFF);
        auto live = pool.find(address);
        if (live == pool.end()) {
            std::ostringstream what;
            what << "FreePool of " << std::hex << address << ", which is not a live pool allocation";
            refuse(what.str());
            return EFI_INVALID_PARAMETER;
        }
        // The bytes stay poisoned, because pool_next_ only moves up and does not reuse them; a
        // late access is therefore caught.
        ASAN_POISON_MEMORY_REGION(reinterpret_cast<void *>(address), live->second);
        pool.erase(live);
        pool_types.erase(address);
        changed();
        return EFI_SUCCESS;
    }
    case service::HandleProtocol: {
        const auto &guid = *reinterpret_cast<const EFI_GUID *>(s[1]);
        if (uintn(0) != image_handle || !efi_guid_equal(guid, EFI_LOADED_IMAGE_PROTOCOL_GUID))
            return EFI_UNSUPPORTED;
        write_out(s[2], loaded_image);
        return EFI_SUCCESS;
    }
    case service::InstallConfigurationTable: {
        const auto &guid = *reinterpret_cast<const EFI_GUID *>(s[0]);
        const u64 table = uintn(1);
        auto it = std::find_if(config_tables.begin(), config_tables.end(),
                               [&](const auto &entry) { return efi_guid_equal(entry.first, guid); });
        if (table == 0) {
            if (it == config_tables.end())
                return EFI_NOT_FOUND;
            config_tables.erase(it);
        } else if (it != config_tables.end()) {
            it->second = table;
        } else {
            config_tables.push_back({guid, table});
        }
        publish_config_tables();
        return EFI_SUCCESS;
    }
    case service::Exit:
        exit_status = wide ? s[1] : efi_status_from_32(static_cast<u32>(s[1]));
        if (exit_target == nullptr) {
            ADD_FAILURE() << "Exit called without a test to return to";
            std::abort();
        }
        // Exit does not return to its caller. The test's setjmp frame must still be alive, and the
        // frames in between must hold nothing that needs a destructor.
        std::longjmp(*exit_target, 1);
    case service::ExitBootServices:
        if (uintn(0) != image_handle)
            return EFI_INVALID_PARAMETER;
        // A stale key is refused and boot services stay usable, so the caller can fetch the map
        // again and retry.
        if (uintn(1) != (wide ? map_key : (map_key & 0xFFFF'FFFF)))
            return EFI_INVALID_PARAMETER;
        exited_boot_services = true;
        return EFI_SUCCESS;
    case service::LocateProtocol: {
        const auto &guid = *reinterpret_cast<const EFI_GUID *>(s[0]);
        auto it = protocols.find(guid_text(guid));
        if (it == protocols.end())
            return EFI_NOT_FOUND;
        write_out(s[2], it->second);
        return EFI_SUCCESS;
    }
    case service::LocateHandleBuffer:
        return EFI_NOT_FOUND;
    case service::OutputString: {
        const auto *text = reinterpret_cast<const char16_t *>(s[1]);
        output_strings.emplace_back(text);
        for (; *text != 0; ++text)
            console += *text < 0x80 ? static_cast<char>(*text) : '?';
        return EFI_SUCCESS;
    }
    case service::AcceptMemory:
        return accept_memory_status;
    case service::count:
        break;
    }
    return EFI_UNSUPPORTED;
}

// Takes the range out of one conventional descriptor that holds all of it, leaving up to three
// pieces: 2 pages at 0x3000 out of 0x1000 to 0x9000 leave 2 below and 4 above. A range that
// crosses into a neighbouring descriptor is refused, even if both are free.
bool firmware::carve(u64 start, u64 count, u32 memory_type)
{
    const u64 end = start + count * page;
    for (size_t i = 0; i < map.size(); ++i) {
        const EFI_MEMORY_DESCRIPTOR d = map[i];
        const u64 d_end = d.PhysicalStart + d.NumberOfPages * page;
        if (d.Type != static_cast<u32>(EFI_MEMORY_TYPE::EfiConventionalMemory) || start < d.PhysicalStart ||
            end > d_end)
            continue;
        std::vector<EFI_MEMORY_DESCRIPTOR> parts;
        if (start > d.PhysicalStart) {
            EFI_MEMORY_DESCRIPTOR low = d;
            low.NumberOfPages = (start - d.PhysicalStart) / page;
            parts.push_back(low);
        }
        EFI_MEMORY_DESCRIPTOR taken = d;
        taken.Type = memory_type;
        taken.PhysicalStart = start;
        taken.NumberOfPages = count;
        parts.push_back(taken);
        if (end < d_end) {
            EFI_MEMORY_DESCRIPTOR high = d;
            high.PhysicalStart = end;
            high.NumberOfPages = (d_end - end) / page;
            parts.push_back(high);
        }
        map.erase(map.begin() + i);
        map.insert(map.begin() + i, parts.begin(), parts.end());
        pages[start] = count;
        changed();
        return true;
    }
    return false;
}

EFI_STATUS firmware::allocate_pages(u32 type, u32 memory_type, u64 count, u64 address_out)
{
    u64 wanted = 0;
    std::memcpy(&wanted, reinterpret_cast<void *>(address_out), 8);
    page_requests.push_back({type, memory_type, count, wanted});
    const u64 bytes = count * page;
    if (count == 0)
        return EFI_INVALID_PARAMETER;
    if (type == static_cast<u32>(EFI_ALLOCATE_TYPE::AllocateAddress)) {
        if (wanted % page != 0 || !carve(wanted, count, memory_type))
            return EFI_NOT_FOUND;
        return EFI_SUCCESS;
    }
    // Any-page and below-a-limit allocations come top-down from backed memory.
    const u64 limit = type == static_cast<u32>(EFI_ALLOCATE_TYPE::AllocateMaxAddress) ? wanted : ~u64{0};
    const u64 region_end = arena_base() + arena_size;
    for (size_t i = map.size(); i-- > 0;) {
        const EFI_MEMORY_DESCRIPTOR d = map[i];
        if (d.Type != static_cast<u32>(EFI_MEMORY_TYPE::EfiConventionalMemory))
            continue;
        // Clipped to the arena's page area, since a range that was only added to the map may have
        // no memory behind it.
        const u64 low = std::max(d.PhysicalStart, pages_region_);
        u64 high = std::min(d.PhysicalStart + d.NumberOfPages * page, region_end);
        // The limit is the last usable byte: 0x41FF'FFFF gives high 0x4200'0000, and 3 pages then
        // start at 0x41FF'D000. All ones would wrap to 0 when increased.
        if (limit != ~u64{0})
            high = std::min(high, limit + 1);
        if (high <= low || high - low < bytes)
            continue;
        const u64 start = (high - bytes) & ~(page - 1);
        // Rounding down to a page can fall below the range when the limit is not at a page end.
        if (start < low)
            continue;
        if (!carve(start, count, memory_type))
            continue;
        std::memcpy(reinterpret_cast<void *>(address_out), &start, 8);
        return EFI_SUCCESS;
    }
    return EFI_OUT_OF_RESOURCES;
}

EFI_STATUS firmware::free_pages(u64 address, u64 count)
{
    auto it = pages.find(address);
    if (it == pages.end() || it->second != count) {
        std::ostringstream what;
        what << "FreePages(" << std::hex << address << ", " << count << ") matches no allocation";
        refuse(what.str());
        return EFI_NOT_FOUND;
    }
    pages.erase(it);
    // The piece turns free again but is not joined with its neighbours, so a later request cannot
    // span them.
    for (auto &d : map)
        if (d.PhysicalStart == address)
            d.Type = static_cast<u32>(EFI_MEMORY_TYPE::EfiConventionalMemory);
    changed();
    return EFI_SUCCESS;
}

EFI_STATUS firmware::get_memory_map(u64 size_out, u64 buffer, u64 key_out, u64 dsize_out, u64 version_out)
{
    const unsigned call = ++gets_;
    u64 size = 0;
    std::memcpy(&size, reinterpret_cast<void *>(size_out), wide ? 8 : 4);
    const u64 needed = map.size() * descriptor_stride;
    // This size and the other told_ values are what the caller hears; the entries themselves are
    // laid out with descriptor_stride regardless.
    write_out(dsize_out, told_descriptor_size);
    const u32 version = 1;
    std::memcpy(reinterpret_cast<void *>(version_out), &version, 4);
    if (size < needed || buffer == 0) {
        write_out(size_out, told_needed_bytes != 0 ? told_needed_bytes : needed);
        return EFI_BUFFER_TOO_SMALL;
    }
    for (size_t i = 0; i < map.size(); ++i) {
        u8 entry[descriptor_stride] = {};
        std::memcpy(entry, &map[i], sizeof(EFI_MEMORY_DESCRIPTOR));
        std::memcpy(reinterpret_cast<void *>(buffer + i * descriptor_stride), entry, descriptor_stride);
    }
    write_out(size_out, needed + (call >= told_extra_from_get ? told_extra_bytes : 0));
    write_out(key_out, map_key);
    // The map changes once the caller has its copy and key, as if something else had allocated in
    // between. Each call number gets its own page, 0xF020'0000 for call 2.
    if (change_map_after_get.count(call) != 0)
        add_range(EFI_MEMORY_TYPE::EfiReservedMemoryType, 0xF000'0000 + gets_ * 0x10'0000, 1);
    return EFI_SUCCESS;
}

}  // namespace fake

// The host's 32-bit call path: decodes the token the 32-bit table holds and
// answers in the 32-bit status form.
extern "C" u32 efi_call_firmware32(u32 function, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5, u64 a6, u64 a7, u64 a8)
{
    auto &firmware = fake::current();
    if (firmware.wide) {
        firmware.refuse("32-bit call path used with 64-bit firmware");
        return 0x8000'0003;
    }
    const u64 slots[10] = {a1, a2, a3, a4, a5, a6, a7, a8, 0, 0};
    const unsigned index = function - fake::token_base_value;
    EFI_STATUS status;
    if (function >= fake::service_token_base) {
        status = fake::call_service(function, slots);
    } else if (function < fake::token_base_value || index >= static_cast<unsigned>(fake::service::count)) {
        std::ostringstream what;
        what << "32-bit call to " << std::hex << function << ", which is no fake service";
        firmware.refuse(what.str());
        status = EFI_UNSUPPORTED;
    } else {
        status = firmware.dispatch(static_cast<fake::service>(index), slots);
    }
    // The error bit moves from 63 to 31: 0x8000'0000'0000'0003 becomes 0x8000'0003.
    return static_cast<u32>(status & 0x7FFF'FFFF) | static_cast<u32>(status >> 63) << 31;
}
