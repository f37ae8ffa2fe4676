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
#include "tests/compat_loader/compat_image.hpp"
#include "tests/compat_loader/efi32.hpp"

// The compiler may turn copies and clears into calls of these.
extern "C" void *memcpy(void *to, const void *from, usize n)
{
    auto *d = static_cast<u8 *>(to);
    const auto *s = static_cast<const u8 *>(from);
    for (usize i = 0; i < n; ++i)
        d[i] = s[i];
    return to;
}

extern "C" void *memset(void *to, int value, usize n)
{
    auto *d = static_cast<u8 *>(to);
    for (usize i = 0; i < n; ++i)
        d[i] = static_cast<u8>(value);
    return to;
}

namespace {

constexpr const CHAR16 *image_path = u"\\orvan.efi";
constexpr const CHAR16 *gdt_request_path = u"\\gdt.txt";
constexpr u32 page_size = 4096;
constexpr EFI_PHYSICAL_ADDRESS highest_32bit_address = 0xFFFF'FFFF;

using compat_entry_function = EFI_STATUS(EFIAPI *)(EFI_HANDLE image, EFI_SYSTEM_TABLE *system);

EFI_SYSTEM_TABLE *system_table;

// OutputString wants UTF-16; the loader's texts are ASCII.
void print(const char *text)
{
    CHAR16 chunk[64];
    while (*text != 0) {
        usize n = 0;
        while (*text != 0 && n + 1 < sizeof chunk / sizeof chunk[0])
            chunk[n++] = static_cast<CHAR16>(*text++);
        chunk[n] = 0;
        (void)system_table->ConOut->OutputString(system_table->ConOut, chunk);
    }
}

void print_hex(u32 value)
{
    char text[11] = {'0', 'x'};
    for (int i = 0; i < 8; ++i)
        text[2 + i] = "0123456789abcdef"[(value >> (28 - 4 * i)) & 0xF];
    text[10] = 0;
    print(text);
}

EFI_STATUS report_failure(const char *step, EFI_STATUS status)
{
    print("compat loader: ");
    print(step);
    print(" failed: ");
    print_hex(status);
    print("\r\n");
    return status;
}

struct file_contents {
    u8 *data = nullptr;
    UINTN size = 0;
};

// The file sits beside us, on the volume we were loaded from.
EFI_STATUS read_file(EFI_HANDLE self, const CHAR16 *path, const char *what, file_contents &out,
                     bool quiet_when_missing = false)
{
    EFI_BOOT_SERVICES *boot = system_table->BootServices;
    EFI_LOADED_IMAGE_PROTOCOL *loaded = nullptr;
    EFI_STATUS status = boot->HandleProtocol(self, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                             reinterpret_cast<void **>(&loaded));
    if (efi_failed(status))
        return report_failure("HandleProtocol(loaded image)", status);
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *volume = nullptr;
    status = boot->HandleProtocol(loaded->DeviceHandle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                                  reinterpret_cast<void **>(&volume));
    if (efi_failed(status))
        return report_failure("HandleProtocol(simple file system)", status);
    EFI_FILE_PROTOCOL *root = nullptr;
    status = volume->OpenVolume(volume, &root);
    if (efi_failed(status))
        return report_failure("OpenVolume", status);
    EFI_FILE_PROTOCOL *file = nullptr;
    status = root->Open(root, &file, path, EFI_FILE_MODE_READ, 0);
    if (efi_failed(status)) {
        (void)root->Close(root);
        return quiet_when_missing ? status : report_failure(what, status);
    }

    u64 length = 0;
    status = file->SetPosition(file, efi_file_position_end);
    if (!efi_failed(status))
        status = file->GetPosition(file, &length);
    if (!efi_failed(status))
        status = file->SetPosition(file, 0);
    if (!efi_failed(status) && length > 0xFFFF'FFFF)
        status = EFI_OUT_OF_RESOURCES;
    void *buffer = nullptr;
    if (!efi_failed(status))
        status = boot->AllocatePool(EfiLoaderData, static_cast<UINTN>(length), &buffer);
    UINTN read = static_cast<UINTN>(length);
    if (!efi_failed(status))
        status = file->Read(file, &read, buffer);
    if (!efi_failed(status) && read != length)
        status = EFI_LOAD_ERROR;
    (void)file->Close(file);
    (void)root->Close(root);
    if (efi_failed(status)) {
        if (buffer != nullptr)
            (void)boot->FreePool(buffer);
        return report_failure(what, status);
    }
    out.data = static_cast<u8 *>(buffer);
    out.size = read;
    return EFI_SUCCESS;
}

struct [[gnu::packed]] descriptor_table_register {
    u16 limit;
    u32 base;
};
static_assert(sizeof(descriptor_table_register) == 6);

extern "C" void loader_store_gdt(descriptor_table_register *out);
extern "C" void loader_load_gdt(const descriptor_table_register *table);

bool starts_with(const file_contents &file, const char *word)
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
EFI_STATUS reshape_gdt(const file_contents &request)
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
        return report_failure("reading the \\gdt.txt request", EFI_UNSUPPORTED);
    void *table = nullptr;
    const EFI_STATUS status = system_table->BootServices->AllocatePool(EfiLoaderData, largest_table, &table);
    if (efi_failed(status))
        return report_failure("AllocatePool(descriptor table)", status);
    memset(table, 0, largest_table);
    memcpy(table, reinterpret_cast<const void *>(static_cast<uptr>(firmware.base)), used);
    // Half a descriptor that must not be taken for a whole one.
    memset(static_cast<u8 *>(table) + used, 0xFF, 4);
    const descriptor_table_register reshaped{static_cast<u16>(limit), static_cast<u32>(reinterpret_cast<uptr>(table))};
    loader_load_gdt(&reshaped);
    print("compat loader: descriptor table limit ");
    print_hex(limit);
    print("\r\n");
    return EFI_SUCCESS;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI efi_main(EFI_HANDLE self, EFI_SYSTEM_TABLE *system)
{
    system_table = system;
    EFI_BOOT_SERVICES *boot = system->BootServices;

    file_contents file;
    EFI_STATUS status = read_file(self, image_path, "reading \\orvan.efi", file);
    if (efi_failed(status))
        return status;
    file_contents gdt_request;
    if (!efi_failed(read_file(self, gdt_request_path, "reading \\gdt.txt", gdt_request, true))) {
        status = reshape_gdt(gdt_request);
        (void)boot->FreePool(gdt_request.data);
        if (efi_failed(status))
            return status;
    }

    compat_image::plan plan;
    const compat_image::fault fault = compat_image::read(file.data, file.size, plan);
    if (fault != compat_image::fault::none) {
        print("compat loader: \\orvan.efi refused: ");
        print(compat_image::fault_text(fault));
        print("\r\n");
        (void)boot->FreePool(file.data);
        return EFI_LOAD_ERROR;
    }

    const UINTN pages = plan.size_of_image / page_size + (plan.size_of_image % page_size != 0);
    EFI_PHYSICAL_ADDRESS base = highest_32bit_address;
    status = boot->AllocatePages(AllocateMaxAddress, EfiLoaderCode, pages, &base);
    if (efi_failed(status)) {
        (void)boot->FreePool(file.data);
        return report_failure("AllocatePages", status);
    }
    auto *image = reinterpret_cast<u8 *>(static_cast<uptr>(base));
    compat_image::place(file.data, plan, image);
    (void)boot->FreePool(file.data);

    print("compat loader: calling the compat entry at ");
    print_hex(static_cast<u32>(base) + plan.entry_rva);
    print("\r\n");
    const auto entry = reinterpret_cast<compat_entry_function>(image + plan.entry_rva);
    status = entry(self, system);

    print("compat entry returned ");
    print_hex(status);
    print("\r\n");
    (void)boot->FreePages(base, pages);
    return status;
}
