#pragma once
// The fixed disks of the fake machine's BIOS (INT 13h): the EDD check and
// drive parameters, the legacy geometry and sector reads. A drive number
// with no drive fails every call, as a BIOS does.
#include <map>

#include "tests/fakes/fake_machine.hpp"

namespace fake {

struct bios_drive {
    bool edd = true;
    bool geometry = true;
    bool readable = true;
    bool boot_signature = true;
    u16 sector_bytes = 512;
    u32 signature = 0;  // the MBR's disk signature
};

struct bios_disks : bios_service {
    std::map<u8, bios_drive> drives;

    bool answer(u8 vector, const bios_register_frame& in, bios_register_frame& out) override;
};

}  // namespace fake
