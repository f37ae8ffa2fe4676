#pragma once
// The keyboard (INT 16h) and the real-time clock (INT 1Ah AH=02h) of the fake
// machine's BIOS. Keys come after a number of clock changes: a key typed
// ahead (before anything read the clock) is already waiting, a key at 0 is
// there once the clock is read, a later one after that many changes of the
// seconds. Once the clock has been read, each look that finds no key lets
// one second pass.
#include <deque>

#include "tests/fakes/fake_machine.hpp"

namespace fake {

struct key_event {
    int second_changes;  // below 0: typed ahead
    u8 key;
};

struct bios_keyboard : bios_service {
    std::deque<key_event> keys;
    int second_changes_waited = 0;
    u8 seconds = 0;
    bool clock_read = false;

    bool answer(u8 vector, const bios_register_frame& in, bios_register_frame& out) override;

private:
    bool key_waiting() const;
};

}  // namespace fake
