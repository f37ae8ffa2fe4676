#pragma once
// The two measurement protocols: EFI_TCG2_PROTOCOL of a machine with a TPM
// and EFI_CC_MEASUREMENT_PROTOCOL of a confidential-computing guest. Their
// first three members line up, so one member table serves both.
#include "efi/firmware_call.hpp"

inline constexpr EFI_GUID EFI_TCG2_PROTOCOL_GUID{
    0x607f766c, 0x7455, 0x42be, {0x93, 0x0b, 0xe4, 0xd7, 0x6d, 0xb2, 0x72, 0x0f}};
inline constexpr EFI_GUID EFI_CC_MEASUREMENT_PROTOCOL_GUID{
    0x96751a3d, 0x72f4, 0x41a6, {0xa7, 0x94, 0xed, 0x5d, 0x0e, 0x67, 0xae, 0x6b}};

namespace efi_measurement {
constexpr efi_member GetCapability = efi_slot(0);
constexpr efi_member GetEventLog = efi_slot(1);
constexpr efi_member HashLogExtendEvent = efi_slot(2);
// Only the confidential-computing protocol has it.
constexpr efi_member MapPcrToMrIndex = efi_slot(3);
}  // namespace efi_measurement

constexpr u32 EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 = 1;
constexpr u32 EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 = 2;
