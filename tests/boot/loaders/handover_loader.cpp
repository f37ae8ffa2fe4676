// A 64-bit EFI application that starts \orvan.efi the way a boot-protocol
// loader running under 64-bit UEFI does: it copies the protected-mode part
// of the file into memory of its own, builds a boot-parameter block from
// the image's header with a command line, a RAM disk and a secure-boot
// state of its choosing, and enters the 64-bit handover entry with its own
// image handle, the system table and the block. The entry never returns
// once it runs; if it does, the loader says so on the console.
//
// Optional files beside \orvan.efi give what goes into the block:
//   \cmdline            the command line (its bytes as they are)
//   \initrd             the RAM disk
//   \secure_boot_state  one ASCII digit for the block's secure_boot_state
#include "tests/boot/loaders/efi_app.hpp"

namespace {

constexpr const CHAR16 *image_path = u"\\orvan.efi";

// Where a loader finds what it needs in the file, at the boot protocol's
// published offsets. They are spelt out here on purpose: this loader must not
// share record declarations with the code that builds the image.
constexpr u32 header_start = 0x1F1;
constexpr u32 header_bytes = 0x7B;
constexpr u32 real_mode_sectors_at = 0x1F1;
constexpr u32 header_signature_at = 0x202;
constexpr u32 protocol_revision_at = 0x206;
constexpr u32 loader_id_at = 0x210;
constexpr u32 initrd_address_low_at = 0x218;
constexpr u32 initrd_size_low_at = 0x21C;
constexpr u32 command_line_low_at = 0x228;
constexpr u32 initrd_ceiling_at = 0x22C;
constexpr u32 required_buffer_size_at = 0x260;
constexpr u32 handover_offset_at = 0x264;
constexpr u32 initrd_address_high_at = 0x0C0;
constexpr u32 initrd_size_high_at = 0x0C4;
constexpr u32 command_line_high_at = 0x0C8;
constexpr u32 secure_boot_state_at = 0x1EC;
constexpr u32 handover_64_distance = 0x200;
// The handover offset is a field of revision 2.11 and later.
constexpr u16 handover_revision = 0x020B;
// A loader without an identifier of its own.
constexpr u8 unassigned_loader_id = 0xFF;
constexpr u32 command_line_limit = 2047;

// Memory past the file holds whatever it held before; the handover entry
// must clear the image's zero-initialised data itself.
constexpr u8 stale_memory_byte = 0xA5;

using handover_function = void (*)(EFI_HANDLE image, EFI_SYSTEM_TABLE *system, u8 *block);

u32 read_u32(const u8 *p)
{
    return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
           static_cast<u32>(p[3]) << 24;
}

void write_u32(u8 *p, u32 value)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<u8>(value >> (8 * i));
}

void write_address(u8 *block, u32 low_at, u32 high_at, u64 value)
{
    write_u32(block + low_at, static_cast<u32>(value));
    write_u32(block + high_at, static_cast<u32>(value >> 32));
}

