// What the BIOS Enhanced Disk Drive services say about the hard disks, and
// each disk's MBR signature, so that the kernel proper can tell BIOS drives
// apart among the disks it finds.
#include "image/boot_block.hpp"
#include "realmode/bios.hpp"
#include "realmode/cmdline.hpp"
#include "realmode/console.hpp"
#include "realmode/machine.hpp"
#include "realmode/near_address.hpp"
#include "realmode/steps.hpp"

namespace {

constexpr u8 first_hard_disk = 0x80;
constexpr int hard_disk_numbers = 16;
constexpr u16 edd_check_pattern = 0x55AA;
constexpr u16 edd_check_answer = 0xAA55;

struct edd_switches {
    bool probe = true;
    bool signatures = true;
    bool quiet = false;
};

edd_switches edd_options(u32 cmdline) {
    edd_switches s;
    // The setup cannot read a command line there, so it cannot tell whether
    // "quiet" is on it: it probes everything and stays silent.
    if (cmdline > real_mode_address_limit) {
        s.quiet = true;
        return s;
    }
    char value[8];
    if (cmdline_get_value(cmdline, "edd", value, sizeof value) > 0) {
        if (string_compare(value, "skipmbr") == 0 || string_compare(value, "skip") == 0) {
            s.signatures = false;
        } else if (string_compare(value, "off") == 0) {
            s.probe = false;
        }
    }
    s.quiet = cmdline_has_flag(cmdline, "quiet") != 0;
    return s;
}

u16 read_u16(const u8* p) { return static_cast<u16>(p[0] | p[1] << 8); }
u32 read_u32(const u8* p) { return read_u16(p) | static_cast<u32>(read_u16(p + 2)) << 16; }

// Fills the record; false when the drive does not answer the EDD check. Its
// register frames, like the sector read's, stay out of the probe's own
// frame, which lies under the console output of the probe.
[[gnu::noinline]] bool edd_drive_query(u8 drive, edd_drive_record* record) {
    bios_register_frame in;
    bios_register_frame out;
    bios_frame_init(&in);
    in.eax = 0x4100;
    in.ebx = edd_check_pattern;
    in.edx = drive;
    bios_call(0x13, &in, &out);
    if ((out.eflags & eflags_carry) != 0 || low_word(out.ebx) != edd_check_answer) {
        return false;
    }
    record->drive_number = drive;
    record->edd_version = high_byte(out.eax);
    record->interface_bitmap = low_word(out.ecx);

    // Whatever the BIOS leaves in the table is passed on as it is.
    record->device_parameters[0] = static_cast<u8>(edd_device_parameters_length);
    record->device_parameters[1] = 0;
    in.eax = 0x4800;
    in.esi = near_offset(record->device_parameters);
    bios_call(0x13, &in, nullptr);

    bios_frame_init(&in);
    in.eax = 0x0800;
    in.edx = drive;
    in.es = 0;
    in.edi = 0;
    bios_call(0x13, &in, &out);
    if ((out.eflags & eflags_carry) == 0) {
        const u8 cl = low_byte(out.ecx);
        record->bios_max_cylinder = static_cast<u16>(high_byte(out.ecx) + ((cl & 0xC0) << 2));
        record->bios_max_head = high_byte(out.edx);
        record->bios_sectors_per_track = cl & 0x3F;
    }
    return true;
}

[[gnu::noinline]] void mbr_signature_read(u8 drive, u16 sector_bytes) {
    boot_parameter_block& block = setup_block;
    // A sector reported smaller than an MBR still gets a whole MBR's room,
    // cleared, so that the bytes read at 0x1B8 and 0x1FE are never another
    // drive's.
    const u32 size = sector_bytes > 512 ? sector_bytes : 512;
    if ((block.boot_protocol_header.load_control_flags & heap_offset_valid) == 0) {
        return;
    }
    // The BIOS may want a sector-sized buffer aligned to its own size.
    const u32 base = static_cast<u32>(setup_segment()) << 4;
    const u32 buffer = ((base + setup_end + size - 1) & ~(size - 1)) - base;
    if (buffer + size > block.boot_protocol_header.heap_boundary_offset) {
        return;
    }
    u8* sector = static_cast<u8*>(near_pointer(buffer));
    for (u32 i = 0; i < size; ++i) {
        sector[i] = 0;
    }
    bios_register_frame in;
    bios_register_frame out;
    bios_frame_init(&in);
    in.eax = 0x0201;
    in.ecx = 1;
    in.edx = drive;
    in.ebx = buffer;
    bios_call(0x13, &in, &out);
    if ((out.eflags & eflags_carry) != 0) {
        return;
    }
    const int slot = drive - first_hard_disk;
    block.mbr_signatures[slot] = read_u32(sector + mbr_disk_signature_offset);
    if (read_u16(sector + mbr_boot_signature_offset) == mbr_boot_signature) {
        block.mbr_signature_count = static_cast<u8>(slot + 1);
    }
}

}  // namespace

void edd_probe() {
    boot_parameter_block& block = setup_block;
    const edd_switches options = edd_options(block.boot_protocol_header.command_line_low);
    if (!options.probe) {
        return;
    }
    if (!options.quiet) {
        print_formatted("Probing EDD (edd=off to disable)... ");
    }
    for (int i = 0; i < hard_disk_numbers; ++i) {
        const u8 drive = static_cast<u8>(first_hard_disk + i);
        edd_drive_record record;
        u8* bytes = reinterpret_cast<u8*>(&record);
        for (usize k = 0; k < sizeof record; ++k) {
            bytes[k] = 0;
        }
        // Drives past the sixth are still asked, for their sector size.
        if (edd_drive_query(drive, &record) && block.edd_record_count < edd_record_slots) {
            copy_bytes(&block.edd_records[block.edd_record_count], &record, sizeof record);
            block.edd_record_count = static_cast<u8>(block.edd_record_count + 1);
        }
        if (options.signatures) {
            mbr_signature_read(drive, read_u16(record.device_parameters + edd_sector_size_offset));
        }
    }
    if (!options.quiet) {
        print_formatted("ok\n");
    }
}
