// The sample kernel proper, once it runs at its relocated virtual address:
// checks what the image handed over and reports it on COM1, then ends the
// emulator through isa-debug-exit (0x10 when every self-check passed, QEMU
// exit status 33; 0x11 otherwise, status 35).
//
// Report: one "key=value" per line between the two marker lines. Numbers
// are 0x-prefixed lower-case hexadecimal unless said otherwise.
//
//   ORVAN-KERNEL-REPORT BEGIN
//   physical_load_address=  where the first byte of the kernel runs
//   virtual_address=        the virtual address of that first byte
//   virtual_offset=         virtual_address - 0xffffffff81000000
//   kernel_span=            bytes from the first byte to the end of zeroed data
//   boot_block=             address of the boot-parameter block (RSI)
//   header_signature=       the header signature in the block: HdrS, none (0) or hex
//   loader_tag=             the EFI loader tag at block+0x1C0: EL64, EL32, none (0) or hex
//   protocol_revision=      boot-protocol revision in the block's header copy
//   loader_id=              the loader identifier byte (type of loader)
//   randomised_placement=   yes/no: bit 1 of the load-control flags
//   command_line_address=   0x0 when there is none
//   command_line=           the text up to its NUL, at most 2047 bytes; bytes
//                           outside 0x20..0x7e and the backslash as \xNN
//   initrd_address=
//   initrd_size=
//   initrd_checksum=        CRC-32 (IEEE, as zlib computes it) of the RAM disk,
//                           8 digits; "none" when the size is 0
//   e820_count=             decimal, as the block says
//   e820_usable_bytes=      sum of the usable (kind 1) ranges
//   e820_sane=              yes/no: 1 to 128 entries, none empty or wrapping
//   e820_covers_kernel=     yes/no: one usable range holds the whole kernel span
//   reloc64=                ok/bad: every probed 64-bit field holds its target
//   reloc64_checked=        decimal
//   reloc32=                ok/bad: the same for sign-extended 32-bit fields
//   reloc32_checked=        decimal
//   display_kind=           display_kind of the screen record (0x70: a GOP framebuffer)
//   fb_width=               decimal, pixels
//   fb_height=              decimal, pixels
//   fb_base=                framebuffer address from both halves of the record
//   paging_levels=          4 or 5, from CR4.LA57 at entry
//   interrupts=             off/on: RFLAGS.IF at entry
//   tpm_event_log=          none/present/unmapped: the stub's copy of the TPM
//                           event log among the EFI configuration tables
//                           (looked for only with loader_tag EL64)
//   tpm_event_log_version=  decimal: 1 (TCG 1.2) or 2 (crypto-agile); present only
//   tpm_event_log_size=     bytes of the copied log; present only
//   tpm_final_events_preboot_size= bytes of final events at copy time; present only
//   tpm_initrd_event=       yes/no: the copied log holds the tagged event data of
//                           the RAM disk measurement; present only
//   tpm_load_options_event= yes/no: the same for the load options
//   secure_boot_state=      decimal, the block's byte: 0 not determined,
//                           1 unknown, 2 disabled, 3 enabled
//   random_seed=            none/present/unmapped: the random-seed table among
//                           the EFI configuration tables (looked for only with
//                           loader_tag EL64)
//   random_seed_size=       its seed_size; present only
//   pci_roms=               each option-ROM record of the extension chain as
//                           vvvv:dddd@ssss:bb:dd.f/0xSIZE (vendor and device,
//                           segment, bus, device and function in bare
//                           hexadecimal; rom_bytes), comma-separated in chain
//                           order; "none" when there is none
//   pci_rom_records=        decimal: how many there are
//   pci_rom_images=         yes/no: every record's payload_bytes is 0x30 +
//                           rom_bytes and its image starts with the option-ROM
//                           signature 55 AA; present only with records
//   cc_blob_location=       the block's CC blob address, 0x0 when none
//   result=                 pass when reloc64, reloc32 and e820_covers_kernel hold
//   ORVAN-KERNEL-REPORT END
#include "image/boot_block.hpp"
#include "image/extension_chain.hpp"
#include "kernel/kernel_cpu.hpp"

extern "C" {
extern u8 kernel_start[];
extern u8 kernel_end[];
extern const u64 reloc_probe_quads[6];
extern const u32 reloc_probe_longs[6];
extern const u64 reloc_probe_tail_quad;
extern const u32 reloc_probe_tail_long;
void reloc_probe_actual(u64 out[6]);
u64 reloc_probe_code32();
[[noreturn]] void kernel_main(u64 block, u64 entry_rflags, u64 entry_cr4, u64 physical_base);
}