UINTN pages_for(u64 bytes) { return static_cast<UINTN>((bytes + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE); }

EFI_STATUS allocate_below(u64 bytes, EFI_PHYSICAL_ADDRESS highest, u8 *&out)
{
    EFI_PHYSICAL_ADDRESS at = highest;
    const EFI_STATUS status = efi_app_system_table->BootServices->AllocatePages(
        AllocateMaxAddress, EfiLoaderData, pages_for(bytes), &at);
    out = reinterpret_cast<u8 *>(static_cast<uptr>(at));
    return status;
}

// A file that is not there is no error: the block then goes without it.
EFI_STATUS read_optional(EFI_HANDLE self, const CHAR16 *path, efi_app_file &out)
{
    const EFI_STATUS status = efi_app_read_file(self, path, out);
    return status == EFI_NOT_FOUND ? EFI_SUCCESS : status;
}

struct loaded_image {
    u8 *protected_part = nullptr;
    u32 handover_offset = 0;
};

EFI_STATUS load_protected_part(const efi_app_file &file, loaded_image &out)
{
    const u8 *f = file.data;
    if (file.size < header_start + header_bytes || read_u32(f + header_signature_at) != 0x5372'6448 ||
        (f[protocol_revision_at] | f[protocol_revision_at + 1] << 8) < handover_revision) {
        efi_app_print("handover loader: \\orvan.efi has no handover header\r\n");
        return EFI_LOAD_ERROR;
    }
    const u32 sectors = f[real_mode_sectors_at] == 0 ? 4 : f[real_mode_sectors_at];
    const u64 setup_bytes = (u64{sectors} + 1) * 512;
    const u32 handover = read_u32(f + handover_offset_at);
    if (setup_bytes >= file.size || handover == 0) {
        efi_app_print("handover loader: \\orvan.efi has no handover entry\r\n");
        return EFI_LOAD_ERROR;
    }
    const u64 file_part = file.size - setup_bytes;
    // The buffer size the header asks for holds the running image with all
    // its zero-initialised data and working memory.
    u64 memory = read_u32(f + required_buffer_size_at);
    if (memory < file_part)
        memory = file_part;
    if (handover + u64{handover_64_distance} + 5 > file_part) {
        efi_app_print("handover loader: the handover entry lies outside the image\r\n");
        return EFI_LOAD_ERROR;
    }

    EFI_PHYSICAL_ADDRESS at = 0;
    const EFI_STATUS status = efi_app_system_table->BootServices->AllocatePages(
        AllocateAnyPages, EfiLoaderCode, pages_for(memory), &at);
    if (efi_failed(status))
        return efi_app_report_failure("AllocatePages(image)", status);
    auto *base = reinterpret_cast<u8 *>(static_cast<uptr>(at));
    memset(base, stale_memory_byte, pages_for(memory) * EFI_PAGE_SIZE);
    memcpy(base, f + setup_bytes, file_part);
    out.protected_part = base;
    out.handover_offset = handover;
    return EFI_SUCCESS;
}

EFI_STATUS add_command_line(u8 *block, const efi_app_file &text)
{
    if (text.size == 0)
        return EFI_SUCCESS;
    const UINTN length = text.size < command_line_limit ? text.size : command_line_limit;
    u8 *line = nullptr;
    const EFI_STATUS status = allocate_below(length + 1, highest_32bit_address, line);
    if (efi_failed(status))
        return efi_app_report_failure("AllocatePages(command line)", status);
    memcpy(line, text.data, length);
    line[length] = 0;
    write_address(block, command_line_low_at, command_line_high_at, reinterpret_cast<uptr>(line));
    return EFI_SUCCESS;
}

EFI_STATUS add_initrd(u8 *block, const efi_app_file &initrd)
{
    if (initrd.size == 0)
        return EFI_SUCCESS;
    u8 *copy = nullptr;
    const EFI_STATUS status = allocate_below(initrd.size, read_u32(block + initrd_ceiling_at), copy);
    if (efi_failed(status))
        return efi_app_report_failure("AllocatePages(initrd)", status);
    memcpy(copy, initrd.data, initrd.size);
    write_address(block, initrd_address_low_at, initrd_address_high_at, reinterpret_cast<uptr>(copy));
    write_address(block, initrd_size_low_at, initrd_size_high_at, initrd.size);
    return EFI_SUCCESS;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI efi_main(EFI_HANDLE self, EFI_SYSTEM_TABLE *system)
{
    efi_app_system_table = system;
    efi_app_name = "handover loader";

    efi_app_file file, command_line, initrd, secure_boot;
    EFI_STATUS status = efi_app_read_file(self, image_path, file);
    if (efi_failed(status))
        return efi_app_report_failure("opening \\orvan.efi", status);
    status = read_optional(self, u"\\cmdline", command_line);
    if (!efi_failed(status))
        status = read_optional(self, u"\\initrd", initrd);
    if (!efi_failed(status))
        status = read_optional(self, u"\\secure_boot_state", secure_boot);
    if (efi_failed(status))
        return status;

    loaded_image image;
    status = load_protected_part(file, image);
    if (efi_failed(status))
        return status;

    u8 *block = nullptr;
    status = allocate_below(EFI_PAGE_SIZE, highest_32bit_address, block);
    if (efi_failed(status))
        return efi_app_report_failure("AllocatePages(block)", status);
    memset(block, 0, EFI_PAGE_SIZE);
    memcpy(block + header_start, file.data + header_start, header_bytes);
    block[loader_id_at] = unassigned_loader_id;
    if (secure_boot.size != 0)
        block[secure_boot_state_at] = static_cast<u8>(secure_boot.data[0] - '0');
    status = add_command_line(block, command_line);
    if (!efi_failed(status))
        status = add_initrd(block, initrd);
    if (efi_failed(status))
        return status;

    const u8 *entry = image.protected_part + image.handover_offset + handover_64_distance;
    efi_app_print("handover loader: entering at ");
    efi_app_print_hex(reinterpret_cast<uptr>(entry));
    efi_app_print("\r\n");
    reinterpret_cast<handover_function>(reinterpret_cast<uptr>(entry))(self, system, block);
    efi_app_print("handover loader: the handover entry returned\r\n");
    return EFI_LOAD_ERROR;
}
