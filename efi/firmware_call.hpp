#pragma once
// One way to reach the firmware, whatever its width.
//
// A 64-bit firmware is called directly with the Microsoft x64 convention. A
// 32-bit firmware (mixed mode) is reached through efi_call_firmware32, which
// leaves long mode for the call. Table members and protocol members move with
// the width, so every member is named once with both offsets and read through
// efi_read_member; every call goes through efi_call.
#include <type_traits>

#include "efi/efi_types.hpp"

extern "C" {
// 1 with 64-bit firmware, 0 from the 32-bit entries on. Lives in initialised
// data so that clearing the zero-initialised data keeps it.
extern u8 firmware_is_64bit;
// The SystemTable argument of the entry; every firmware call starts here.
extern u64 efi_system_table;
// Far call into 32-bit firmware; passes the low 32 bits of a1..a8.
u32 efi_call_firmware32(u32 function, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5, u64 a6,
                        u64 a7, u64 a8);
}

// A member of a firmware table or protocol interface at its offset in the
// 64-bit and in the 32-bit form.
struct efi_member {
    u16 offset64;
    u16 offset32;
};

// Function pointers and UINTN members of an interface, numbered from 0.
constexpr efi_member efi_slot(unsigned index, unsigned start64 = 0, unsigned start32 = 0)
{
    return {static_cast<u16>(start64 + 8 * index), static_cast<u16>(start32 + 4 * index)};
}
// Boot and runtime services follow the 24-byte table header.
constexpr efi_member efi_service(unsigned index) { return efi_slot(index, 0x18, 0x18); }

namespace efi_system {
constexpr efi_member Signature{0x00, 0x00};
constexpr efi_member Revision{0x08, 0x08};
constexpr efi_member FirmwareVendor{0x18, 0x18};
constexpr efi_member ConIn{0x30, 0x24};
constexpr efi_member ConOut{0x40, 0x2c};
constexpr efi_member RuntimeServices{0x58, 0x38};
constexpr efi_member BootServices{0x60, 0x3c};
constexpr efi_member NumberOfTableEntries{0x68, 0x40};
constexpr efi_member ConfigurationTable{0x70, 0x44};
// A configuration-table entry: {GUID, VendorTable}.
constexpr u32 config_entry_size64 = 24;
constexpr u32 config_entry_size32 = 20;
}  // namespace efi_system

namespace efi_boot {
constexpr efi_member RaiseTPL = efi_service(0);
constexpr efi_member RestoreTPL = efi_service(1);
constexpr efi_member AllocatePages = efi_service(2);
constexpr efi_member FreePages = efi_service(3);
constexpr efi_member GetMemoryMap = efi_service(4);
constexpr efi_member AllocatePool = efi_service(5);
constexpr efi_member FreePool = efi_service(6);
constexpr efi_member CreateEvent = efi_service(7);
constexpr efi_member SetTimer = efi_service(8);
constexpr efi_member WaitForEvent = efi_service(9);
constexpr efi_member SignalEvent = efi_service(10);
constexpr efi_member CloseEvent = efi_service(11);
constexpr efi_member CheckEvent = efi_service(12);
constexpr efi_member HandleProtocol = efi_service(16);
constexpr efi_member LocateHandle = efi_service(19);
constexpr efi_member LocateDevicePath = efi_service(20);
constexpr efi_member InstallConfigurationTable = efi_service(21);
constexpr efi_member LoadImage = efi_service(22);
constexpr efi_member StartImage = efi_service(23);
constexpr efi_member Exit = efi_service(24);
constexpr efi_member UnloadImage = efi_service(25);
constexpr efi_member ExitBootServices = efi_service(26);
constexpr efi_member Stall = efi_service(28);
constexpr efi_member SetWatchdogTimer = efi_service(29);
constexpr efi_member ConnectController = efi_service(30);
constexpr efi_member DisconnectController = efi_service(31);
constexpr efi_member OpenProtocol = efi_service(32);
constexpr efi_member CloseProtocol = efi_service(33);
constexpr efi_member LocateHandleBuffer = efi_service(36);
constexpr efi_member LocateProtocol = efi_service(37);
static_assert(AllocatePages.offset64 == 0x28 && AllocatePages.offset32 == 0x20);
static_assert(ExitBootServices.offset64 == 0xe8 && ExitBootServices.offset32 == 0x80);
static_assert(LocateProtocol.offset64 == 0x140 && LocateProtocol.offset32 == 0xac);
}  // namespace efi_boot

