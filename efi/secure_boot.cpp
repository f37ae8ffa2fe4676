/*
 * Derives the secure-boot state for the boot block from firmware variables, and asks the firmware
 * to clear memory on the next reset. Both go through runtime services and run while the stub can
 * still call the firmware. Neither reports an error that stops the boot: a failed query becomes a
 * state of its own, and a failed request is ignored.
 */
#include "efi/secure_boot.hpp"

#include "efi/firmware_call.hpp"
#include "efi/guids.hpp"
#include "efi/log.hpp"
#include "efi/stub_steps.hpp"
#include "image/boot_block.hpp"

namespace {
// 0 is not used here, because the stub's entry code takes a 0 in the boot block to mean that no
// state has been set yet.
constexpr u8 state_unknown = 1;
constexpr u8 state_disabled = 2;
constexpr u8 state_enabled = 3;

const u16 *text(const char16_t *name) { return reinterpret_cast<const u16 *>(name); }
}  // namespace

EFI_STATUS efi_get_variable(const u16 *name, const EFI_GUID *vendor, u32 *attributes, u64 *size, void *data)
{
    return efi_runtime_call(efi_runtime::GetVariable, name, vendor, attributes, efi_out(size), data);
}

u8 efi_query_secure_boot()
{
    u8 secure_boot = 0;
    // The size goes in as the room available, so a variable longer than one byte fails the call
    // and yields state_unknown.
    u64 size = 1;
    EFI_STATUS status = efi_get_variable(text(u"SecureBoot"), &EFI_GLOBAL_VARIABLE, nullptr, &size, &secure_boot);
    if (status == EFI_NOT_FOUND)
        return state_disabled;
    if (status != EFI_SUCCESS) {
        efi_log(EFI_LOG_ERROR "ERROR: Could not determine UEFI Secure Boot status.\n");
        return state_unknown;
    }

    // An unreadable SetupMode counts as user mode.
    u8 setup_mode = 0;
    // The previous call may have changed the size, so it is set again before each read.
    size = 1;
    (void)efi_get_variable(text(u"SetupMode"), &EFI_GLOBAL_VARIABLE, nullptr, &size, &setup_mode);
    if (secure_boot == 0 || setup_mode == 1)
        return state_disabled;

    // The shim's switch counts only in a volatile variable: one that survives
    // a reset could have been planted without the shim.
    u32 attributes = 0;
    u8 moksb_state = 0;
    size = 1;
    status = efi_runtime_call(efi_runtime::GetVariable, text(u"MokSBStateRT"), &MOK_STATE_VENDOR_GUID, &attributes,
                              efi_out(&size), &moksb_state);
    if (status == EFI_SUCCESS && (attributes & EFI_VARIABLE_NON_VOLATILE) == 0 && moksb_state == 1)
        return state_disabled;

    efi_log(EFI_LOG_INFO "UEFI Secure Boot is enabled.\n");
    return state_enabled;
}

void efi_request_memory_overwrite()
{
    const u16 *name = text(u"MemoryOverwriteRequestControl");
    // A probe of size 0: only whether the firmware knows the variable matters.
    u64 size = 0;
    const EFI_STATUS status =
        efi_runtime_call(efi_runtime::GetVariable, name, &MEMORY_ONLY_RESET_CONTROL_GUID, u64{0}, efi_out(&size),
                         u64{0});
    // An existing variable fails this probe too, for lack of room, so only "not found" ends the
    // request.
    if (status == EFI_NOT_FOUND)
        return;
    u8 clear_memory = 1;
    (void)efi_runtime_call(efi_runtime::SetVariable, name, &MEMORY_ONLY_RESET_CONTROL_GUID,
                           EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                           u64{1}, &clear_memory);
}