namespace {

constexpr u32 command_line_limit = 2047;
constexpr u64 rflags_if = 1ull << 9;
constexpr u64 cr4_la57 = 1ull << 12;
constexpr u64 identity_mapped_limit = 64ull << 30;  // what early_paging.cpp maps

template <typename T>
T read(u64 address) {
    T value;
    __builtin_memcpy(&value, reinterpret_cast<const void*>(address), sizeof value);
    return value;
}

void put(const char* text) {
    while (*text) serial_put(*text++);
}

void put_hex(u64 value, int min_digits = 1) {
    char digits[16];
    int n = 0;
    do {
        digits[n++] = "0123456789abcdef"[value & 15];
        value >>= 4;
    } while (value);
    while (n < min_digits) digits[n++] = '0';
    put("0x");
    while (n) serial_put(digits[--n]);
}

void put_decimal(u64 value) {
    char digits[20];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value);
    while (n) serial_put(digits[--n]);
}

void key(const char* name) {
    put(name);
    serial_put('=');
}

void line_hex(const char* name, u64 value) {
    key(name);
    put_hex(value);
    serial_put('\n');
}

void line_text(const char* name, const char* value) {
    key(name);
    put(value);
    serial_put('\n');
}

void line_decimal(const char* name, u64 value) {
    key(name);
    put_decimal(value);
    serial_put('\n');
}

const char* yes_no(bool b) { return b ? "yes" : "no"; }

bool mapped(u64 address, u64 size) { return address <= identity_mapped_limit && size <= identity_mapped_limit - address; }

