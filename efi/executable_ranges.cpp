/*
 * Changes the page protection of code ranges through the firmware, using the memory attribute
 * protocol when its address is nonzero and the DXE services otherwise. Making a range executable
 * works on whole pages and returns protocol failures to the caller, while the DXE path at most
 * logs them and success is still returned. Protecting the image needs the protocol, does nothing
 * without it, and only logs what fails.
 */
#include "efi/executable_ranges.hpp"

#include "efi/firmware_protocols.hpp"
#include "efi/log.hpp"
#include "efi/stub_entry.hpp"
#include "efi/stub_steps.hpp"

namespace {
constexpr u64 page_mask = EFI_PAGE_SIZE - 1;

EFI_STATUS attribute_call(efi_member function, u64 base, u64 length, u64 attributes)
{
    return efi_protocol_call(efi_memory_attribute_proto, function, efi_u64_arg{base}, efi_u64_arg{length},
                             efi_u64_arg{attributes});
}

// Other memory types are left alone even when protected, and either attribute alone is enough to
// qualify.
bool protected_system_memory(const u8 *descriptor)
{
    const u32 type = efi_peek<u32>(reinterpret_cast<uptr>(descriptor) + efi_gcd_descriptor::GcdMemoryType);
    const u64 attributes = efi_peek<u64>(reinterpret_cast<uptr>(descriptor) + efi_gcd_descriptor::Attributes);
    return (type == EfiGcdMemoryTypeSystemMemory || type == EfiGcdMemoryTypeMoreReliable) &&
           (attributes & (EFI_MEMORY_RO | EFI_MEMORY_XP)) != 0;
}

// Without the attribute protocol the global coherency domain is asked to
// drop the protection of every system-memory range the code touches.
void unprotect_through_dxe(u64 start, u64 size, u64 base, u64 top)
{
    const u64 get = efi_read_member(efi_dxe_services, efi_dxe::GetMemorySpaceDescriptor);
    const u64 set = efi_read_member(efi_dxe_services, efi_dxe::SetMemorySpaceAttributes);
    for (u64 address = start; address < start + size;) {
        alignas(8) u8 descriptor[efi_gcd_descriptor::size] = {};
        if (efi_call(get, efi_u64_arg{address}, descriptor) != EFI_SUCCESS)
            return;
        const u64 region = efi_peek<u64>(reinterpret_cast<uptr>(descriptor) + efi_gcd_descriptor::BaseAddress);
        const u64 length = efi_peek<u64>(reinterpret_cast<uptr>(descriptor) + efi_gcd_descriptor::Length);
        const u64 next = region + length;
        // Only a descriptor that holds the address moves the walk forward;
        // any other (no length, elsewhere, an end past the top of memory)
        // would have it ask again for ever, or change a range it does not
        // describe.
        if (address < region || address - region >= length || next <= address)
            return;
        if (protected_system_memory(descriptor)) {
            // The change is clipped to the requested pages: for a region 0x100000-0x200000 and a
            // request 0x180000-0x280000, only 0x180000-0x200000 is touched, and the walk goes on
            // at 0x200000.
            const u64 s = region > base ? region : base;
            const u64 e = next < top ? next : top;
            // Write-back is passed alone; leaving out RO and XP is what drops the protection.
            const EFI_STATUS status = efi_call(set, efi_u64_arg{s}, efi_u64_arg{e - s}, efi_u64_arg{EFI_MEMORY_WB});
            if (status != EFI_SUCCESS) {
                efi_log(EFI_LOG_WARNING "WARNING: Unable to unprotect memory range [%08lx,%08lx]: %lx\n", s, e,
                        status);
                return;
            }
        }
        address = next;
    }
}
}  // namespace

EFI_STATUS efi_make_range_executable(u64 start, u64 size)
{
    // Rounding outwards covers partly used pages: start 0x1234 with size 0x1000 gives base 0x1000
    // and top 0x3000. Neighbouring data in those pages changes protection too.
    const u64 base = start & ~page_mask;
    const u64 top = (start + size + page_mask) & ~page_mask;
    if (efi_memory_attribute_proto != 0) {
        // Read-only is set before XP is cleared, so this sequence does not open a window where the
        // range is both writable and executable. The code must already be in place, because the
        // pages can't be written afterwards.
        EFI_STATUS status = attribute_call(efi_memory_attribute::SetMemoryAttributes, base, top - base, EFI_MEMORY_RO);
        if (status != EFI_SUCCESS) {
            efi_log(EFI_LOG_WARNING "WARNING: Failed to set EFI_MEMORY_RO attribute\n");
            return status;
        }
        status = attribute_call(efi_memory_attribute::ClearMemoryAttributes, base, top - base, EFI_MEMORY_XP);
        if (status != EFI_SUCCESS) {
            efi_log(EFI_LOG_WARNING "WARNING: Failed to clear EFI_MEMORY_XP attribute\n");
            return status;
        }
        return EFI_SUCCESS;
    }
    // With neither interface present nothing is changed and the caller still gets success.
    if (efi_dxe_services != 0)
        unprotect_through_dxe(start, size, base, top);
    return EFI_SUCCESS;
}

void efi_protect_image_regions(u64 image_base, u32 image_size, u64 code_size)
{
    if (efi_memory_attribute_proto == 0)
        return;
    u64 attributes = 0;
    // The attributes are read before anything is changed, because the choice below depends on how
    // the firmware mapped the image at first.
    const EFI_STATUS status = efi_protocol_call(efi_memory_attribute_proto,
                                                efi_memory_attribute::GetMemoryAttributes, efi_u64_arg{image_base},
                                                efi_u64_arg{image_size}, &attributes);
    if (status != EFI_SUCCESS) {
        efi_log(EFI_LOG_WARNING "WARNING: Failed to retrieve memory attributes for image region: 0x%lx\n", status);
        return;
    }
    if (attribute_call(efi_memory_attribute::SetMemoryAttributes, image_base, code_size, EFI_MEMORY_RO) !=
        EFI_SUCCESS)
        efi_log(EFI_LOG_WARNING "WARNING: Failed to remap code region read-only\n");
    // If the image was mapped non-executable, the data already is and only the code needs XP
    // cleared. Otherwise the code can already run and the data part gets XP. With image_size
    // 0x300000 and code_size 0x100000 that part is 0x200000 bytes long; code_size must not exceed
    // image_size, or the subtraction wraps.
    if ((attributes & EFI_MEMORY_XP) != 0) {
        if (attribute_call(efi_memory_attribute::ClearMemoryAttributes, image_base, code_size, EFI_MEMORY_XP) !=
            EFI_SUCCESS)
            efi_log(EFI_LOG_WARNING "WARNING: Failed to remap code region executable\n");
    } else if (attribute_call(efi_memory_attribute::SetMemoryAttributes, image_base + code_size,
                              image_size - code_size, EFI_MEMORY_XP) != EFI_SUCCESS) {
        efi_log(EFI_LOG_WARNING "WARNING: Failed to remap data region non-executable\n");
    }
}
