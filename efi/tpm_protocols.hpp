#pragma once
// The two measurement protocols: EFI_TCG2_PROTOCOL of a machine with a TPM
// and EFI_CC_MEASUREMENT_PROTOCOL of a confidential-computing guest. Their
// first three members line up, so one member table serves both.
#include "efi/firmware_call.hpp"

namespace efi_measurement {
constexpr efi_member GetCapability = efi_slot(0);
constexpr efi_member GetEventLog = efi_slot(1);
constexpr efi_member HashLogExtendEvent = efi_slot(2);
// Only the confidential-computing protocol has it.
constexpr efi_member MapPcrToMrIndex = efi_slot(3);
}  // namespace efi_measurement

constexpr u32 EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 = 1;
constexpr u32 EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 = 2;
