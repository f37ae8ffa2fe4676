// A 32-bit EFI application that starts \orvan.efi from its own volume the
// way a 32-bit firmware starts a 64-bit image that offers a compat entry:
// read the file, lay it out zero-filled below 4 GiB, and call the IA-32
// entry named by the .compat record with our image handle and the system
// table. The entry only comes back when it refuses to run; what it returned
// is printed on the console for the boot test to read.
#include "tests/boot/loaders/compat_image.hpp"
#include "tests/boot/loaders/efi_app.hpp"

namespace {

constexpr const CHAR16 *image_path = u"\\orvan.efi";
constexpr u32 page_size = 4096;

using compat_entry_function = EFI_STATUS(EFIAPI *)(EFI_HANDLE image, EFI_SYSTEM_TABLE *system);

}  // namespace

extern "C" EFI_STATUS EFIAPI efi_main(EFI_HANDLE self, EFI_SYSTEM_TABLE *system)
{
    efi_app_system_table = system;
    efi_app_name = "compat loader";
    EFI_BOOT_SERVICES *boot = system->BootServices;

    efi_app_file file;
    EFI_STATUS status = efi_app_read_file(self, image_path, file);
    if (efi_failed(status))
        return efi_app_report_failure("opening \\orvan.efi", status);

    compat_image::plan plan;
    const compat_image::fault fault = compat_image::read(file.data, file.size, plan);
    if (fault != compat_image::fault::none) {
        efi_app_print("compat loader: \\orvan.efi refused: ");
        efi_app_print(compat_image::fault_text(fault));
        efi_app_print("\r\n");
        if (file.data != nullptr)
            (void)boot->FreePool(file.data);
        return EFI_LOAD_ERROR;
    }

    const UINTN pages = plan.size_of_image / page_size + (plan.size_of_image % page_size != 0);
    EFI_PHYSICAL_ADDRESS base = highest_32bit_address;
    status = boot->AllocatePages(AllocateMaxAddress, EfiLoaderCode, pages, &base);
    if (efi_failed(status)) {
        (void)boot->FreePool(file.data);
        return efi_app_report_failure("AllocatePages", status);
    }
    auto *image = reinterpret_cast<u8 *>(static_cast<uptr>(base));
    compat_image::place(file.data, plan, image);
    (void)boot->FreePool(file.data);

    efi_app_print("compat loader: calling the compat entry at ");
    efi_app_print_hex(static_cast<u32>(base) + plan.entry_rva);
    efi_app_print("\r\n");
    const auto entry = reinterpret_cast<compat_entry_function>(image + plan.entry_rva);
    status = entry(self, system);

    efi_app_print("compat entry returned ");
    efi_app_print_hex(status);
    efi_app_print("\r\n");
    (void)boot->FreePages(base, pages);
    return status;
}
