#pragma once
// How the decompressor's lookups read records that firmware and loaders left
// at physical addresses. In the image memory is mapped 1:1 and pages not yet
// mapped come in through the page-fault handler, so an address is a pointer.
// Host tests place such records at the addresses firmware uses (the BIOS
// area, ACPI tables) through a reader of their own.
#include "image/physical_memory.hpp"
#include "image/types.hpp"

#if ORVAN_HOST
// Null: addresses are host pointers.
extern void (*host_physical_read)(u64 address, void *out, usize bytes);
#endif

struct boot_memory {
    void read(u64 address, void *out, usize bytes) const {
#if ORVAN_HOST
        if (host_physical_read != nullptr) {
            host_physical_read(address, out, bytes);
            return;
        }
#endif
        identity_physical_memory{}.read(address, out, bytes);
    }
};

template <typename Record>
Record boot_read(u64 address) {
    return read_physical<Record>(boot_memory{}, address);
}
