#include "efi/initrd.hpp"

#include "efi/guids.hpp"
#include "efi/load_options_cmdline.hpp"
#include "efi/log.hpp"
#include "efi/memory_map.hpp"
#include "efi/options.hpp"
#include "efi/stub_steps.hpp"
#include "efi/tpm_measure.hpp"
#include "extract/memory.hpp"

const initrd_media_path initrd_media_device_path = {
    MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, 0x14, ORVAN_EFI_INITRD_MEDIA_GUID, END_DEVICE_PATH, END_ENTIRE_DEVICE_PATH, 4};

u64 efi_devpath_from_text_proto;

namespace {
constexpr u64 all_ones = ~u64{0};
constexpr u64 read_chunk = 0x10'0000;
constexpr u32 initrd_event = 0;

// An EFI_FILE_INFO with room for a name of 255 units and its terminator.
constexpr u64 file_info_bytes = 0x250;
constexpr u64 file_info_size_offset = 8;
constexpr u64 file_info_name_offset = 0x50;
constexpr u64 name_units = (file_info_bytes - file_info_name_offset) / 2;
constexpr u64 max_name_units = name_units - 1;

constexpr u64 page_round(u64 bytes) { return (bytes + EFI_PAGE_SIZE - 1) & ~(EFI_PAGE_SIZE - 1); }

// A pointer that 32-bit firmware returns in place of a status.
u64 returned_pointer(EFI_STATUS value) { return efi_firmware_64() ? value : efi_status_to_32(value); }

// The initial RAM disk that a loader offers on the vendor media path, and
// the bytes its pages were allocated for.
EFI_STATUS load_from_media_path(u64 hard_limit, u64 *base_out, u64 *size_out, u64 *allocated_out)
{
    // Our own address: below 4 GiB whenever the firmware is 32-bit, so the
    // upper half the firmware leaves alone is already zero.
    u64 path = reinterpret_cast<uptr>(&initrd_media_device_path);
    u64 handle = 0;
    EFI_STATUS status = efi_boot_call(efi_boot::LocateDevicePath, &EFI_LOAD_FILE2_PROTOCOL_GUID, &path,
                                      efi_out(&handle));
    if (status != EFI_SUCCESS)
        return status;
    u64 lf2 = 0;
    status = efi_boot_call(efi_boot::HandleProtocol, handle, &EFI_LOAD_FILE2_PROTOCOL_GUID, efi_out(&lf2));
    if (status != EFI_SUCCESS)
        return status;

    u64 size = 0;
    status = efi_protocol_call(lf2, efi_load_file2::LoadFile, path, u64{0}, efi_out(&size), u64{0});
    if (status != EFI_BUFFER_TOO_SMALL)
        return EFI_LOAD_ERROR;
    u64 base = 0;
    status = efi_alloc_pages_below(size, &base, hard_limit);
    if (status != EFI_SUCCESS)
        return status;
    // The pages are released at the size they were taken with, whatever a
    // failing call leaves in size; a load that claims more than the pages
    // hold has written past them.
    const u64 allocated = size;
    status = efi_protocol_call(lf2, efi_load_file2::LoadFile, path, u64{0}, efi_out(&size), base);
    if (status != EFI_SUCCESS || size > allocated) {
        efi_free_pages(allocated, base);
        return EFI_LOAD_ERROR;
    }
    efi_log(EFI_LOG_INFO "Loaded initrd from ORVAN_EFI_INITRD_MEDIA_GUID device path\n");
    *base_out = base;
    *size_out = size;
    *allocated_out = allocated;
    return EFI_SUCCESS;
}

bool is_name_end(u16 unit) { return unit == 0 || unit == 0x0A || unit == 0x20; }
bool is_separator(u16 unit) { return unit == '/' || unit == '\\'; }

// Options text as UTF-16 units; the firmware's text need not be aligned.
struct option_text {
    u64 address;
    u64 units;
    u16 at(u64 i) const { return efi_peek<u16>(address + 2 * i); }
};

// The position just behind the next occurrence of the name, or `units` when
// none is left. A name with nothing after it is no argument.
u64 find_option(const option_text &text, u64 from, const u16 *name, u64 name_bytes)
{
    const u64 name_length = name_bytes / 2;
    for (u64 i = from; i + name_length < text.units; ++i) {
        bool match = true;
        for (u64 b = 0; b < name_bytes && match; ++b)
            match = efi_peek<u8>(text.address + 2 * i + b) ==
                    reinterpret_cast<const u8 *>(name)[b];
        if (match)
            return i + name_length;
    }
    return text.units;
}

struct volume {
    u64 root = 0;
    EFI_STATUS status = EFI_SUCCESS;
};

EFI_STATUS open_volume(u64 fs, u64 *root)
{
    *root = 0;
    const EFI_STATUS status = efi_protocol_call(fs, efi_simple_file_system::OpenVolume, efi_out(root));
    if (status != EFI_SUCCESS)
        efi_log(EFI_LOG_ERROR "ERROR: Failed to open volume\n");
    return status;
}

// The volume the name's device path leads to, with the name replaced by the
// path on it; otherwise the volume of the image's own device and the name
// unchanged.
EFI_STATUS choose_volume(u64 loaded_image, u16 *name, u64 *root)
{
    EFI_STATUS status = EFI_SUCCESS;
    if (efi_devpath_from_text_proto == 0)
        status = efi_boot_call(efi_boot::LocateProtocol, &EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, u64{0},
                               efi_out(&efi_devpath_from_text_proto));
    if (status == EFI_SUCCESS && efi_devpath_from_text_proto != 0) {
        u64 dp = returned_pointer(efi_protocol_call(efi_devpath_from_text_proto,
                                                    efi_devpath_from_text::ConvertTextToDevicePath, name));
        u64 handle = 0;
        u64 fs = 0;
        // A text that names no device gives no path, and firmware reads
        // through the one it is handed.
        status = dp == 0 ? EFI_NOT_FOUND
                         : efi_boot_call(efi_boot::LocateDevicePath, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                                         efi_out(&dp), efi_out(&handle));
        if (status == EFI_SUCCESS)
            status = efi_boot_call(efi_boot::HandleProtocol, handle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                                   efi_out(&fs));
        if (status == EFI_SUCCESS) {
            const u8 type = efi_peek<u8>(dp);
            const u8 subtype = efi_peek<u8>(dp + 1);
            if (type != MEDIA_DEVICE_PATH || subtype != MEDIA_FILEPATH_DP) {
                efi_log(EFI_LOG_WARNING "WARNING: Unexpected device path node type: (%x, %x)\n", type, subtype);
                return EFI_LOAD_ERROR;
            }
            // The name area holds 255 units and a terminator: a longer path
            // is cut, and the terminator is always ours.
            const u16 length = efi_peek<u16>(dp + 2);
            u64 bytes = length > 4 ? length - 4u : 0;
            if (bytes > 2 * max_name_units)
                bytes = 2 * max_name_units;
            memcpy(name, reinterpret_cast<const void *>(static_cast<uptr>(dp + 4)), bytes);
            name[bytes / 2] = 0;
            status = open_volume(fs, root);
            if (status != EFI_UNSUPPORTED && status != EFI_NOT_FOUND)
                return status;
        }
    }

    u64 fs = 0;
    const u64 device = efi_read_member(loaded_image, efi_loaded_image_proto::DeviceHandle);
    status = efi_boot_call(efi_boot::HandleProtocol, device, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, efi_out(&fs));
    if (status != EFI_SUCCESS) {
        efi_log(EFI_LOG_ERROR "ERROR: Failed to handle fs_proto\n");
        return status;
    }
    return open_volume(fs, root);
}

void close(u64 file) { (void)efi_protocol_call(file, efi_file::Close); }

// Pages that hold the files read so far.
struct file_pages {
    u64 address = 0;
    u64 bytes = 0;  // what the pages were allocated for
};

// Room for `needed` bytes, the bytes already read moved along.
EFI_STATUS grow(file_pages *pages, u64 total, u64 needed, u64 soft_limit, u64 hard_limit)
{
    u64 fresh = 0;
    EFI_STATUS status = EFI_OUT_OF_RESOURCES;
    if (soft_limit < hard_limit) {
        status = efi_alloc_pages_below(needed, &fresh, soft_limit);
        if (status == EFI_OUT_OF_RESOURCES)
            status = efi_alloc_pages_below(needed, &fresh, hard_limit);
    } else {
        status = efi_alloc_pages_below(needed, &fresh, hard_limit);
    }
    if (status != EFI_SUCCESS) {
        efi_log(EFI_LOG_ERROR "ERROR: Failed to allocate memory for files\n");
        return status;
    }
    if (pages->address != 0) {
        memcpy(reinterpret_cast<void *>(static_cast<uptr>(fresh)),
               reinterpret_cast<const void *>(static_cast<uptr>(pages->address)), total);
        efi_free_pages(pages->bytes, pages->address);
    }
    *pages = {fresh, needed};
    return EFI_SUCCESS;
}

EFI_STATUS read_file(u64 file, u64 destination, u64 bytes)
{
    const u64 chunk = efi_opt_nochunk ? all_ones : read_chunk;
    while (bytes != 0) {
        const u64 asked = bytes < chunk ? bytes : chunk;
        u64 count = asked;
        EFI_STATUS status = efi_protocol_call(file, efi_file::Read, efi_out(&count), destination);
        // A read that brings nothing before the end would never finish; one
        // that claims more than it was asked for has written past the room.
        if (status == EFI_SUCCESS && (count == 0 || count > asked))
            status = EFI_LOAD_ERROR;
        if (status != EFI_SUCCESS) {
            efi_log(EFI_LOG_ERROR "ERROR: Failed to read file\n");
            return status;
        }
        destination += count;
        bytes -= count;
    }
    return EFI_SUCCESS;
}

// One named file appended to the pages.
EFI_STATUS load_file(u64 loaded_image, u16 *name, u8 *info, file_pages *pages, u64 *total, u64 soft_limit,
                     u64 hard_limit)
{
    u64 root = 0;
    EFI_STATUS status = choose_volume(loaded_image, name, &root);
    if (status != EFI_SUCCESS)
        return status;

    for (u16 *unit = name; *unit != 0; ++unit)
        if (*unit == '/')
            *unit = '\\';
    u64 file = 0;
    status = efi_protocol_call(root, efi_file::Open, efi_out(&file), name, efi_u64_arg{EFI_FILE_MODE_READ},
                               efi_u64_arg{0});
    if (status != EFI_SUCCESS) {
        efi_log(EFI_LOG_ERROR "ERROR: Failed to open file: %ls\n", name);
        close(root);
        return status;
    }

    u64 info_size = file_info_bytes;
    status = efi_protocol_call(file, efi_file::GetInfo, &EFI_FILE_INFO_ID, efi_out(&info_size), info);
    if (status != EFI_SUCCESS) {
        efi_log(EFI_LOG_ERROR "ERROR: Failed to get file info\n");
        close(file);
        close(root);
        return status;
    }
    const u64 size = efi_peek<u64>(reinterpret_cast<uptr>(info) + file_info_size_offset);

    if (size > all_ones - EFI_PAGE_SIZE - *total) {
        status = EFI_OUT_OF_RESOURCES;
        efi_log(EFI_LOG_ERROR "ERROR: Failed to allocate memory for files\n");
    } else if (page_round(*total + size) > page_round(*total)) {
        status = grow(pages, *total, *total + size, soft_limit, hard_limit);
    }
    if (status == EFI_SUCCESS)
        status = read_file(file, pages->address + *total, size);
    close(file);
    close(root);
    if (status == EFI_SUCCESS)
        *total += size;
    return status;
}
}  // namespace

