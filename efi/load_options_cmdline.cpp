#include "efi/load_options_cmdline.hpp"

#include "efi/firmware_call.hpp"
#include "efi/format.hpp"
#include "efi/log.hpp"
#include "efi/tpm_measure.hpp"
#include "extract/options.hpp"

u8 load_option_warned;
u8 optional_data_warned;

namespace {

// What the kernel proper accepts as its command line, without the terminator.
constexpr u64 command_line_limit = 2047;

constexpr u32 load_options_event = 1;

// Only LOAD_OPTION_ACTIVE, FORCE_RECONNECT and the category bits may be set.
constexpr u32 load_option_reserved_attributes = 0xFFFF'E0F6;
constexpr u32 load_option_header_bytes = 6;
constexpr u32 device_path_header_bytes = 4;

u16 read_u16(const u8 *p) { return static_cast<u16>(p[0] | (p[1] << 8)); }

u32 read_u32(const u8 *p)
{
    return static_cast<u32>(p[0]) | (static_cast<u32>(p[1]) << 8) | (static_cast<u32>(p[2]) << 16) |
           (static_cast<u32>(p[3]) << 24);
}

bool is_space(u16 unit) { return unit < 0x80 && char_is_whitespace(static_cast<char>(unit)); }

// The line the options make: its UTF-8 bytes and the UTF-16 units they come
// from.
struct line_extent {
    u64 bytes;
    u64 units;
};

// UTF-8 bytes of the options up to a NUL or line feed, cut before the last
// blank outside quotes when the line would not fit. Characters are split as
// the conversion splits them, so the conversion writes exactly these bytes.
line_extent measure_command_line(const u8 *options, u32 size)
{
    const u16 *text = reinterpret_cast<const u16 *>(options);
    const u64 units = size / 2;
    line_extent line{0, 0};
    line_extent cut{0, 0};
    bool in_quote = false;
    while (line.units < units) {
        const u16 unit = read_u16(options + 2 * line.units);
        if (unit == 0 || unit == '\n')
            break;
        if (unit == '"')
            in_quote = !in_quote;
        else if (is_space(unit) && !in_quote)
            cut = line;
        const efi_utf16_char c = efi_utf16_next(text + line.units, units - line.units);
        // Half a pair at the very end is dropped rather than replaced.
        if (c.unpaired_at_end)
            break;
        line.bytes += c.bytes;
        line.units += c.units;
        if (line.bytes > command_line_limit) {
            efi_log(EFI_LOG_ERROR "ERROR: Command line is too long: truncated to %d bytes\n",
                    static_cast<int>(cut.bytes));
            return cut;
        }
    }
    return line;
}

} // namespace

void efi_apply_load_option_workaround(void **options, u32 *size)
{
    const u8 *record = static_cast<const u8 *>(*options);
    u32 total = *size;
    if (record == nullptr || total < load_option_header_bytes)
        return;
    if (read_u32(record) & load_option_reserved_attributes)
        return;
    u16 file_path_list_length = read_u16(record + 4);

    u32 offset = load_option_header_bytes;
    for (;;) {
        if (total - offset < 2)
            return;
        u16 unit = read_u16(record + offset);
        offset += 2;
        if (unit == 0)
            break;
    }

    u32 file_path_start = offset;
    for (;;) {
        if (total - offset < device_path_header_bytes)
            return;
        u8 type = record[offset];
        u8 sub_type = record[offset + 1];
        u16 length = read_u16(record + offset + 2);
        if (length < device_path_header_bytes || length > total - offset)
            return;
        offset += length;
        if ((type & 0x7F) == 0x7F && sub_type == 0xFF)
            break;
    }
    if (offset - file_path_start != file_path_list_length)
        return;

    if (!load_option_warned) {
        efi_log(EFI_LOG_WARNING "WARNING: [Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\n");
        load_option_warned = 1;
    }
    if (!optional_data_warned) {
        efi_log(EFI_LOG_WARNING "WARNING: [Firmware Bug]: Using OptionalData as a workaround\n");
        optional_data_warned = 1;
    }
    *options = offset == total ? nullptr : const_cast<u8 *>(record + offset);
    *size = total - offset;
}

char *efi_build_cmdline_from_load_options(u64 loaded_image)
{
    void *options = reinterpret_cast<void *>(
        static_cast<uptr>(efi_read_member(loaded_image, efi_loaded_image_proto::LoadOptions)));
    u32 size = efi_read_member32(loaded_image, efi_loaded_image_proto::LoadOptionsSize);
    // A firmware that claims a size for absent options would have us read
    // and measure memory at address 0.
    if (options == nullptr)
        size = 0;
    if (size != 0)
        (void)efi_tpm_measure_region(reinterpret_cast<uptr>(options), size, load_options_event);

    efi_apply_load_option_workaround(&options, &size);
    const line_extent extent = measure_command_line(static_cast<const u8 *>(options), size);

    u64 address = 0;
    if (efi_boot_call(efi_boot::AllocatePool, EFI_MEMORY_TYPE::EfiLoaderData, extent.bytes + 1,
                      efi_out(&address)) != EFI_SUCCESS)
        return nullptr;
    char *line = reinterpret_cast<char *>(static_cast<uptr>(address));
    // Exactly the measured units, so the conversion stops where the measure
    // did even where the options go on (a line feed, a cut, no NUL).
    (void)efi_utf16_to_utf8(line, extent.bytes + 1, static_cast<const u16 *>(options), extent.units);
    return line;
}