namespace efi_runtime {
constexpr efi_member GetTime = efi_service(0);
constexpr efi_member GetVariable = efi_service(6);
constexpr efi_member GetNextVariableName = efi_service(7);
constexpr efi_member SetVariable = efi_service(8);
constexpr efi_member ResetSystem = efi_service(10);
}  // namespace efi_runtime

// EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL
namespace efi_text_out {
constexpr efi_member Reset = efi_slot(0);
constexpr efi_member OutputString = efi_slot(1);
constexpr efi_member TestString = efi_slot(2);
constexpr efi_member QueryMode = efi_slot(3);
constexpr efi_member SetMode = efi_slot(4);
constexpr efi_member SetAttribute = efi_slot(5);
constexpr efi_member ClearScreen = efi_slot(6);
constexpr efi_member SetCursorPosition = efi_slot(7);
constexpr efi_member EnableCursor = efi_slot(8);
constexpr efi_member Mode = efi_slot(9);
}  // namespace efi_text_out

// EFI_SIMPLE_TEXT_INPUT_PROTOCOL
namespace efi_text_in {
constexpr efi_member Reset = efi_slot(0);
constexpr efi_member ReadKeyStroke = efi_slot(1);
constexpr efi_member WaitForKey = efi_slot(2);
}  // namespace efi_text_in

// EFI_LOADED_IMAGE_PROTOCOL. The 32-bit form aligns its UINT64 member to 8.
namespace efi_loaded_image_proto {
constexpr efi_member Revision{0x00, 0x00};       // u32
constexpr efi_member ParentHandle{0x08, 0x04};
constexpr efi_member SystemTable{0x10, 0x08};
constexpr efi_member DeviceHandle{0x18, 0x0c};
constexpr efi_member FilePath{0x20, 0x10};
constexpr efi_member LoadOptionsSize{0x30, 0x18};  // u32
constexpr efi_member LoadOptions{0x38, 0x1c};
constexpr efi_member ImageBase{0x40, 0x20};
constexpr efi_member ImageSize{0x48, 0x28};        // u64
}  // namespace efi_loaded_image_proto

// EFI_MEMORY_ATTRIBUTE_PROTOCOL
namespace efi_memory_attribute {
constexpr efi_member GetMemoryAttributes = efi_slot(0);
constexpr efi_member SetMemoryAttributes = efi_slot(1);
constexpr efi_member ClearMemoryAttributes = efi_slot(2);
}  // namespace efi_memory_attribute

// The memory-acceptance protocol has one member that matters: the first.
namespace efi_memory_acceptance {
constexpr efi_member AllowUnacceptedMemory = efi_slot(0);
}

// --- Reading firmware structures -------------------------------------------

inline bool efi_firmware_64() { return firmware_is_64bit != 0; }

template <typename T> inline T efi_peek(u64 address)
{
    T value;
    __builtin_memcpy(&value, reinterpret_cast<const void *>(static_cast<uptr>(address)), sizeof(T));
    return value;
}

// A pointer or UINTN member: 8 bytes in the 64-bit form, 4 in the 32-bit form.
inline u64 efi_read_member(u64 base, efi_member member)
{
    if (efi_firmware_64())
        return efi_peek<u64>(base + member.offset64);
    return efi_peek<u32>(base + member.offset32);
}
// A member that is 32 bits wide in both forms (read at the form's offset).
inline u32 efi_read_member32(u64 base, efi_member member)
{
    return efi_peek<u32>(base + (efi_firmware_64() ? member.offset64 : member.offset32));
}
// A member that is 64 bits wide in both forms (UINT64, EFI_PHYSICAL_ADDRESS).
inline u64 efi_read_member64(u64 base, efi_member member)
{
    return efi_peek<u64>(base + (efi_firmware_64() ? member.offset64 : member.offset32));
}

