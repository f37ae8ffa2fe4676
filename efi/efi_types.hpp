#pragma once
// The UEFI vocabulary the stub speaks: statuses, GUIDs, memory types and the
// memory descriptor. Firmware tables are not declared as C structures: their
// members move with the firmware's width, so they are read through the member
// offsets of efi/firmware_call.hpp.
#include <cstddef>

#include "image/types.hpp"

using EFI_STATUS = u64;
using EFI_HANDLE = u64;
using EFI_PHYSICAL_ADDRESS = u64;

constexpr EFI_STATUS efi_error_bit = 0x8000'0000'0000'0000;
constexpr EFI_STATUS efi_error(u64 code) { return efi_error_bit | code; }
constexpr bool efi_is_error(EFI_STATUS status) { return (status & efi_error_bit) != 0; }

constexpr EFI_STATUS EFI_SUCCESS = 0;
constexpr EFI_STATUS EFI_LOAD_ERROR = efi_error(1);
constexpr EFI_STATUS EFI_INVALID_PARAMETER = efi_error(2);
constexpr EFI_STATUS EFI_UNSUPPORTED = efi_error(3);
constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = efi_error(4);
constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = efi_error(5);
constexpr EFI_STATUS EFI_NOT_READY = efi_error(6);
constexpr EFI_STATUS EFI_DEVICE_ERROR = efi_error(7);
constexpr EFI_STATUS EFI_WRITE_PROTECTED = efi_error(8);
constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = efi_error(9);
constexpr EFI_STATUS EFI_VOLUME_CORRUPTED = efi_error(10);
constexpr EFI_STATUS EFI_VOLUME_FULL = efi_error(11);
constexpr EFI_STATUS EFI_NO_MEDIA = efi_error(12);
constexpr EFI_STATUS EFI_MEDIA_CHANGED = efi_error(13);
constexpr EFI_STATUS EFI_NOT_FOUND = efi_error(14);
constexpr EFI_STATUS EFI_ACCESS_DENIED = efi_error(15);
constexpr EFI_STATUS EFI_NO_RESPONSE = efi_error(16);
constexpr EFI_STATUS EFI_NO_MAPPING = efi_error(17);
constexpr EFI_STATUS EFI_TIMEOUT = efi_error(18);
constexpr EFI_STATUS EFI_NOT_STARTED = efi_error(19);
constexpr EFI_STATUS EFI_ALREADY_STARTED = efi_error(20);
constexpr EFI_STATUS EFI_ABORTED = efi_error(21);
constexpr EFI_STATUS EFI_SECURITY_VIOLATION = efi_error(26);

struct [[gnu::packed]] EFI_GUID {
    u32 Data1;
    u16 Data2;
    u16 Data3;
    u8 Data4[8];
};
static_assert(sizeof(EFI_GUID) == 16);

constexpr bool efi_guid_equal(const EFI_GUID &a, const EFI_GUID &b)
{
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3)
        return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i])
            return false;
    return true;
}

constexpr u64 EFI_SYSTEM_TABLE_SIGNATURE = 0x5453'5953'2049'4249;  // "IBI SYST"
constexpr u64 DXE_SERVICES_SIGNATURE = 0x5652'4553'5f45'5844;      // "DXE_SERV"

enum class EFI_MEMORY_TYPE : u32 {
    EfiReservedMemoryType = 0,
    EfiLoaderCode = 1,
    EfiLoaderData = 2,
    EfiBootServicesCode = 3,
    EfiBootServicesData = 4,
    EfiRuntimeServicesCode = 5,
    EfiRuntimeServicesData = 6,
    EfiConventionalMemory = 7,
    EfiUnusableMemory = 8,
    EfiACPIReclaimMemory = 9,
    EfiACPIMemoryNVS = 10,
    EfiMemoryMappedIO = 11,
    EfiMemoryMappedIOPortSpace = 12,
    EfiPalCode = 13,
    EfiPersistentMemory = 14,
    EfiUnacceptedMemoryType = 15,
};

enum class EFI_ALLOCATE_TYPE : u32 {
    AllocateAnyPages = 0,
    AllocateMaxAddress = 1,
    AllocateAddress = 2,
};

enum class EFI_LOCATE_SEARCH_TYPE : u32 {
    AllHandles = 0,
    ByRegisterNotify = 1,
    ByProtocol = 2,
};

constexpr u64 EFI_MEMORY_MORE_RELIABLE = u64{1} << 16;
constexpr u64 EFI_MEMORY_SP = u64{1} << 18;
constexpr u64 EFI_MEMORY_HOT_PLUGGABLE = u64{1} << 20;
constexpr u64 EFI_MEMORY_XP = u64{1} << 14;
constexpr u64 EFI_MEMORY_RO = u64{1} << 17;

constexpr u64 EFI_PAGE_SIZE = 4096;

// Firmwares may hand out descriptors with a larger stride than this record;
// always step by the map's descriptor size.
struct [[gnu::packed]] EFI_MEMORY_DESCRIPTOR {
    u32 Type;
    u32 Pad;
    u64 PhysicalStart;
    u64 VirtualStart;
    u64 NumberOfPages;
    u64 Attribute;
};
static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == 40);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, PhysicalStart) == 8);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, VirtualStart) == 0x10);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, NumberOfPages) == 0x18);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, Attribute) == 0x20);

// Keystroke as the simple text input protocol returns it.
struct [[gnu::packed]] EFI_INPUT_KEY {
    u16 ScanCode;
    u16 UnicodeChar;
};
static_assert(sizeof(EFI_INPUT_KEY) == 4);

// Event types and timer kinds used with CreateEvent / SetTimer.
constexpr u32 EVT_TIMER = 0x8000'0000;
enum class EFI_TIMER_DELAY : u32 { TimerCancel = 0, TimerPeriodic = 1, TimerRelative = 2 };
