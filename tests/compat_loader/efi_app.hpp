/*
 * Describes the firmware tables through which a 32-bit program prints, allocates memory and reads
 * files. The system table leads to the console and the boot services; HandleProtocol leads from an
 * image handle to its device, and from there to the file system, the volume's root and a file.
 * Member order and size are the contract with the firmware, so a slot may be retyped but not moved
 * or dropped.
 */
#pragma once
// The little of 32-bit UEFI that the compat loader touches, declared for the
// 32-bit build only: pointers and UINTN are native 4-byte values here, so the
// tables are plain structures whose offsets the compiler checks. Services the
// loader never calls are kept as untyped slots so that the offsets stay right.
#include "image/types.hpp"

static_assert(sizeof(void *) == 4, "efi32.hpp describes the 32-bit firmware only");

// Arguments go on the stack and the caller removes them; a function pointer without this could be
// called wrongly under other compiler defaults.
#define EFIAPI __attribute__((cdecl))

using UINTN = u32;
using EFI_STATUS = UINTN;
using EFI_HANDLE = void *;
using EFI_PHYSICAL_ADDRESS = u64;
using CHAR16 = char16_t;

constexpr EFI_STATUS EFI_SUCCESS = 0;
// The top bit of a 32-bit status marks an error, so EFI_LOAD_ERROR is 0x8000'0001. Warnings leave
// the bit clear, and efi_failed() lets them pass.
constexpr EFI_STATUS efi_error_bit = 0x8000'0000;
constexpr EFI_STATUS EFI_LOAD_ERROR = efi_error_bit | 1;
constexpr EFI_STATUS EFI_UNSUPPORTED = efi_error_bit | 3;
constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = efi_error_bit | 9;
constexpr bool efi_failed(EFI_STATUS status) { return (status & efi_error_bit) != 0; }

struct EFI_GUID {
    u32 Data1;
    u16 Data2;
    u16 Data3;
    u8 Data4[8];
};
static_assert(sizeof(EFI_GUID) == 16);

inline constexpr EFI_GUID EFI_LOADED_IMAGE_PROTOCOL_GUID{
    0x5b1b31a1, 0x9562, 0x11d2, {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
inline constexpr EFI_GUID EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID{
    0x964e5b22, 0x6459, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

enum EFI_ALLOCATE_TYPE : u32 { AllocateAnyPages = 0, AllocateMaxAddress = 1, AllocateAddress = 2 };
enum EFI_MEMORY_TYPE : u32 { EfiLoaderCode = 1, EfiLoaderData = 2 };

constexpr u64 EFI_FILE_MODE_READ = 1;
// SetPosition's "end of file".
constexpr u64 efi_file_position_end = ~u64{0};

struct EFI_TABLE_HEADER {
    u64 Signature;
    u32 Revision;
    u32 HeaderSize;
    u32 CRC32;
    u32 Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 0x18);

// Ends after the last member used. That works because the firmware owns the object and it is
// reached by pointer; never create or copy one by value.
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
    void *Reset;
    EFI_STATUS(EFIAPI *OutputString)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, const CHAR16 *text);
};
static_assert(__builtin_offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, OutputString) == 0x04);

struct EFI_BOOT_SERVICES {
    EFI_TABLE_HEADER Hdr;
    void *RaiseTPL;
    void *RestoreTPL;
    // For AllocateMaxAddress, memory goes in holding the highest address allowed and comes back
    // holding the start of the block. pages counts units of 4 KiB.
    EFI_STATUS(EFIAPI *AllocatePages)(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type,
                                      UINTN pages, EFI_PHYSICAL_ADDRESS *memory);
    EFI_STATUS(EFIAPI *FreePages)(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
    void *GetMemoryMap;
    EFI_STATUS(EFIAPI *AllocatePool)(EFI_MEMORY_TYPE pool_type, UINTN size, void **buffer);
    EFI_STATUS(EFIAPI *FreePool)(void *buffer);
    // FreePool ends at 0x34, and nine 4-byte slots lead to HandleProtocol at 0x34 + 36 = 0x58.
    void *events_and_protocol_installation[9];
    EFI_STATUS(EFIAPI *HandleProtocol)(EFI_HANDLE handle, const EFI_GUID *protocol,
                                       void **interface);
};
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, AllocatePages) == 0x20);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, FreePages) == 0x24);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, AllocatePool) == 0x2c);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, FreePool) == 0x30);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, HandleProtocol) == 0x58);

struct EFI_SYSTEM_TABLE {
    EFI_TABLE_HEADER Hdr;
    CHAR16 *FirmwareVendor;
    // No padding follows with 4-byte pointers: five members after the 0x18-byte header put ConOut
    // at 0x18 + 20 = 0x2c.
    u32 FirmwareRevision;
    EFI_HANDLE ConsoleInHandle;
    void *ConIn;
    EFI_HANDLE ConsoleOutHandle;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut;
    EFI_HANDLE StandardErrorHandle;
    void *StdErr;
    void *RuntimeServices;
    EFI_BOOT_SERVICES *BootServices;
    UINTN NumberOfTableEntries;
    void *ConfigurationTable;
};
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE, ConOut) == 0x2c);
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE, BootServices) == 0x3c);

struct EFI_LOADED_IMAGE_PROTOCOL {
    u32 Revision;
    EFI_HANDLE ParentHandle;
    EFI_SYSTEM_TABLE *SystemTable;
    EFI_HANDLE DeviceHandle;
};
static_assert(__builtin_offsetof(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle) == 0x0c);

struct EFI_FILE_PROTOCOL {
    u64 Revision;
    EFI_STATUS(EFIAPI *Open)(EFI_FILE_PROTOCOL *self, EFI_FILE_PROTOCOL **opened,
                             const CHAR16 *name, u64 open_mode, u64 attributes);
    EFI_STATUS(EFIAPI *Close)(EFI_FILE_PROTOCOL *self);
    void *Delete;
    // size goes in as the buffer's capacity and comes back as the bytes read, so a short read
    // shows there and not in the status.
    EFI_STATUS(EFIAPI *Read)(EFI_FILE_PROTOCOL *self, UINTN *size, void *buffer);
    void *Write;
    EFI_STATUS(EFIAPI *GetPosition)(EFI_FILE_PROTOCOL *self, u64 *position);
    // Moving to efi_file_position_end and calling GetPosition gives the file's size; the position
    // has to be set back to 0 before reading.
    EFI_STATUS(EFIAPI *SetPosition)(EFI_FILE_PROTOCOL *self, u64 position);
};
static_assert(__builtin_offsetof(EFI_FILE_PROTOCOL, Open) == 0x08);
static_assert(__builtin_offsetof(EFI_FILE_PROTOCOL, Read) == 0x14);
static_assert(__builtin_offsetof(EFI_FILE_PROTOCOL, GetPosition) == 0x1c);
static_assert(__builtin_offsetof(EFI_FILE_PROTOCOL, SetPosition) == 0x20);

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
    u64 Revision;
    // The caller closes the root it receives, as it does each file opened from it.
    EFI_STATUS(EFIAPI *OpenVolume)(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *self, EFI_FILE_PROTOCOL **root);
};
static_assert(__builtin_offsetof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, OpenVolume) == 0x08);