u32 crc32(u64 address, u64 size) {
    u32 crc = 0xFFFF'FFFF;
    const auto* p = reinterpret_cast<const u8*>(address);
    for (u64 i = 0; i < size; ++i) {
        crc ^= p[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB8'8320 & (0u - (crc & 1)));
    }
    return ~crc;
}

// A four-byte tag as its text when it is printable, else as a number.
void line_tag(const char* name, u32 tag) {
    key(name);
    bool printable = true;
    for (int i = 0; i < 4; ++i) {
        const u8 c = static_cast<u8>(tag >> (8 * i));
        printable = printable && c >= 0x21 && c <= 0x7E;
    }
    if (tag == 0) {
        put("none");
    } else if (printable) {
        for (int i = 0; i < 4; ++i) serial_put(static_cast<char>(tag >> (8 * i)));
    } else {
        put_hex(tag, 8);
    }
    serial_put('\n');
}

void report_loader(const boot_parameter_block& b) {
    line_tag("header_signature", b.boot_protocol_header.header_signature);
    line_tag("loader_tag", b.efi_loader_info.loader_tag);
    line_hex("protocol_revision", b.boot_protocol_header.protocol_revision);
    line_hex("loader_id", b.boot_protocol_header.loader_id);
    line_text("randomised_placement", yes_no(b.boot_protocol_header.load_control_flags & 0x02));
}

void report_command_line(const boot_parameter_block& b) {
    const u64 address = command_line_address(b);
    line_hex("command_line_address", address);
    key("command_line");
    if (address && mapped(address, command_line_limit)) {
        for (u32 i = 0; i < command_line_limit; ++i) {
            const u8 c = read<u8>(address + i);
            if (!c) break;
            if (c >= 0x20 && c <= 0x7E && c != '\\') {
                serial_put(static_cast<char>(c));
            } else {
                put("\\x");
                serial_put("0123456789abcdef"[c >> 4]);
                serial_put("0123456789abcdef"[c & 15]);
            }
        }
    }
    serial_put('\n');
}

void report_initrd(const boot_parameter_block& b) {
    const u64 address = initrd_address(b);
    const u64 size = initrd_size(b);
    line_hex("initrd_address", address);
    line_hex("initrd_size", size);
    key("initrd_checksum");
    if (size == 0) {
        put("none");
    } else if (!mapped(address, size)) {
        put("unmapped");
    } else {
        put_hex(crc32(address, size), 8);
    }
    serial_put('\n');
}

// Returns whether a usable range holds [physical_base, physical_base + span).
bool report_e820(const boot_parameter_block& b, u64 physical_base, u64 span) {
    const u32 count = b.e820_count;
    bool sane = count >= 1 && count <= e820_table_slots;
    bool covers = false;
    u64 usable = 0;
    for (u32 i = 0; i < e820_valid_count(b); ++i) {
        const e820_range_descriptor range = b.e820_ranges[i];
        const u64 base = range.range_base;
        const u64 length = range.range_length;
        if (length == 0 || base + length < base) sane = false;
        if (!e820_is_usable(range)) continue;
        usable += length;
        if (physical_base >= base && physical_base - base <= length && span <= length - (physical_base - base)) {
            covers = true;
        }
    }
    line_decimal("e820_count", count);
    line_hex("e820_usable_bytes", usable);
    line_text("e820_sane", yes_no(sane));
    line_text("e820_covers_kernel", yes_no(covers));
    return covers;
}

// Returns whether both lists were applied to every probed field.
bool report_relocations() {
    u64 actual[6];
    reloc_probe_actual(actual);
    bool ok64 = true;
    bool ok32 = true;
    auto widened = [](u32 field) { return static_cast<u64>(static_cast<i64>(static_cast<i32>(field))); };
    for (int i = 0; i < 6; ++i) {
        ok64 = ok64 && reloc_probe_quads[i] == actual[i];
        ok32 = ok32 && widened(reloc_probe_longs[i]) == actual[i];
    }
    ok64 = ok64 && reloc_probe_tail_quad == actual[4];
    ok32 = ok32 && widened(reloc_probe_tail_long) == actual[5] && reloc_probe_code32() == actual[3];
    line_text("reloc64", ok64 ? "ok" : "bad");
    line_decimal("reloc64_checked", 7);
    line_text("reloc32", ok32 ? "ok" : "bad");
    line_decimal("reloc32_checked", 8);
    return ok64 && ok32;
}

void report_display(const boot_parameter_block& b) {
    line_hex("display_kind", b.display_info.display_kind);
    line_decimal("fb_width", b.display_info.fb_width);
    line_decimal("fb_height", b.display_info.fb_height);
    line_hex("fb_base", fb_base(b.display_info));
}

constexpr u32 loader_tag_el64 = 0x3436'4C45;  // "EL64"

struct guid_bytes {
    u8 b[16];
};

// Spelt out here rather than taken from the stub's headers, so that a wrong
// GUID there shows up as a missing table.
constexpr guid_bytes tpm_event_log_guid{{0xb0, 0x9c, 0x79, 0xb7, 0xa2, 0xec, 0x43, 0x49,
                                         0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa}};

// The event data of a tagged event: ID, data size, then the description
// with its NUL.
struct tagged_event_needle {
    u8 bytes[64];
    u32 size;
};

constexpr tagged_event_needle tagged_event(u32 id, const char* description) {
    tagged_event_needle n{};
    u32 length = 0;
    while (description[length]) ++length;
    ++length;
    for (int i = 0; i < 4; ++i) {
        n.bytes[i] = static_cast<u8>(id >> (8 * i));
        n.bytes[4 + i] = static_cast<u8>(length >> (8 * i));
    }
    for (u32 i = 0; i < length; ++i) n.bytes[8 + i] = static_cast<u8>(description[i]);
    n.size = 8 + length;
    return n;
}

// The kernel has no memcmp of its own.
bool same_bytes(const u8* a, const u8* b, u64 n) {
    for (u64 i = 0; i < n; ++i) {
        if (a[i] != b[i]) return false;
    }
    return true;
}

bool contains(u64 address, u64 size, const tagged_event_needle& needle) {
    const auto* p = reinterpret_cast<const u8*>(address);
    for (u64 i = 0; i + needle.size <= size; ++i) {
        if (same_bytes(p + i, needle.bytes, needle.size)) return true;
    }
    return false;
}

// 0 when the 64-bit system table has no such configuration table.
u64 find_config_table(u64 system_table, const guid_bytes& guid) {
    if (!mapped(system_table, 120)) return 0;
    const u64 count = read<u64>(system_table + 104);
    const u64 entries = read<u64>(system_table + 112);
    if (count > 4096 || !mapped(entries, count * 24)) return 0;
    for (u64 i = 0; i < count; ++i) {
        const u64 entry = entries + i * 24;
        if (same_bytes(reinterpret_cast<const u8*>(entry), guid.b, 16)) return read<u64>(entry + 16);
    }
    return 0;
}

// Reports `name` as none, unmapped or present for a configuration table whose
// first u32 counts the bytes that follow its `header` bytes; returns the
// table when it is present.
u64 report_sized_table(const boot_parameter_block& b, const char* name, const guid_bytes& guid, u64 header) {
    key(name);
    u64 table = 0;
    if (b.efi_loader_info.loader_tag == loader_tag_el64) {
        table = find_config_table(system_table_address(b.efi_loader_info), guid);
    }
    if (!table) {
        put("none\n");
        return 0;
    }
    if (!mapped(table, header) || !mapped(table + header, read<u32>(table))) {
        put("unmapped\n");
        return 0;
    }
    put("present\n");
    return table;
}

void report_tpm_event_log(const boot_parameter_block& b) {
    const u64 table = report_sized_table(b, "tpm_event_log", tpm_event_log_guid, 9);
    if (!table) return;
    const u64 size = read<u32>(table);
    line_decimal("tpm_event_log_version", read<u8>(table + 8));
    line_hex("tpm_event_log_size", size);
    line_hex("tpm_final_events_preboot_size", read<u32>(table + 4));
    static constexpr tagged_event_needle initrd = tagged_event(0x8F3B'22EC, "Orvan initrd");
    static constexpr tagged_event_needle load_options = tagged_event(0x8F3B'22ED, "LOADED_IMAGE::LoadOptions");
    line_text("tpm_initrd_event", yes_no(contains(table + 9, size, initrd)));
    line_text("tpm_load_options_event", yes_no(contains(table + 9, size, load_options)));
}

// 1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b
constexpr guid_bytes random_seed_guid{{0xbc, 0xe5, 0xe1, 0x1c, 0xeb, 0x7c, 0xf2, 0x42,
                                       0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b}};

void report_random_seed(const boot_parameter_block& b) {
    const u64 table = report_sized_table(b, "random_seed", random_seed_guid, 4);
    if (table) line_hex("random_seed_size", read<u32>(table));
}

// The chain is followed only through the identity map the kernel built;
// beyond it a record reads as zeros, which ends the chain.
struct mapped_memory {
    void read(u64 address, void* out, usize bytes) const {
        if (mapped(address, bytes)) {
            __builtin_memcpy(out, reinterpret_cast<const void*>(address), bytes);
        } else {
            __builtin_memset(out, 0, bytes);
        }
    }
};

void put_hex_digits(u64 value, int digits) {
    for (int i = digits - 1; i >= 0; --i) serial_put("0123456789abcdef"[(value >> (4 * i)) & 15]);
}

void report_pci_roms(const boot_parameter_block& b) {
    constexpr u8 rom_signature[2] = {0x55, 0xAA};
    const mapped_memory memory;
    u64 records = 0;
    bool images_sound = true;
    key("pci_roms");
    walk_extension_chain(extension_chain_head(b), memory, [&](const extension_visit& visit) {
        if (!is_kind(visit, extension_kind::ext_pci_rom)) return walk_step::proceed;
        pci_rom_record rom{};
        if (visit.payload_bytes >= sizeof rom) rom = read_physical<pci_rom_record>(memory, visit.payload_address);
        const u64 image = visit.payload_address + pci_rom_image_offset;
        images_sound = images_sound && visit.payload_bytes >= sizeof rom &&
                       visit.payload_bytes - pci_rom_image_offset == rom.rom_bytes && rom.rom_bytes >= 2 &&
                       mapped(image, 2) && same_bytes(reinterpret_cast<const u8*>(image), rom_signature, 2);
        if (records++) serial_put(',');
        const struct {
            u64 value;
            int digits;
            char after;
        } parts[] = {{rom.vendor_id, 4, ':'}, {rom.device_id, 4, '@'}, {rom.pci_segment, 4, ':'},
                     {rom.pci_bus, 2, ':'},   {rom.pci_device, 2, '.'}, {rom.pci_function, 1, '/'}};
        for (const auto& part : parts) {
            put_hex_digits(part.value, part.digits);
            serial_put(part.after);
        }
        put_hex(rom.rom_bytes);
        return walk_step::proceed;
    });
    if (!records) put("none");
    serial_put('\n');
    line_decimal("pci_rom_records", records);
    if (records) line_text("pci_rom_images", yes_no(images_sound));
}

void report_firmware_fields(const boot_parameter_block& b) {
    line_decimal("secure_boot_state", b.secure_boot_state);
    report_random_seed(b);
    report_pci_roms(b);
    line_hex("cc_blob_location", b.cc_blob_location);
}

}  // namespace

void kernel_main(u64 block, u64 entry_rflags, u64 entry_cr4, u64 physical_base) {
    serial_init();
    const u64 virtual_base = reinterpret_cast<u64>(kernel_start);
    const u64 span = static_cast<u64>(kernel_end - kernel_start);
    put("\nORVAN-KERNEL-REPORT BEGIN\n");
    line_hex("physical_load_address", physical_base);
    line_hex("virtual_address", virtual_base);
    line_hex("virtual_offset", virtual_base - 0xFFFF'FFFF'8100'0000);
    line_hex("kernel_span", span);
    line_hex("boot_block", block);
    bool pass = false;
    if (block && mapped(block, 4096)) {
        const boot_parameter_block& b = *boot_block_at(block);
        report_loader(b);
        report_command_line(b);
        report_initrd(b);
        pass = report_e820(b, physical_base, span);
        report_display(b);
    }
    pass = report_relocations() && pass;
    line_decimal("paging_levels", (entry_cr4 & cr4_la57) ? 5 : 4);
    line_text("interrupts", (entry_rflags & rflags_if) ? "on" : "off");
    if (block && mapped(block, 4096)) {
        report_tpm_event_log(*boot_block_at(block));
        report_firmware_fields(*boot_block_at(block));
    }
    line_text("result", pass ? "pass" : "fail");
    put("ORVAN-KERNEL-REPORT END\n");
    debug_exit(pass ? debug_exit_pass : debug_exit_fail);
}
