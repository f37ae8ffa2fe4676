/*
 * Walks the handles that carry the PCI I/O protocol, for two separate jobs. One copies each usable
 * option ROM into a pool record and hangs it on the boot block's extension chain for the kernel
 * proper. The other quiets the bus: it disconnects drivers from devices behind bridges, then
 * clears bus mastering on the bridges themselves. Both need boot services, fetch their own handle
 * list and release it at the end. A device that fails a query is skipped and the walk goes on.
 */
#include "efi/firmware_protocols.hpp"
#include "efi/guids.hpp"
#include "efi/log.hpp"
#include "efi/memory_map.hpp"
#include "efi/stub_steps.hpp"
#include "extract/memory.hpp"
#include "image/extension_chain.hpp"

namespace {
constexpr u32 config_vendor_id = 0x00;
constexpr u32 config_device_id = 0x02;
constexpr u32 config_command = 0x04;
// A 16-bit read here gives the subclass in the low byte and the base class in the high byte, so a
// PCI-to-PCI bridge, class 06 subclass 04, reads as 0x0604.
constexpr u32 config_class = 0x0A;
constexpr u16 command_bus_master = 0x0004;
constexpr u16 class_vga = 0x0300;
constexpr u16 class_pci_bridge = 0x0604;
// 16 MiB. The bound also keeps the size sums in make_rom_record from wrapping and lets
// payload_bytes hold its value in 32 bits.
constexpr u64 largest_rom = 0x100'0000;
constexpr u64 rom_record_header = extension_payload_offset + pci_rom_image_offset;

struct handle_buffer {
    u64 count = 0;
    u64 handles = 0;

