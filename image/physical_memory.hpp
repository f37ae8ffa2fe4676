#pragma once
// How routines that follow physical addresses reach memory. In the image all
// such code runs identity-mapped, so an address is a pointer; host tests pass
// a stand-in with the same two calls over a buffer of their own.
#include "image/types.hpp"

struct identity_physical_memory {
    void read(u64 address, void* out, usize bytes) const {
        __builtin_memcpy(out, reinterpret_cast<const void*>(static_cast<uptr>(address)), bytes);
    }
    void write(u64 address, const void* in, usize bytes) const {
        __builtin_memcpy(reinterpret_cast<void*>(static_cast<uptr>(address)), in, bytes);
    }
};

template <typename Record, typename Memory>
Record read_physical(const Memory& memory, u64 address) {
    Record record;
    memory.read(address, &record, sizeof record);
    return record;
}
