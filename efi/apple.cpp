#include "efi/apple.hpp"

#include "efi/firmware_protocols.hpp"
#include "efi/guids.hpp"
#include "efi/log.hpp"
#include "efi/memory_map.hpp"
#include "efi/stub_steps.hpp"
#include "extract/memory.hpp"
#include "extract/string.hpp"
#include "image/extension_chain.hpp"

namespace {
constexpr u8 smbios_system_information = 1;
// Calls that fill the properties: the first, and a few more while the size
// they ask for grows.
constexpr unsigned property_attempts = 4;
constexpr u32 system_product_name = 5;
constexpr u16 smbios_first_handle = 0xFFFE;

// Models whose firmware leaves hardware switched off unless it believes it
// is starting macOS.
constexpr char apple_model_list[8][15] = {
    "MacBookPro11,3", "MacBookPro11,5", "MacBookPro13,3", "MacBookPro14,3",
    "MacBookPro15,1", "MacBookPro15,3", "MacBookPro16,1", "MacBookPro16,4",
};

void collect_device_properties(boot_parameter_block *block)
{
    u64 props = 0;
    if (efi_boot_call(efi_boot::LocateProtocol, &APPLE_DEVICE_PROPERTIES_PROTOCOL_GUID, u64{0}, efi_out(&props)) !=
            EFI_SUCCESS ||
        props == 0)
        return;
    if (efi_read_member(props, apple_properties::Version) != apple_properties_version) {
        efi_log(EFI_LOG_ERROR "ERROR: Unsupported properties proto version\n");
        return;
    }
    u32 size = 0;
    (void)efi_protocol_call(props, apple_properties::GetAll, u64{0}, &size);
    if (size == 0)
        return;
    u64 record = 0;
    for (unsigned attempt = 0;; ++attempt) {
        // A 32-bit firmware would see a size past 4 GiB cut short.
        if (!efi_fits_uintn(u64{size} + extension_payload_offset) ||
            efi_boot_call(efi_boot::AllocatePool, EFI_MEMORY_TYPE::EfiLoaderData, u64{size} + extension_payload_offset,
                          efi_out(&record)) != EFI_SUCCESS) {
            efi_log(EFI_LOG_ERROR "ERROR: Failed to allocate memory for 'properties'\n");
            return;
        }
        const u32 allocated = size;
        // A call that fails may write less than it claims, or nothing: the
        // rest must not hand the kernel whatever the pool held before.
        memset(reinterpret_cast<u8 *>(static_cast<uptr>(record)) + extension_payload_offset, 0, allocated);
        const EFI_STATUS status =
            efi_protocol_call(props, apple_properties::GetAll, record + extension_payload_offset, &size);
        if (status != EFI_BUFFER_TOO_SMALL) {
            // Whatever the call answered, the record holds no more than its
            // room: a failed call may leave any size behind.
            if (size > allocated)
                size = allocated;
            break;
        }
        efi_free_pool_ref(reinterpret_cast<void **>(&record));
        // A firmware that asks again for no more room, or for ever more,
        // would hold the boot here.
        if (size <= allocated || attempt + 1 == property_attempts)
            return;
    }

    auto *header = reinterpret_cast<extension_record *>(static_cast<uptr>(record));
    header->next_extension = 0;
    header->extension_kind = static_cast<u32>(extension_kind::ext_apple_properties);
    header->payload_bytes = size;
    // A chain that loops has no end to hang the record on.
    if (append_extension_record(*block, identity_physical_memory{}, record) != 0)
        efi_free_pool_ref(reinterpret_cast<void **>(&record));
}

bool listed_model(const char *name)
{
    for (const auto &model : apple_model_list)
        if (string_compare(name, model) == 0)
            return true;
    return false;
}

void identify_as_macos()
{
    const u8 *record = efi_smbios_find_record(smbios_system_information);
    // A formatted area that ends before the product-name field has no name.
    if (record == nullptr || record[1] <= system_product_name)
        return;
    const char *name = efi_smbios_record_string(record, record + system_product_name);
    if (name == nullptr || !listed_model(name))
        return;
    u64 set_os = 0;
    if (efi_boot_call(efi_boot::LocateProtocol, &APPLE_SET_OS_PROTOCOL_GUID, u64{0}, efi_out(&set_os)) !=
            EFI_SUCCESS ||
        set_os == 0)
        return;
    const u64 version = efi_peek<u64>(set_os);
    if (version >= 2 && efi_call(efi_read_member(set_os, apple_set_os::SetOsVendor), "Apple Inc.") != EFI_SUCCESS)
        efi_log(EFI_LOG_ERROR "ERROR: Failed to set OS vendor via apple_set_os\n");
    if (version != 0 &&
        efi_call(efi_read_member(set_os, apple_set_os::SetOsVersion), "Mac OS X 10.9") != EFI_SUCCESS)
        efi_log(EFI_LOG_ERROR "ERROR: Failed to set OS version via apple_set_os\n");
}
}  // namespace

const u8 *efi_smbios_find_record(u8 type)
{
    u64 smbios = 0;
    if (efi_boot_call(efi_boot::LocateProtocol, &EFI_SMBIOS_PROTOCOL_GUID, u64{0}, efi_out(&smbios)) != EFI_SUCCESS ||
        smbios == 0)
        return nullptr;
    u16 handle = smbios_first_handle;
    u64 record = 0;
    if (efi_protocol_call(smbios, efi_smbios::GetNext, &handle, &type, efi_out(&record), u64{0}) != EFI_SUCCESS)
        return nullptr;
    return reinterpret_cast<const u8 *>(static_cast<uptr>(record));
}

const char *efi_smbios_record_string(const u8 *record, const u8 *string_number_field)
{
    if (record == nullptr)
        return nullptr;
    const char *text = reinterpret_cast<const char *>(record + record[1]);
    for (unsigned i = 1; i < *string_number_field; ++i) {
        if (*text == '\0')
            return nullptr;  // the set ended first
        text += string_length(text) + 1;
    }
    return text;
}

// The caller has checked that the firmware is Apple's.
void efi_apply_apple_quirks(boot_parameter_block *block)
{
    collect_device_properties(block);
    if (efi_firmware_64())
        identify_as_macos();
}
