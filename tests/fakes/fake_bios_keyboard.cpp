#include "tests/fakes/fake_bios_keyboard.hpp"

#include <stdexcept>

namespace fake {

bool bios_keyboard::key_waiting() const {
    return !keys.empty() && (keys.front().second_changes < 0 || (clock_read && keys.front().second_changes == 0));
}

bool bios_keyboard::answer(u8 vector, const bios_register_frame& in, bios_register_frame& out) {
    const u8 ah = high_byte(in.eax);
    if (vector == 0x1A && ah == 0x02) {
        clock_read = true;
        // BCD seconds in DH; the setup only compares them.
        out.edx = with_high_byte(out.edx, seconds);
        out.eflags &= ~eflags_carry;
        return true;
    }
    if (vector != 0x16) return false;
    if (ah == 0x01) {
        if (key_waiting()) {
            out.eflags &= ~eflags_zero;
            out.eax = keys.front().key;
        } else {
            out.eflags |= eflags_zero;
            // The setup waits on the clock: a second passes between two looks.
            if (clock_read) {
                ++seconds;
                ++second_changes_waited;
                if (!keys.empty()) --keys.front().second_changes;
            }
        }
        return true;
    }
    if (ah == 0x00) {
        // The BIOS waits for the next key, however long it takes.
        if (keys.empty()) throw std::runtime_error("the setup waits for a key the test never presses");
        if (keys.front().second_changes > 0) second_changes_waited += keys.front().second_changes;
        out.eax = keys.front().key;
        keys.pop_front();
        return true;
    }
    return false;
}

}  // namespace fake