// Whether a size or count fits the firmware's UINTN; a 32-bit firmware would
// see a larger one cut to its low half.
inline bool efi_fits_uintn(u64 value) { return efi_firmware_64() || value <= 0xFFFF'FFFF; }

inline u64 efi_boot_services() { return efi_read_member(efi_system_table, efi_system::BootServices); }
inline u64 efi_runtime_services() { return efi_read_member(efi_system_table, efi_system::RuntimeServices); }

// --- Calling the firmware ----------------------------------------------------

// A 32-bit status as the stub keeps it: the error bit moves from 31 to 63.
constexpr EFI_STATUS efi_status_from_32(u32 status)
{
    return (status & 0x7FFF'FFFFu) | (static_cast<u64>(status >> 31) << 63);
}
// A status handed to 32-bit firmware: both halves folded into one.
constexpr u32 efi_status_to_32(EFI_STATUS status)
{
    return static_cast<u32>(status) | static_cast<u32>(status >> 32);
}

// A 64-bit value passed by value. The 32-bit firmware takes it as two
// arguments, low half first.
struct efi_u64_arg {
    u64 value;
};

// An out-parameter that the stub keeps as 64 bits but a 32-bit firmware
// fills with 4 bytes: its upper half must already be zero.
inline u64 efi_out(u64 *variable)
{
    if (!efi_firmware_64())
        *variable &= 0xFFFF'FFFF;
    return reinterpret_cast<uptr>(variable);
}

namespace efi_call_detail {
constexpr unsigned max_arguments = 10;

struct argument_list {
    u64 value[max_arguments] = {};
    unsigned count = 0;
};

template <typename T> inline void add(argument_list &list, bool wide_firmware, T argument)
{
    if constexpr (std::is_same_v<T, efi_u64_arg>) {
        if (wide_firmware) {
            list.value[list.count++] = argument.value;
        } else {
            list.value[list.count++] = argument.value & 0xFFFF'FFFF;
            list.value[list.count++] = argument.value >> 32;
        }
    } else if constexpr (std::is_pointer_v<T>) {
        list.value[list.count++] = reinterpret_cast<uptr>(argument);
    } else if constexpr (std::is_enum_v<T>) {
        list.value[list.count++] = static_cast<u64>(argument);
    } else {
        static_assert(std::is_integral_v<T>, "firmware arguments are integers, enums or pointers");
        list.value[list.count++] = static_cast<u64>(argument);
    }
}

using native_function = u64(__attribute__((ms_abi)) *)(u64, u64, u64, u64, u64, u64, u64, u64,
                                                       u64, u64);

EFI_STATUS call(u64 function, const argument_list &list);
}  // namespace efi_call_detail

// Calls firmware function `function` (an address read from a table) with the
// arguments in order. Integers and pointers are passed as UINTN/pointers;
// wrap 64-bit by-value quantities in efi_u64_arg. The result is always the
// 64-bit form of the status.
template <typename... A> inline EFI_STATUS efi_call(u64 function, A... arguments)
{
    static_assert(sizeof...(A) + (0 + ... + std::is_same_v<A, efi_u64_arg>) <= 8,
                  "the 32-bit thunk carries eight argument slots");
    efi_call_detail::argument_list list;
    const bool wide = efi_firmware_64();
    (efi_call_detail::add(list, wide, arguments), ...);
    return efi_call_detail::call(function, list);
}

// A boot service by member.
template <typename... A> inline EFI_STATUS efi_boot_call(efi_member service, A... arguments)
{
    return efi_call(efi_read_member(efi_boot_services(), service), arguments...);
}
// A runtime service by member.
template <typename... A> inline EFI_STATUS efi_runtime_call(efi_member service, A... arguments)
{
    return efi_call(efi_read_member(efi_runtime_services(), service), arguments...);
}
// A protocol member function; the interface itself is the first argument.
template <typename... A>
inline EFI_STATUS efi_protocol_call(u64 interface, efi_member function, A... arguments)
{
    return efi_call(efi_read_member(interface, function), interface, arguments...);
}
