#pragma once
// Firmware interfaces the stub meets on devices: graphics output, PCI I/O,
// the DXE services' memory-space calls, Apple's own protocols and SMBIOS.
// Members are named with both widths' offsets, as in efi/firmware_call.hpp.
#include "efi/firmware_call.hpp"

// EFI_GRAPHICS_OUTPUT_PROTOCOL
namespace efi_gop {
constexpr efi_member QueryMode = efi_slot(0);
constexpr efi_member SetMode = efi_slot(1);
constexpr efi_member Blt = efi_slot(2);
constexpr efi_member Mode = efi_slot(3);
}  // namespace efi_gop

// EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE
namespace efi_gop_mode {
constexpr efi_member MaxMode{0x00, 0x00};  // u32
constexpr efi_member Mode{0x04, 0x04};     // u32
constexpr efi_member Info{0x08, 0x08};
constexpr efi_member SizeOfInfo{0x10, 0x0c};
constexpr efi_member FrameBufferBase{0x18, 0x10};  // u64
constexpr efi_member FrameBufferSize{0x20, 0x18};
}  // namespace efi_gop_mode

// EFI_GRAPHICS_OUTPUT_MODE_INFORMATION: the same in both widths.
namespace efi_gop_info {
constexpr u32 HorizontalResolution = 0x04;
constexpr u32 VerticalResolution = 0x08;
constexpr u32 PixelFormat = 0x0c;
constexpr u32 RedMask = 0x10;
constexpr u32 GreenMask = 0x14;
constexpr u32 BlueMask = 0x18;
constexpr u32 ReservedMask = 0x1c;
constexpr u32 PixelsPerScanLine = 0x20;
constexpr u32 size = 0x24;
}  // namespace efi_gop_info

enum class EFI_GRAPHICS_PIXEL_FORMAT : u32 {
    PixelRedGreenBlueReserved8BitPerColor = 0,
    PixelBlueGreenRedReserved8BitPerColor = 1,
    PixelBitMask = 2,
    PixelBltOnly = 3,
};

// EFI_PCI_IO_PROTOCOL
namespace efi_pci_io {
constexpr efi_member PciRead = efi_slot(6);
constexpr efi_member PciWrite = efi_slot(7);
constexpr efi_member GetLocation = efi_slot(14);
constexpr efi_member RomSize = efi_slot(18);  // u64
constexpr efi_member RomImage{0x98, 0x50};
static_assert(RomSize.offset64 == 0x90 && RomSize.offset32 == 0x48);
}  // namespace efi_pci_io
constexpr u32 EfiPciIoWidthUint16 = 1;

// The DXE services table's memory-space calls (no interface argument).
namespace efi_dxe {
constexpr efi_member GetMemorySpaceDescriptor = efi_service(4);
constexpr efi_member SetMemorySpaceAttributes = efi_service(5);
}  // namespace efi_dxe

// EFI_GCD_MEMORY_SPACE_DESCRIPTOR, as far as it is read.
namespace efi_gcd_descriptor {
constexpr u32 BaseAddress = 0x00;
constexpr u32 Length = 0x08;
constexpr u32 Attributes = 0x18;
constexpr u32 GcdMemoryType = 0x20;
constexpr u32 size = 0x38;  // the 64-bit form, the larger
}  // namespace efi_gcd_descriptor
constexpr u32 EfiGcdMemoryTypeSystemMemory = 2;
constexpr u32 EfiGcdMemoryTypeMoreReliable = 5;
constexpr u64 EFI_MEMORY_WB = 0x8;

// Apple's device-properties protocol: a version, then four functions.
namespace apple_properties {
constexpr efi_member Version = efi_slot(0);
constexpr efi_member GetAll = efi_slot(4);
}  // namespace apple_properties
constexpr u64 apple_properties_version = 0x10000;

// Apple's set-OS protocol, 64-bit firmware only.
namespace apple_set_os {
constexpr efi_member Version = efi_slot(0);
constexpr efi_member SetOsVersion = efi_slot(1);
constexpr efi_member SetOsVendor = efi_slot(2);
}  // namespace apple_set_os

// EFI_SMBIOS_PROTOCOL
namespace efi_smbios {
constexpr efi_member GetNext = efi_slot(3);
}
