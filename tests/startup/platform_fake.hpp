#pragma once
// What the start-up code calls outside itself, recorded for the tests: the
// confidential-computing hooks.
#include <string>
#include <vector>

#include "image/types.hpp"

namespace fake {

struct coco_call {
    std::string what;
    u64 page;
    u64 entry_then;  // the page's entry at the time of the call
    int flushes_then;  // pages the fake CPU had flushed by then
};

struct startup_platform {
    void reset();
    std::vector<coco_call> calls;
    u64* watched_entry = nullptr;  // entry whose value each call records
    bool ghcb_hit = false;
    int ghcb_teardowns = 0;
};

extern startup_platform platform;

}  // namespace fake
