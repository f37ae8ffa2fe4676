/*
 * Builds boot services, protocol interfaces and tables in the firmware's arena and points their
 * members at C++ closures, so that code under test drives simulated devices through ordinary
 * firmware calls. Functions made by the devices class pass through a wrapper that counts, traces
 * and may fail a call before the closure decodes its argument slots; the measurement protocol
 * makes its functions straight through extra(). Closures read the objects' fields at call time, so
 * a test can change answers after set-up, and they record requests there for it to check. They
 * hold raw pointers to those objects, which must stay alive and in place while calls can still
 * arrive.
 */
#include "tests/fakes/fake_firmware.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <utility>

#include "efi/firmware_protocols.hpp"
#include "efi/guids.hpp"

namespace fake {
namespace {
// Copies the characters up to the NUL, so what a test reads later does not depend on the caller's
// buffer.
std::string text_at(u64 address) { return reinterpret_cast<const char *>(address); }
}  // namespace

// Overwrites entries in the boot services table the firmware has already built. Of the functions
// put there, HandleProtocol alone hands what it does not know back to the firmware's own service.
devices::devices(firmware &firmware) : fw(firmware)
{
    set_boot_service(efi_boot::HandleProtocol, function("HandleProtocol", [this](service_call &a) {
        const u64 handle = a.uintn();
        const auto &guid = *reinterpret_cast<const EFI_GUID *>(a.pointer());
        const u64 out = a.pointer();
        const u64 interface = interface_for(handle, guid);
        // Zero means that no such pair was installed here. The firmware then gets the untouched
        // slot array and decodes it from the start, so the arguments already taken above do no
        // harm.
        if (interface == 0)
            return fw.dispatch(service::HandleProtocol, a.slots);
        write_out(out, interface);
        return EFI_SUCCESS;
    }));
    // The search type and search key are skipped: every search is answered as one by protocol, and
    // only from the handles installed in this object.
    set_boot_service(efi_boot::LocateHandleBuffer, function("LocateHandleBuffer", [this](service_call &a) {
        (void)a.uintn();
        const std::string guid = guid_text(*reinterpret_cast<const EFI_GUID *>(a.pointer()));
        (void)a.pointer();
        const u64 count_out = a.pointer();
        const u64 buffer_out = a.pointer();
        // A handle is listed once, in order of first installation, even if the same protocol was
        // installed on it twice.
        std::vector<u64> found;
        for (const auto &p : protocols_)
            if (p.second.first == guid &&
                std::find(found.begin(), found.end(), p.first) == found.end())
                found.push_back(p.first);
        if (found.empty())
            return EFI_NOT_FOUND;
        // The array holds handles of the firmware's own width: three handles take 24 bytes in 64
        // bits and 12 in 32 bits, where the copy takes the low half of each value.
        const u64 width = fw.wide ? 8 : 4;
        const u64 buffer = pool_alloc(width * found.size());
        for (size_t i = 0; i < found.size(); ++i)
            std::memcpy(reinterpret_cast<void *>(buffer + i * width), &found[i], width);
        write_out(count_out, found.size());
        write_out(buffer_out, buffer);
        return EFI_SUCCESS;
    }));
    // Expects a plain timer event without a notify function. Event values count up from 0x6000,
    // apart from the key event's 0x7000.
    set_boot_service(efi_boot::CreateEvent, function("CreateEvent", [this](service_call &a) {
        EXPECT_EQ(a.uintn(), EVT_TIMER);
        (void)a.uintn();
        EXPECT_EQ(a.pointer(), 0u);
        (void)a.pointer();
        write_out(a.pointer(), next_event_++);
        ++events_alive;
        return EFI_SUCCESS;
    }));
    set_boot_service(efi_boot::SetTimer, function("SetTimer", [this](service_call &a) {
        (void)a.uintn();
        EXPECT_EQ(a.uintn(), static_cast<u64>(EFI_TIMER_DELAY::TimerRelative));
        // The trigger time is 64 bits by value and so fills two slots in the 32-bit form. It is
        // only recorded, in units of 100 ns: a five-second timeout reads 50,000,000.
        timer_100ns = a.quad();
        return EFI_SUCCESS;
    }));
    // Never blocks. Index 0 says the key event fired; with no key pending, index 1 says at once
    // that the second event, the timer, did.
    set_boot_service(efi_boot::WaitForEvent, function("WaitForEvent", [this](service_call &a) {
        EXPECT_EQ(a.uintn(), 2u);
        const u64 events = a.pointer();
        // Event handles in the caller's array are as wide as the firmware's pointers, so reading 8
        // bytes in the 32-bit form would join two of them.
        const u64 first = fw.wide ? efi_peek<u64>(events) : efi_peek<u32>(events);
        EXPECT_EQ(first, 0x7000u) << "the key event comes first";
        write_out(a.pointer(), key_pending ? 0 : 1);
        return EFI_SUCCESS;
    }));
    set_boot_service(efi_boot::CloseEvent, function("CloseEvent", [this](service_call &) {
        // Which event is closed is not looked at; only the balance with CreateEvent is kept. The
        // counter is unsigned, so one close too many shows as a huge number, not as zero.
        --events_alive;
        return EFI_SUCCESS;
    }));
    set_boot_service(efi_boot::Stall, function("Stall", [this](service_call &a) {
        // Adds up the microseconds asked for without waiting.
        stalled_us += a.uintn();
        return EFI_SUCCESS;
    }));
    set_boot_service(efi_boot::DisconnectController, function("DisconnectController", [this](service_call &a) {
        disconnected.push_back(a.uintn());
        // Null driver and child handles ask for every driver to be disconnected from the
        // controller, the only form expected here.
        EXPECT_EQ(a.pointer(), 0u);
        EXPECT_EQ(a.pointer(), 0u);
        return EFI_SUCCESS;
    }));

    conin_ = fw.arena_alloc(0x20);
    // Hands out `key` whether or not key_pending is set, and does not clear that flag; the test
    // controls both.
    write_member(conin_, efi_text_in::ReadKeyStroke, function("ReadKeyStroke", [this](service_call &a) {
        (void)a.pointer();
        std::memcpy(reinterpret_cast<void *>(a.pointer()), &key, sizeof key);
        return EFI_SUCCESS;
    }));
    // This member is an event and not a function. The value must stay the one that the
    // WaitForEvent handler above compares with.
    write_member(conin_, efi_text_in::WaitForKey, 0x7000);
    write_member(fw.system_table, efi_system::ConIn, conin_);
}

devices::~devices() = default;

// Leaves a null ConIn in the system table, as on a machine without a console input; the interface
// itself stays in the arena.
void devices::remove_console_input() { write_member(fw.system_table, efi_system::ConIn, 0); }

// The firmware's functions count the calls and take the failures by name.
u64 devices::function(const std::string &name, handler body)
{
    return extra().make_function(name, [this, name, body = std::move(body)](service_call &a) -> EFI_STATUS {
        // Counting comes before the failure lookup, which makes `nth` 1-based. A call failed this
        // way is still counted and traced, but its body does not run, so no out-parameter is
        // written and nothing is allocated. The count belongs to the name: two graphics devices
        // share one "QueryMode" counter.
        const unsigned n = ++counts_[name];
        trace.push_back(name);
        if (auto failures = failures_.find(name); failures != failures_.end())
            if (auto failure = failures->second.find(n); failure != failures->second.end())
                return failure->second;
        return body(a);
    });
}

// `nth` counts from the creation of this object, not from now: after three calls of a name, 4
// fails the next one. A second status for the same call replaces the first.
void devices::fail(const std::string &name, unsigned nth, EFI_STATUS status) { failures_[name][nth] = status; }

unsigned devices::count(const std::string &name) const
{
    // Looks the name up without inserting it, so a function that was never called gives 0.
    auto it = counts_.find(name);
    return it == counts_.end() ? 0 : it->second;
}

// Picks the offset as well as the size by the firmware's width. In 32 bits only the low 4 bytes
// are stored, so addresses put in tables must lie below 4 GiB, as arena addresses do.
void devices::write_member(u64 base, efi_member member, u64 value)
{
    std::memcpy(reinterpret_cast<void *>(base + (fw.wide ? member.offset64 : member.offset32)), &value,
                fw.wide ? 8 : 4);
}

void devices::write_out(u64 address, u64 value)
{
    std::memcpy(reinterpret_cast<void *>(address), &value, fw.wide ? 8 : 4);
}

void devices::set_boot_service(efi_member member, u64 value)
{
    write_member(efi_read_member(fw.system_table, efi_system::BootServices), member, value);
}

u64 devices::pool_alloc(u64 bytes)
{
    // Must start as zero: a 32-bit firmware writes only the low 4 bytes, and the upper half would
    // otherwise be stack garbage.
    u64 address = 0;
    const u64 slots[10] = {static_cast<u64>(EFI_MEMORY_TYPE::EfiBootServicesData), bytes,
                           reinterpret_cast<u64>(&address)};
    // Asks the firmware's own AllocatePool, so the block is ordinary pool memory that the code
    // under test can give back with FreePool.
    EXPECT_EQ(fw.dispatch(service::AllocatePool, slots), EFI_SUCCESS);
    return address;
}

// The first handle is 0x50000010 and each next one is 0x10 higher. They have to fit 32 bits,
// because handle arguments are cut to that in the 32-bit form.
u64 devices::new_handle() { return next_handle_ += 0x10; }

void devices::install(u64 handle, const EFI_GUID &guid, u64 interface)
{
    // Appends without looking for an earlier entry. The lookup takes the first match, so
    // installing the same GUID on the same handle again does not replace the interface.
    protocols_.push_back({handle, {guid_text(guid), interface}});
}

u64 devices::interface_for(u64 handle, const EFI_GUID &guid) const
{
    const std::string text = guid_text(guid);
    for (const auto &p : protocols_)
        if (p.first == handle && p.second.first == text)
            return p.second.second;
    return 0;
}

// --- Graphics output ---------------------------------------------------------

namespace {
// Nine 32-bit words, 0x24 bytes, with the same layout in both widths; the leading 0 is the
// version. All of them are written even when a device tells a smaller size, so `info` must always
// have room for 0x24 bytes.
void write_info(u64 info, const gop_mode &m)
{
    const u32 words[9] = {0, m.width, m.height, m.format, m.masks[0], m.masks[1], m.masks[2], m.masks[3],
                          m.per_line};
    std::memcpy(reinterpret_cast<void *>(info), words, sizeof words);
}
}  // namespace

// Call this after changing a gop_device's fields directly, since the code under test reads the
// record in the arena and not the C++ object.
void devices::sync_gop(gop_device &gop)
{
    const u32 header[2] = {static_cast<u32>(gop.modes.size()), gop.current};
    std::memcpy(reinterpret_cast<void *>(gop.mode_record), header, sizeof header);
    write_member(gop.mode_record, efi_gop_mode::Info, gop.info);
    write_member(gop.mode_record, efi_gop_mode::SizeOfInfo, gop.told_current_bytes);
    // The framebuffer base is a physical address of 8 bytes in both widths, so write_member would
    // cut it short. Only its offset moves: the pointer and the UINTN before it take 16 bytes from
    // offset 8 in 64 bits, giving 0x18, but 8 in 32 bits, giving 0x10.
    std::memcpy(reinterpret_cast<void *>(gop.mode_record + (fw.wide ? 0x18 : 0x10)), &gop.framebuffer, 8);
    // A current mode beyond the list is allowed, to act as a firmware that reports a bad one; the
    // information block then keeps its former content.
    if (gop.current < gop.modes.size())
        write_info(gop.info, gop.modes[gop.current]);
}

gop_device &devices::add_gop(u64 handle, std::vector<gop_mode> modes, u32 current, u64 framebuffer)
{
    // The closures below keep a pointer to this element. A deque does not move its elements when
    // it grows at the end, which a vector would.
    gops.emplace_back();
    gop_device &gop = gops.back();
    gop.modes = std::move(modes);
    gop.current = current;
    gop.framebuffer = framebuffer;
    gop.interface = fw.arena_alloc(0x20);
    gop.mode_record = fw.arena_alloc(0x28);
    gop.info = fw.arena_alloc(0x24);
    gop_device *self = &gop;
    write_member(gop.interface, efi_gop::QueryMode, function("QueryMode", [this, self](service_call &a) {
        EXPECT_EQ(a.pointer(), self->interface);
        // The mode number is a 32-bit argument, so the upper half of a 64-bit slot may hold
        // anything and is dropped.
        const u64 mode = a.uintn() & 0xFFFF'FFFF;
        const u64 size_out = a.pointer();
        const u64 info_out = a.pointer();
        if (mode >= self->modes.size())
            return EFI_INVALID_PARAMETER;
        // Each query gives a fresh pool block that the caller has to free; the block is full-sized
        // whatever told_query_bytes says.
        const u64 info = pool_alloc(0x24);
        write_info(info, self->modes[mode]);
        write_out(size_out, self->told_query_bytes);
        write_out(info_out, info);
        return EFI_SUCCESS;
    }));
    write_member(gop.interface, efi_gop::SetMode, function("SetMode", [this, self](service_call &a) {
        EXPECT_EQ(a.pointer(), self->interface);
        const u64 mode = a.uintn() & 0xFFFF'FFFF;
        if (mode >= self->modes.size())
            return EFI_UNSUPPORTED;
        // A refused mode has returned by now and changed nothing. For a good one the record is
        // rewritten too, so the caller sees the new mode through the Mode pointer.
        self->current = static_cast<u32>(mode);
        sync_gop(*self);
        return EFI_SUCCESS;
    }));
    write_member(gop.interface, efi_gop::Mode, gop.mode_record);
    sync_gop(gop);
    install(handle, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, gop.interface);
    return gop;
}

// --- PCI I/O -----------------------------------------------------------------

pci_device &devices::add_pci(u64 handle)
{
    // As with the graphics devices, the deque keeps `self` valid when more devices are added.
    pcis.emplace_back();
    pci_device &pci = pcis.back();
    pci.interface = fw.arena_alloc(0xa0);
    pci_device *self = &pci;
    write_member(pci.interface, efi_pci_io::PciRead, function("Pci.Read", [self](service_call &a) {
        (void)a.pointer();
        EXPECT_EQ(a.uintn(), EfiPciIoWidthUint16);
        const u32 offset = static_cast<u32>(a.uintn());
        EXPECT_EQ(a.uintn(), 1u);
        // An offset the test did not set reads as all ones, as absent PCI registers do. Testing
        // with count first keeps the read from adding an entry to `config`.
        const u16 word = self->config.count(offset) ? self->config[offset] : 0xFFFF;
        std::memcpy(reinterpret_cast<void *>(a.pointer()), &word, 2);
        return EFI_SUCCESS;
    }));
    write_member(pci.interface, efi_pci_io::PciWrite, function("Pci.Write", [self](service_call &a) {
        (void)a.pointer();
        EXPECT_EQ(a.uintn(), EfiPciIoWidthUint16);
        const u32 offset = static_cast<u32>(a.uintn());
        EXPECT_EQ(a.uintn(), 1u);
        const u16 word = efi_peek<u16>(a.pointer());
        // The word is stored so that a later read sees it, and also logged, since `config` alone
        // would lose the order and repeated writes.
        self->config[offset] = word;
        self->writes.push_back({offset, word});
        return EFI_SUCCESS;
    }));
    write_member(pci.interface, efi_pci_io::GetLocation, function("GetLocation", [this, self](service_call &a) {
        (void)a.pointer();
        write_out(a.pointer(), self->segment);
        write_out(a.pointer(), self->bus);
        write_out(a.pointer(), self->device);
        write_out(a.pointer(), self->function);
        return EFI_SUCCESS;
    }));
    install(handle, EFI_PCI_IO_PROTOCOL_GUID, pci.interface);
    return pci;
}

void devices::set_rom(pci_device &pci, u64 size, u64 image)
{
    // RomSize is 64 bits in either width and is written whole, while RomImage is a pointer and
    // follows the width. The two are independent, so a test can give a size that does not match
    // the image.
    std::memcpy(reinterpret_cast<void *>(pci.interface + (fw.wide ? 0x90 : 0x48)), &size, 8);
    write_member(pci.interface, efi_pci_io::RomImage, image);
}

u64 devices::copy_to_arena(const std::vector<u8> &bytes)
{
    const u64 address = fw.arena_alloc(bytes.size());
    std::memcpy(reinterpret_cast<void *>(address), bytes.data(), bytes.size());
    return address;
}

// --- Memory protection -------------------------------------------------------

u64 devices::add_memory_attribute()
{
    const u64 interface = fw.arena_alloc(0x18);
    const char *names[3] = {"Get", "Set", "Clear"};
    const efi_member members[3] = {efi_memory_attribute::GetMemoryAttributes,
                                   efi_memory_attribute::SetMemoryAttributes,
                                   efi_memory_attribute::ClearMemoryAttributes};
    for (int i = 0; i < 3; ++i) {
        const std::string name = names[i];
        write_member(interface, members[i], function("Attribute." + name, [this, name](service_call &a) {
                         (void)a.pointer();
                         // The braces matter: initializers in a braced list are evaluated left to
                         // right, so the first quad is the base and the second the length.
                         // Function arguments would carry no such guarantee.
                         attribute_call call{name, a.quad(), a.quad(), 0};
                         if (name == "Get")
                             std::memcpy(reinterpret_cast<void *>(a.pointer()), &range_attributes, 8);
                         else
                             call.attributes = a.quad();
                         // Set and Clear are only recorded and do not alter range_attributes, so a
                         // later Get still answers what the test chose. A Get is recorded with
                         // attributes 0.
                         attribute_calls.push_back(call);
                         return EFI_SUCCESS;
                     }));
    }
    // The interface is not registered anywhere here; the caller has to publish the address it
    // gets. The same holds for the DXE services table below.
    return interface;
}

u64 devices::add_dxe_services(std::vector<gcd_range> ranges)
{
    gcd = std::move(ranges);
    // A 0x18-byte table header followed by room for 16 pointers of 8 bytes, which is enough for
    // either width.
    const u64 table = fw.arena_alloc(0x18 + 8 * 16);
    std::memcpy(reinterpret_cast<void *>(table), &DXE_SERVICES_SIGNATURE, 8);
    write_member(table, efi_dxe::GetMemorySpaceDescriptor,
                 function("GetMemorySpaceDescriptor", [this](service_call &a) {
                     const u64 address = a.quad();
                     const u64 out = a.pointer();
                     std::vector<gcd_range> answer;
                     // One scripted answer is used up per call. It goes into `answer`, and a
                     // non-empty `answer` below both replaces the ranges and turns the address
                     // check off.
                     if (!gcd_answers.empty()) {
                         answer.push_back(gcd_answers.front());
                         gcd_answers.pop_front();
                     }
                     for (const auto &r : answer.empty() ? gcd : answer) {
                         // The end is exclusive: a range with base 0x1000 and length 0x1000
                         // answers for 0x1FFF but not for 0x2000.
                         if (answer.empty() && (address < r.base || address >= r.base + r.length))
                             continue;
                         // Clears the whole descriptor first, so the fields that are not filled in
                         // below read as zero instead of what the caller's buffer held.
                         std::memset(reinterpret_cast<void *>(out), 0, efi_gcd_descriptor::size);
                         std::memcpy(reinterpret_cast<void *>(out + efi_gcd_descriptor::BaseAddress), &r.base, 8);
                         std::memcpy(reinterpret_cast<void *>(out + efi_gcd_descriptor::Length), &r.length, 8);
                         std::memcpy(reinterpret_cast<void *>(out + efi_gcd_descriptor::Attributes),
                                     &r.attributes, 8);
                         std::memcpy(reinterpret_cast<void *>(out + efi_gcd_descriptor::GcdMemoryType), &r.type, 4);
                         return EFI_SUCCESS;
                     }
                     return EFI_NOT_FOUND;
                 }));
    write_member(table, efi_dxe::SetMemorySpaceAttributes,
                 function("SetMemorySpaceAttributes", [this](service_call &a) {
                     // Base and length again rely on the left-to-right order of the braces. The
                     // ranges in `gcd` stay as they are, so a later descriptor query does not show
                     // the new attributes.
                     attribute_call call{"Gcd", a.quad(), a.quad(), 0};
                     call.attributes = a.quad();
                     attribute_calls.push_back(call);
                     return EFI_SUCCESS;
                 }));
    return table;
}

// --- Apple and SMBIOS --------------------------------------------------------

u64 devices::add_apple_properties(u64 version, std::function<EFI_STATUS(u64 buffer, u32 &size)> get_all)
{
    const u64 interface = fw.arena_alloc(0x30);
    write_member(interface, apple_properties::Version, version);
    // These slots are null before GetAll is put in its place, so they offer no function that would
    // answer.
    for (unsigned i = 1; i < 4; ++i)
        write_member(interface, efi_slot(i), 0);
    write_member(interface, apple_properties::GetAll,
                 function("Properties.GetAll", [interface, get_all](service_call &a) {
                     EXPECT_EQ(a.pointer(), interface);
                     const u64 buffer = a.pointer();
                     u32 *size = reinterpret_cast<u32 *>(a.pointer());
                     // The size is passed by reference to the caller's own 32-bit variable, so
                     // `get_all` can read the buffer size from it and write back the size needed.
                     return get_all(buffer, *size);
                 }));
    fw.set_protocol(APPLE_DEVICE_PROPERTIES_PROTOCOL_GUID, interface);
    return interface;
}

u64 devices::add_apple_set_os(u64 version)
{
    const u64 interface = fw.arena_alloc(0x18);
    // This version is 8 bytes in both widths, unlike the properties protocol's, which is written
    // as wide as a pointer.
    std::memcpy(reinterpret_cast<void *>(interface), &version, 8);
    write_member(interface, apple_set_os::SetOsVersion, function("SetOsVersion", [this](service_call &a) {
                     // These functions take no interface argument: the first slot is already the
                     // text. Both append to one list, which therefore shows the order of the
                     // calls.
                     set_os_calls.push_back("version:" + text_at(a.pointer()));
                     return EFI_SUCCESS;
                 }));
    write_member(interface, apple_set_os::SetOsVendor, function("SetOsVendor", [this](service_call &a) {
                     set_os_calls.push_back("vendor:" + text_at(a.pointer()));
                     return EFI_SUCCESS;
                 }));
    fw.set_protocol(APPLE_SET_OS_PROTOCOL_GUID, interface);
    return interface;
}

u64 devices::add_smbios(const std::vector<std::vector<u8>> &structures)
{
    std::vector<u64> records;
    for (const auto &s : structures) {
        const u64 record = fw.arena_alloc(s.size());
        // Each structure needs at least one byte, since GetNext reads the type from the first.
        std::memcpy(reinterpret_cast<void *>(record), s.data(), s.size());
        records.push_back(record);
    }
    const u64 interface = fw.arena_alloc(0x20);
    write_member(interface, efi_smbios::GetNext, function("Smbios.GetNext", [this, records](service_call &a) {
                     (void)a.pointer();
                     const u64 handle = a.pointer();
                     // 0xFFFE asks for a search from the start. The handle is not updated, so a
                     // caller always gets the first structure of a type: with types 1, 2, 1,
                     // asking for 1 gives the first record each time.
                     EXPECT_EQ(efi_peek<u16>(handle), 0xFFFE);
                     const u8 type = efi_peek<u8>(a.pointer());
                     const u64 out = a.pointer();
                     for (u64 record : records)
                         if (efi_peek<u8>(record) == type) {
                             write_out(out, record);
                             return EFI_SUCCESS;
                         }
                     return EFI_NOT_FOUND;
                 }));
    fw.set_protocol(EFI_SMBIOS_PROTOCOL_GUID, interface);
    return interface;
}

// --- Measurement ---------------------------------------------------------------

void measurement::install(const EFI_GUID &guid, bool confidential)
{
    // Formats are noted before the lookup, so a test also sees those that were refused. For a
    // known format the outputs are written even when its status is an error.
    auto get_event_log = [this](service_call &a) -> EFI_STATUS {
        a.pointer();
        const u32 format = static_cast<u32>(a.uintn());
        const u64 location = a.pointer();
        const u64 last = a.pointer();
        const u64 truncated = a.pointer();
        formats_asked.push_back(format);
        auto it = logs.find(format);
        if (it == logs.end())
            return EFI_INVALID_PARAMETER;
        // Physical addresses are 8 bytes in either width.
        std::memcpy(reinterpret_cast<void *>(location), &it->second.location, 8);
        std::memcpy(reinterpret_cast<void *>(last), &it->second.last, 8);
        *reinterpret_cast<u8 *>(truncated) = 0;
        return it->second.status;
    };
    auto hash = [this](service_call &a) -> EFI_STATUS {
        a.pointer();
        extend e;
        // Flags, address and length are 64 bits by value and take two slots each in 32 bits, so
        // the record pointer is in slot 7 there and in slot 4 in 64 bits.
        e.flags = a.quad();
        e.data = a.quad();
        e.length = a.quad();
        const u64 record = a.pointer();
        u32 size = 0;
        std::memcpy(&size, reinterpret_cast<const void *>(record), 4);
        // The event record begins with its own total size in 4 bytes. It is copied because the
        // caller may free it after the call; of the measured data only address and length are
        // kept.
        e.record = std::vector<u8>(reinterpret_cast<const u8 *>(record), reinterpret_cast<const u8 *>(record) + size);
        // Recorded whatever hash_status is, so a test can tell a failed measurement from one that
        // was never tried.
        extends.push_back(e);
        return hash_status;
    };
    // Position decides which interface slot a function gets, so the order must follow the
    // protocol. MapPcrToMrIndex has to come fourth, right after HashLogExtendEvent.
    std::vector<std::pair<std::string, service_body>> members = {
        {"GetCapability", [](service_call &) { return EFI_UNSUPPORTED; }},
        {"GetEventLog", get_event_log},
        {"HashLogExtendEvent", hash},
    };
    if (confidential)
        members.push_back({"MapPcrToMrIndex", [this](service_call &a) -> EFI_STATUS {
                               a.pointer();
                               EXPECT_EQ(a.uintn(), 9u);
                               const u64 out = a.pointer();
                               // On failure the register is left unwritten, so a caller that
                               // ignores the status reads its own old value.
                               if (map_status == EFI_SUCCESS)
                                   std::memcpy(reinterpret_cast<void *>(out), &mapped_register, 4);
                               return map_status;
                           }});
    interface = extra().make_interface(members);
    // Registers with whichever firmware is current, so that one must exist before this call.
    current().set_protocol(guid, interface);
}

}  // namespace fake
