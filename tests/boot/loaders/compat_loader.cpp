// A 32-bit EFI application that starts \orvan.efi from its own volume the
// way a 32-bit firmware starts a 64-bit image that offers a compat entry:
// read the file, lay it out zero-filled below 4 GiB, and call the IA-32
// entry named by the .compat record with our image handle and the system
// table. The entry only comes back when it refuses to run; what it returned
// is printed on the console for the boot test to read.
//
// A file \gdt.txt beside it makes the loader hand the entry a descriptor
// table other than the firmware's: "full" fills all 8192 slots (limit
// 0xFFFF), "partial" adds half a descriptor behind the firmware's (a limit
// whose limit + 1 is no multiple of 8).
#include "tests/boot/loaders/compat_image.hpp"
#include "tests/boot/loaders/efi_app.hpp"

namespace {

constexpr const CHAR16 *image_path = u"\\orvan.efi";
constexpr const CHAR16 *gdt_request_path = u"\\gdt.txt";

using compat_entry_function = EFI_STATUS(EFIAPI *)(EFI_HANDLE image, EFI_SYSTEM_TABLE *system);

struct [[gnu::packed]] descriptor_table_register {
    u16 limit;
    u32 base;
};
static_assert(sizeof(descriptor_table_register) == 6);

extern "C" void loader_store_gdt(descriptor_table_register *out);
extern "C" void loader_load_gdt(const descriptor_table_register *table);

bool starts_with(const efi_app_file &file, const char *word)
{
    usize n = 0;
    for (; word[n] != 0; ++n)
        if (n >= file.size || file.data[n] != static_cast<u8>(word[n]))
            return false;
    return true;
}

// The firmware's descriptors, copied into a table of 64 KiB, loaded with the
// limit the request names. The firmware keeps working: its selectors all
// stay where they were.
EFI_STATUS reshape_gdt(const efi_app_file &request)
{
    constexpr u32 largest_table = 0x10000;
    u32 limit;
    descriptor_table_register firmware;
    loader_store_gdt(&firmware);
    const u32 used = (firmware.limit + 1u) & ~7u;
    if (starts_with(request, "full"))
        limit = largest_table - 1;
    else if (starts_with(request, "partial"))
        limit = used + 4 - 1;
    else
        return efi_app_report_failure("reading the \\gdt.txt request", EFI_UNSUPPORTED);
    void *table = nullptr;
    const EFI_STATUS status = efi_app_system_table->BootServices->AllocatePool(EfiLoaderData, largest_table, &table);
    if (efi_failed(status))
        return efi_app_report_failure("AllocatePool(descriptor table)", status);
    memset(table, 0, largest_table);
    memcpy(table, reinterpret_cast<const void *>(static_cast<uptr>(firmware.base)), used);
    // Half a descriptor that must not be taken for a whole one.
    memset(static_cast<u8 *>(table) + used, 0xFF, 4);
    const descriptor_table_register reshaped{static_cast<u16>(limit),
                                             static_cast<u32>(reinterpret_cast<uptr>(table))};
    loader_load_gdt(&reshaped);
    efi_app_print("compat loader: descriptor table limit ");
    efi_app_print_hex(limit);
    efi_app_print("\r\n");
    return EFI_SUCCESS;
}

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
    efi_app_file gdt_request;
    if (!efi_failed(efi_app_read_file(self, gdt_request_path, gdt_request))) {
        status = reshape_gdt(gdt_request);
        if (gdt_request.data != nullptr)
            (void)boot->FreePool(gdt_request.data);
        if (efi_failed(status))
            return status;
    }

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

    const UINTN pages = plan.size_of_image / EFI_PAGE_SIZE + (plan.size_of_image % EFI_PAGE_SIZE != 0);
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