    // Handles are as wide as the firmware's pointers: index 3 lies at byte 24 under 64-bit
    // firmware and at byte 12 under 32-bit firmware. The index is not checked against count.
    u64 at(u64 index) const
    {
        return efi_firmware_64() ? efi_peek<u64>(handles + 8 * index) : efi_peek<u32>(handles + 4 * index);
    }
    // LocateHandleBuffer leaves the array for its caller to free, so each successful lookup needs
    // one release, after the last use of at().
    void release() { efi_free_pool_ref(reinterpret_cast<void **>(&handles)); }
};

EFI_STATUS locate_pci_handles(handle_buffer *buffer)
{
    return efi_boot_call(efi_boot::LocateHandleBuffer, EFI_LOCATE_SEARCH_TYPE::ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID,
                         u64{0}, efi_out(&buffer->count), efi_out(&buffer->handles));
}

u64 pci_io_of(u64 handle)
{
    u64 pci = 0;
    if (efi_boot_call(efi_boot::HandleProtocol, handle, &EFI_PCI_IO_PROTOCOL_GUID, efi_out(&pci)) != EFI_SUCCESS)
        return 0;
    return pci;
}

EFI_STATUS config_read(u64 pci, u32 offset, u16 *word)
{
    return efi_protocol_call(pci, efi_pci_io::PciRead, EfiPciIoWidthUint16, offset, u64{1}, word);
}

EFI_STATUS get_location(u64 pci, u64 *segment, u64 *bus, u64 *device, u64 *function)
{
    return efi_protocol_call(pci, efi_pci_io::GetLocation, efi_out(segment), efi_out(bus), efi_out(device),
                             efi_out(function));
}

// One option ROM as a chain record, or 0 when this device gives none.
u64 make_rom_record(u64 pci)
{
    // RomSize is 64 bits wide on either kind of firmware, while RomImage is a pointer and follows
    // the firmware's own width.
    const u64 rom_bytes = efi_read_member64(pci, efi_pci_io::RomSize);
    const u64 rom_image = efi_read_member(pci, efi_pci_io::RomImage);
    if (rom_image == 0 || rom_bytes == 0 || rom_bytes > largest_rom)
        return 0;
    u64 record = 0;
    if (efi_boot_call(efi_boot::AllocatePool, EFI_MEMORY_TYPE::EfiLoaderData, rom_bytes + rom_record_header,
                      efi_out(&record)) != EFI_SUCCESS) {
        efi_log(EFI_LOG_ERROR "ERROR: Failed to allocate memory for 'rom'\n");
        return 0;
    }
    auto *bytes = reinterpret_cast<u8 *>(static_cast<uptr>(record));
    memset(bytes, 0, rom_record_header);
    auto *header = reinterpret_cast<extension_record *>(bytes);
    header->extension_kind = static_cast<u32>(extension_kind::ext_pci_rom);
    // Counts what follows the extension header, that is the ROM fields plus the image, but not the
    // header itself.
    header->payload_bytes = static_cast<u32>(rom_bytes + pci_rom_image_offset);
    auto *rom = reinterpret_cast<pci_rom_record *>(bytes + extension_payload_offset);
    rom->rom_bytes = rom_bytes;

    // Fields of a packed record are reached through copies, never references.
    u16 vendor = 0, device_id = 0;
    if (config_read(pci, config_vendor_id, &vendor) != EFI_SUCCESS) {
        efi_log(EFI_LOG_ERROR "ERROR: Failed to read rom->vendor\n");
        efi_free_pool_ref(reinterpret_cast<void **>(&record));
        return 0;
    }
    rom->vendor_id = vendor;
    if (config_read(pci, config_device_id, &device_id) != EFI_SUCCESS) {
        efi_log(EFI_LOG_ERROR "ERROR: Failed to read rom->devid\n");
        efi_free_pool_ref(reinterpret_cast<void **>(&record));
        return 0;
    }
    rom->device_id = device_id;
    u64 segment = 0, bus = 0, device = 0, function = 0;
    if (get_location(pci, &segment, &bus, &device, &function) != EFI_SUCCESS) {
        efi_free_pool_ref(reinterpret_cast<void **>(&record));
        return 0;
    }
    rom->pci_segment = segment;
    rom->pci_bus = bus;
    rom->pci_device = device;
    rom->pci_function = function;
    // The image goes in last, once no query can fail any more. It fills the part of the record
    // that the memset above did not clear.
    memcpy(bytes + rom_record_header, reinterpret_cast<const void *>(static_cast<uptr>(rom_image)), rom_bytes);
    return record;
}

void disconnect_devices_behind_bridges(const handle_buffer &buffer)
{
    for (u64 i = 0; i < buffer.count; ++i) {
        const u64 handle = buffer.at(i);
        const u64 pci = pci_io_of(handle);
        if (pci == 0)
            continue;
        u64 segment = 0, bus = 0, device = 0, function = 0;
        // Devices on bus 0 are not behind a bridge and keep their drivers.
        if (get_location(pci, &segment, &bus, &device, &function) != EFI_SUCCESS || bus == 0)
            continue;
        u16 class_word = 0;
        // Display adapters stay connected, and so does a device whose class cannot be read.
        if (config_read(pci, config_class, &class_word) != EFI_SUCCESS || class_word == class_vga)
            continue;
        (void)efi_boot_call(efi_boot::DisconnectController, handle, u64{0}, u64{0});
    }
}

void stop_bridge_bus_mastering(const handle_buffer &buffer)
{
    for (u64 i = 0; i < buffer.count; ++i) {
        const u64 pci = pci_io_of(buffer.at(i));
        if (pci == 0)
            continue;
        u16 class_word = 0;
        if (config_read(pci, config_class, &class_word) != EFI_SUCCESS || class_word != class_pci_bridge)
            continue;
        u16 command = 0;
        if (config_read(pci, config_command, &command) != EFI_SUCCESS || (command & command_bus_master) == 0)
            continue;
        // Only the one bit may change, so the word read is written back: 0x0107 becomes 0x0103.
        command = static_cast<u16>(command & ~command_bus_master);
        if (efi_protocol_call(pci, efi_pci_io::PciWrite, EfiPciIoWidthUint16, config_command, u64{1}, &command) !=
            EFI_SUCCESS)
            efi_log(EFI_LOG_ERROR "ERROR: Failed to disable PCI busmastering\n");
    }
}
}  // namespace

void efi_collect_pci_option_roms(boot_parameter_block *block)
{
    handle_buffer buffer;
    if (locate_pci_handles(&buffer) != EFI_SUCCESS)
        return;
    const identity_physical_memory memory;
    for (u64 i = 0; i < buffer.count; ++i) {
        const u64 pci = pci_io_of(buffer.at(i));
        if (pci == 0)
            continue;
        // Once appended, the record belongs to the chain and must stay allocated; it is freed here
        // only when the append fails.
        u64 record = make_rom_record(pci);
        // A chain that loops has no end to hang the record on.
        if (record != 0 && append_extension_record(*block, memory, record) != 0)
            efi_free_pool_ref(reinterpret_cast<void **>(&record));
    }
    buffer.release();
}

void efi_pci_stop_bus_masters()
{
    handle_buffer buffer;
    if (locate_pci_handles(&buffer) != EFI_SUCCESS) {
        efi_log(EFI_LOG_ERROR "ERROR: Failed to locate PCI I/O handles\n");
        return;
    }
    // Drivers are detached first, while their devices can still reach memory through the bridges;
    // the bridges are cut off afterwards.
    disconnect_devices_behind_bridges(buffer);
    stop_bridge_bus_mastering(buffer);
    buffer.release();
}
