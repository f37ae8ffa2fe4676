// The pieces of an EFI application that both test loaders need: console
// output and reading a file from the loader's own volume.
#include "tests/boot/loaders/efi_app.hpp"

// The compiler may turn copies and clears into calls of these.
extern "C" void *memcpy(void *to, const void *from, usize n)
{
    auto *d = static_cast<u8 *>(to);
    const auto *s = static_cast<const u8 *>(from);
    // Bytes go in ascending order, so a destination that starts inside the source range would
    // overwrite bytes not yet copied.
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

// Both must be set before anything below is called: printing goes through the table's ConOut, and
// failure reports begin with the name.
EFI_SYSTEM_TABLE *efi_app_system_table;
const char *efi_app_name;

// OutputString wants UTF-16.
void efi_app_print(const char *text)
{
    // Holds 63 characters and the terminator, so a text of 100 characters goes out in two calls,
    // 63 and then 37. An empty text makes no call.
    CHAR16 chunk[64];
    while (*text != 0) {
        usize n = 0;
        while (*text != 0 && n + 1 < sizeof chunk / sizeof chunk[0])
            chunk[n++] = static_cast<CHAR16>(*text++);
        chunk[n] = 0;
        (void)efi_app_system_table->ConOut->OutputString(efi_app_system_table->ConOut, chunk);
    }
}

void efi_app_print_hex(u64 value)
{
    // Room for "0x", at most 16 digits and the terminator: 2 + 16 + 1 = 19.
    char text[19] = {'0', 'x'};
    // Starts at 8 digits and widens while higher bits remain: 0x3 prints as 0x00000003,
    // 0x123456789 with nine digits. The boot test compares this text exactly.
    int digits = 8;
    while (digits < 16 && (value >> (4 * digits)) != 0)
        ++digits;
    for (int i = 0; i < digits; ++i)
        text[2 + i] = "0123456789abcdef"[(value >> (4 * (digits - 1 - i))) & 0xF];
    text[2 + digits] = 0;
    efi_app_print(text);
}

// The boot test stops on " failed: 0x", which the texts printed here form together.
EFI_STATUS efi_app_report_failure(const char *step, EFI_STATUS status)
{
    efi_app_print(efi_app_name);
    efi_app_print(": ");
    efi_app_print(step);
    efi_app_print(" failed: ");
    efi_app_print_hex(status);
    efi_app_print("\r\n");
    return status;
}

// `out` is written only on success; the caller then owns the pool memory.
EFI_STATUS efi_app_read_file(EFI_HANDLE self, const CHAR16 *path, efi_app_file &out)
{
    EFI_BOOT_SERVICES *boot = efi_app_system_table->BootServices;
    EFI_LOADED_IMAGE_PROTOCOL *loaded = nullptr;
    EFI_STATUS status = boot->HandleProtocol(self, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                             reinterpret_cast<void **>(&loaded));
    if (efi_failed(status))
        return efi_app_report_failure("HandleProtocol(loaded image)", status);
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *volume = nullptr;
    status = boot->HandleProtocol(loaded->DeviceHandle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                                  reinterpret_cast<void **>(&volume));
    if (efi_failed(status))
        return efi_app_report_failure("HandleProtocol(simple file system)", status);
    EFI_FILE_PROTOCOL *root = nullptr;
    status = volume->OpenVolume(volume, &root);
    if (efi_failed(status))
        return efi_app_report_failure("OpenVolume", status);
    EFI_FILE_PROTOCOL *file = nullptr;
    status = root->Open(root, &file, path, EFI_FILE_MODE_READ, 0);
    if (efi_failed(status)) {
        (void)root->Close(root);
        return status;
    }

    // From here each step runs only if the ones before it succeeded, so every outcome reaches the
    // two Close calls.
    u64 length = 0;
    status = file->SetPosition(file, efi_file_position_end);
    if (!efi_failed(status))
        status = file->GetPosition(file, &length);
    if (!efi_failed(status))
        status = file->SetPosition(file, 0);
    // UINTN has 32 bits in the 32-bit loader, where a length of 0x100000010 would be cut to 0x10.
    if (!efi_failed(status) && length > 0xFFFF'FFFF)
        status = EFI_OUT_OF_RESOURCES;
    void *buffer = nullptr;
    if (!efi_failed(status) && length != 0)
        status = boot->AllocatePool(EfiLoaderData, static_cast<UINTN>(length), &buffer);
    // Read takes the buffer's capacity here and replaces it with the count delivered. An empty
    // file skips the call, leaving 0 equal to `length`.
    UINTN read = static_cast<UINTN>(length);
    if (!efi_failed(status) && length != 0)
        status = file->Read(file, &read, buffer);
    if (!efi_failed(status) && read != length)
        status = EFI_LOAD_ERROR;
    (void)file->Close(file);
    (void)root->Close(root);
    if (efi_failed(status)) {
        if (buffer != nullptr)
            (void)boot->FreePool(buffer);
        return efi_app_report_failure("reading a file", status);
    }
    out.data = static_cast<u8 *>(buffer);
    out.size = read;
    return EFI_SUCCESS;
}
