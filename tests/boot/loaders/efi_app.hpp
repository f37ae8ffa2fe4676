#pragma once
// The little of UEFI that the test loaders touch, for the width they are
// built for: the compat loader is a 32-bit program, the handover loader a
// 64-bit one. Pointers and UINTN are native values of that width, so the
// tables are plain structures and the compiler checks their offsets in each.
// Services the loaders never call are kept as untyped slots so that the
// offsets stay right.
#include "image/types.hpp"

#if defined(__x86_64__)
#define EFIAPI __attribute__((ms_abi))
using UINTN = u64;
constexpr bool efi_app_64 = true;
#else
#define EFIAPI __attribute__((cdecl))
using UINTN = u32;
constexpr bool efi_app_64 = false;
#endif
static_assert(sizeof(void *) == sizeof(UINTN));

// The offset of a member in the 64-bit form, or in the 32-bit one.
constexpr usize efi_offset(usize offset_64, usize offset_32) { return efi_app_64 ? offset_64 : offset_32; }
using EFI_STATUS = UINTN;
using EFI_HANDLE = void *;
using EFI_PHYSICAL_ADDRESS = u64;
using CHAR16 = char16_t;

constexpr EFI_STATUS EFI_SUCCESS = 0;
constexpr EFI_STATUS efi_error_bit = EFI_STATUS{1} << (8 * sizeof(EFI_STATUS) - 1);
constexpr EFI_STATUS EFI_LOAD_ERROR = efi_error_bit | 1;
constexpr EFI_STATUS EFI_UNSUPPORTED = efi_error_bit | 3;
constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = efi_error_bit | 9;
constexpr EFI_STATUS EFI_NOT_FOUND = efi_error_bit | 14;
constexpr bool efi_failed(EFI_STATUS status) { return (status & efi_error_bit) != 0; }

// The unit of AllocatePages.
constexpr UINTN EFI_PAGE_SIZE = 4096;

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

constexpr EFI_PHYSICAL_ADDRESS highest_32bit_address = 0xFFFF'FFFF;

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

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
    void *Reset;
    EFI_STATUS(EFIAPI *OutputString)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, const CHAR16 *text);
};
static_assert(__builtin_offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, OutputString) == efi_offset(0x08, 0x04));

struct EFI_BOOT_SERVICES {
    EFI_TABLE_HEADER Hdr;
    void *RaiseTPL;
    void *RestoreTPL;
    EFI_STATUS(EFIAPI *AllocatePages)(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type,
                                      UINTN pages, EFI_PHYSICAL_ADDRESS *memory);
    EFI_STATUS(EFIAPI *FreePages)(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
    void *GetMemoryMap;
    EFI_STATUS(EFIAPI *AllocatePool)(EFI_MEMORY_TYPE pool_type, UINTN size, void **buffer);
    EFI_STATUS(EFIAPI *FreePool)(void *buffer);
    void *events_and_protocol_installation[9];
    EFI_STATUS(EFIAPI *HandleProtocol)(EFI_HANDLE handle, const EFI_GUID *protocol,
                                       void **interface);
};
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, AllocatePages) == efi_offset(0x28, 0x20));
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, FreePages) == efi_offset(0x30, 0x24));
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, AllocatePool) == efi_offset(0x40, 0x2c));
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, FreePool) == efi_offset(0x48, 0x30));
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, HandleProtocol) == efi_offset(0x98, 0x58));

struct EFI_SYSTEM_TABLE {
    EFI_TABLE_HEADER Hdr;
    CHAR16 *FirmwareVendor;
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
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE, ConOut) == efi_offset(0x40, 0x2c));
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE, BootServices) == efi_offset(0x60, 0x3c));

struct EFI_LOADED_IMAGE_PROTOCOL {
    u32 Revision;
    EFI_HANDLE ParentHandle;
    EFI_SYSTEM_TABLE *SystemTable;
    EFI_HANDLE DeviceHandle;
};
static_assert(__builtin_offsetof(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle) == efi_offset(0x18, 0x0c));

struct EFI_FILE_PROTOCOL {
    u64 Revision;
    EFI_STATUS(EFIAPI *Open)(EFI_FILE_PROTOCOL *self, EFI_FILE_PROTOCOL **opened,
                             const CHAR16 *name, u64 open_mode, u64 attributes);
    EFI_STATUS(EFIAPI *Close)(EFI_FILE_PROTOCOL *self);
    void *Delete;
    EFI_STATUS(EFIAPI *Read)(EFI_FILE_PROTOCOL *self, UINTN *size, void *buffer);
    void *Write;
    EFI_STATUS(EFIAPI *GetPosition)(EFI_FILE_PROTOCOL *self, u64 *position);
    EFI_STATUS(EFIAPI *SetPosition)(EFI_FILE_PROTOCOL *self, u64 position);
};
static_assert(__builtin_offsetof(EFI_FILE_PROTOCOL, Open) == 0x08);
static_assert(__builtin_offsetof(EFI_FILE_PROTOCOL, Read) == efi_offset(0x20, 0x14));
static_assert(__builtin_offsetof(EFI_FILE_PROTOCOL, GetPosition) == efi_offset(0x30, 0x1c));
static_assert(__builtin_offsetof(EFI_FILE_PROTOCOL, SetPosition) == efi_offset(0x38, 0x20));

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
    u64 Revision;
    EFI_STATUS(EFIAPI *OpenVolume)(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *self, EFI_FILE_PROTOCOL **root);
};
static_assert(__builtin_offsetof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, OpenVolume) == 0x08);

// What both loaders share (efi_app.cpp). The loaders' texts are ASCII.
extern "C" void *memcpy(void *to, const void *from, usize n);
extern "C" void *memset(void *to, int value, usize n);

// Each loader sets both first thing.
extern EFI_SYSTEM_TABLE *efi_app_system_table;
extern const char *efi_app_name;

void efi_app_print(const char *text);
void efi_app_print_hex(u64 value);  // at least 8 digits
// Prints "<name>: <step> failed: <status>" and returns the status.
EFI_STATUS efi_app_report_failure(const char *step, EFI_STATUS status);

struct efi_app_file {
    u8 *data = nullptr;  // pool memory, or nullptr when the file is empty
    UINTN size = 0;
};

// Reads `path` from the volume the loader was started from into pool
// memory. When the file cannot be opened its status comes back unreported
// (EFI_NOT_FOUND when there is none); other failures are reported.
EFI_STATUS efi_app_read_file(EFI_HANDLE self, const CHAR16 *path, efi_app_file &out);