EFI_STATUS efi_load_files_from_option(u64 loaded_image, const u16 *option_name, int option_name_bytes,
                                      u64 soft_limit, u64 hard_limit, u64 *base_out, u64 *size_out)
{
    if (base_out == nullptr || size_out == nullptr)
        return EFI_INVALID_PARAMETER;

    void *options = reinterpret_cast<void *>(
        static_cast<uptr>(efi_read_member(loaded_image, efi_loaded_image_proto::LoadOptions)));
    u32 options_bytes = efi_read_member32(loaded_image, efi_loaded_image_proto::LoadOptionsSize);
    efi_apply_load_option_workaround(&options, &options_bytes);
    const option_text text{reinterpret_cast<uptr>(options), options == nullptr ? 0 : options_bytes / 2u};

    // The name is assembled in the record's FileName area, which GetInfo
    // overwrites only once the file is open.
    alignas(8) u8 info[file_info_bytes];
    u16 *name = reinterpret_cast<u16 *>(info + file_info_name_offset);
    const u64 name_bytes = option_name_bytes > 0 ? static_cast<u64>(option_name_bytes) : 0;

    file_pages pages;
    u64 total = 0;
    u64 position = 0;
    while ((position = find_option(text, position, option_name, name_bytes)) < text.units) {
        while (position < text.units && is_separator(text.at(position)))
            ++position;
        u64 length = 0;
        while (position < text.units && length < max_name_units && !is_name_end(text.at(position)))
            name[length++] = text.at(position++);
        name[length] = 0;
        // The delimiter goes with the name; the rest of a cut name is
        // searched as ordinary text.
        if (position < text.units && length < max_name_units)
            ++position;

        const EFI_STATUS status = load_file(loaded_image, name, info, &pages, &total, soft_limit, hard_limit);
        if (status != EFI_SUCCESS) {
            efi_free_pages(pages.bytes, pages.address);
            return status;
        }
    }
    *base_out = pages.address;
    *size_out = total;
    return total == 0 ? EFI_NOT_READY : EFI_SUCCESS;
}

