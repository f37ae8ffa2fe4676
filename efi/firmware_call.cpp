#include "efi/firmware_call.hpp"

// Initialised data: the handover entries clear the zero-initialised data
// after the 32-bit entries may already have written this flag.
u8 firmware_is_64bit = 1;
u64 efi_system_table;

namespace efi_call_detail {
EFI_STATUS call(u64 function, const argument_list &list)
{
    const u64 *a = list.value;
    if (efi_firmware_64())
        return reinterpret_cast<native_function>(static_cast<uptr>(function))(
            a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9]);
    return efi_status_from_32(efi_call_firmware32(static_cast<u32>(function), a[0], a[1], a[2], a[3],
                                                  a[4], a[5], a[6], a[7]));
}
}  // namespace efi_call_detail
