#pragma once
// Loading the initial RAM disk: from a LoadFile2 handle on a fixed vendor
// media path, else from the files that "initrd=" arguments name.
#include <cstddef>

#include "efi/firmware_call.hpp"

namespace efi_load_file2 {
constexpr efi_member LoadFile = efi_slot(0);
}
namespace efi_devpath_from_text {
constexpr efi_member ConvertTextToDeviceNode = efi_slot(0);
constexpr efi_member ConvertTextToDevicePath = efi_slot(1);
}  // namespace efi_devpath_from_text
// Both start with a UINT64 revision, 8 bytes in either width.
namespace efi_simple_file_system {
constexpr efi_member OpenVolume = efi_slot(0, 8, 8);
}
namespace efi_file {
constexpr efi_member Open = efi_slot(0, 8, 8);
constexpr efi_member Close = efi_slot(1, 8, 8);
constexpr efi_member Read = efi_slot(3, 8, 8);
constexpr efi_member GetInfo = efi_slot(7, 8, 8);
static_assert(GetInfo.offset64 == 0x40 && GetInfo.offset32 == 0x24);
}  // namespace efi_file

constexpr u8 MEDIA_DEVICE_PATH = 4;
constexpr u8 MEDIA_VENDOR_DP = 3;
constexpr u8 MEDIA_FILEPATH_DP = 4;
constexpr u8 END_DEVICE_PATH = 0x7F;
constexpr u8 END_ENTIRE_DEVICE_PATH = 0xFF;
constexpr u64 EFI_FILE_MODE_READ = 1;

// A vendor media node and the end node.
struct [[gnu::packed]] initrd_media_path {
    u8 vendor_type;
    u8 vendor_subtype;
    u16 vendor_length;
    EFI_GUID vendor_guid;
    u8 end_type;
    u8 end_subtype;
    u16 end_length;
};
static_assert(sizeof(initrd_media_path) == 24);
static_assert(offsetof(initrd_media_path, end_type) == 0x14);

extern const initrd_media_path initrd_media_device_path;
// The firmware's text-to-device-path interface once located; 0 until then.
extern u64 efi_devpath_from_text_proto;

[[nodiscard]] EFI_STATUS efi_load_files_from_option(u64 loaded_image, const u16 *option_name, int option_name_bytes,
                                                    u64 soft_limit, u64 hard_limit, u64 *base_out, u64 *size_out);
