/*
 * Hands the status back to the firmware in its own width, and halts if that returns.
 */
#include "arch/cpu.hpp"
#include "efi/firmware_call.hpp"
#include "efi/stub_entry.hpp"

void efi_exit_image(EFI_HANDLE image, EFI_STATUS status)
{
    const u64 exit_status = efi_firmware_64() ? status : efi_status_to_32(status);
    (void)efi_boot_call(efi_boot::Exit, image, exit_status, u64{0}, u64{0});
    arch::halt_forever();
}