EFI_STATUS efi_fetch_initrd(u64 loaded_image, u64 soft_limit, u64 hard_limit, initrd_config_table **table_out)
{
    if (efi_opt_noinitrd)
        return EFI_SUCCESS;

    u64 base = 0;
    u64 size = 0;
    u64 allocated = 0;
    EFI_STATUS status = load_from_media_path(hard_limit, &base, &size, &allocated);
    if (status == EFI_NOT_FOUND) {
        // The handover entries have no loaded image, so no load options.
        if (loaded_image == 0)
            return EFI_SUCCESS;
        status = efi_load_files_from_option(loaded_image, reinterpret_cast<const u16 *>(u"initrd="), 14, soft_limit,
                                            hard_limit, &base, &size);
        if (status == EFI_UNSUPPORTED || status == EFI_NOT_READY)
            return EFI_SUCCESS;
        if (status == EFI_SUCCESS)
            efi_log(EFI_LOG_INFO "Loaded initrd from command line option\n");
        // The files' pages grow with the page-rounded total, so the total
        // releases them whole.
        allocated = size;
    }

    if (status == EFI_SUCCESS) {
        if (size != 0 && efi_tpm_measure_region(base, size, initrd_event) == EFI_SUCCESS)
            efi_log(EFI_LOG_INFO "Measured initrd data into PCR 9\n");

        u64 address = 0;
        status = efi_boot_call(efi_boot::AllocatePool, EFI_MEMORY_TYPE::EfiLoaderData, u64{sizeof(initrd_config_table)},
                               efi_out(&address));
        if (status == EFI_SUCCESS) {
            auto *table = reinterpret_cast<initrd_config_table *>(static_cast<uptr>(address));
            table->initrd_base = base;
            table->initrd_bytes = size;
            status = efi_boot_call(efi_boot::InstallConfigurationTable, &ORVAN_EFI_INITRD_MEDIA_GUID, address);
            if (status != EFI_SUCCESS)
                (void)efi_boot_call(efi_boot::FreePool, address);
            else if (table_out != nullptr)
                *table_out = table;
        }
        if (status != EFI_SUCCESS)
            efi_free_pages(allocated, base);
    }
    if (status != EFI_SUCCESS)
        efi_log(EFI_LOG_ERROR "ERROR: Failed to load initrd: 0x%lx\n", status);
    return status;
}
