#include "tests/fakes/fake_bios_disks.hpp"

#include <cstring>
#include <vector>

#include "realmode/near_address.hpp"

namespace fake {

namespace {
// AH=01h "invalid function" with the carry set: how a BIOS refuses a call.
void refuse(bios_register_frame& out) {
    out.eax = with_high_byte(out.eax, 0x01);
    out.eflags |= eflags_carry;
}
}  // namespace

bool bios_disks::answer(u8 vector, const bios_register_frame& in, bios_register_frame& out) {
    if (vector != 0x13) return false;
    const auto it = drives.find(low_byte(in.edx));
    if (it == drives.end()) {
        refuse(out);
        return true;
    }
    const bios_drive& d = it->second;
    switch (high_byte(in.eax)) {
    case 0x41:
        if (!d.edd || low_word(in.ebx) != 0x55AA) {
            refuse(out);
            break;
        }
        out.ebx = 0xAA55;
        out.eax = 0x3000;
        out.ecx = 0x0007;
        out.eflags = 0;
        break;
    case 0x48: {
        if (!d.edd) {
            refuse(out);
            break;
        }
        u8* table = static_cast<u8*>(near_pointer(in.esi));
        table[0x18] = static_cast<u8>(d.sector_bytes);
        table[0x19] = static_cast<u8>(d.sector_bytes >> 8);
        out.eflags = 0;
        break;
    }
    case 0x08:
        if (!d.geometry) {
            refuse(out);
            break;
        }
        out.ecx = 0xFEFF;  // cylinder low 0xFE, CL: cylinder bits 0xC0, 63 sectors
        out.edx = 0x0F01;
        out.eflags = 0;
        break;
    case 0x02: {
        if (!d.readable) {
            refuse(out);
            break;
        }
        // A drive returns one sector of its own size, whatever that is.
        std::vector<u8> image(d.sector_bytes < 512 ? 512 : d.sector_bytes);
        std::memcpy(&image[0x1B8], &d.signature, 4);
        if (d.boot_signature) {
            image[0x1FE] = 0x55;
            image[0x1FF] = 0xAA;
        }
        std::memcpy(near_pointer(low_word(in.ebx)), image.data(), d.sector_bytes);
        out.eax = 0x0001;  // one sector read
        out.eflags = 0;
        break;
    }
    default:
        refuse(out);
        break;
    }
    return true;
}

}  // namespace fake
