#pragma once
// Just enough 64-bit firmware for the stub's library, shared by the tests and
// the fuzz target: a system table whose console records every OutputString
// call and whose boot services hand out poisoned pool memory (with an
// injectable failure) and check every FreePool.
#include <string>
#include <vector>

#include "efi/efi_types.hpp"

namespace console_firmware {

struct allocation {
    u64 address;
    u64 size;
    u32 type;
};

// Builds the tables and points efi_system_table at them.
void install();
void remove();

// Each element is one OutputString call.
const std::vector<std::u16string> &pieces();
void clear_console();

// A loaded-image protocol interface in the 64-bit form.
u64 loaded_image(const void *options, u32 size);

void fail_next_allocation(EFI_STATUS status);
std::vector<allocation> live_allocations();

// Calls a real firmware would refuse (FreePool of unknown memory), described
// one per entry.
const std::vector<std::string> &faults();

} // namespace console_firmware
