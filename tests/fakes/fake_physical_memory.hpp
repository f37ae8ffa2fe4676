#pragma once
// Physical memory below 4 GiB as firmware would leave it, for the lookups
// that read fixed addresses (BIOS area, ACPI and EFI tables). Stretches a
// test adds hold its records; the rest of the low 4 GiB reads as zeros.
// Addresses from 4 GiB up are the host's own pointers (blocks, command lines
// and maps that tests keep in ordinary objects).
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "startup/boot_memory.hpp"
#include "tests/fakes/memory_stretches.hpp"

class fake_physical_memory {
public:
    static constexpr u64 low_limit = u64{1} << 32;

    fake_physical_memory() {
        current_ = this;
        host_physical_read = &read_hook;
    }
    ~fake_physical_memory() {
        host_physical_read = nullptr;
        current_ = nullptr;
    }
    fake_physical_memory(const fake_physical_memory&) = delete;
    fake_physical_memory& operator=(const fake_physical_memory&) = delete;

    void add(u64 base, u64 bytes) { stretches_[base].assign(bytes, 0); }

    void put_bytes(u64 address, const void* bytes, usize count) {
        u8* at = locate(address, count);
        ASSERT_NE(at, nullptr) << "no fake memory at 0x" << std::hex << address;
        std::memcpy(at, bytes, count);
    }
    template <typename T>
    void put(u64 address, const T& value) {
        put_bytes(address, &value, sizeof value);
    }
    // Reads through the hook since the memory was made.
    u64 reads() const { return reads_; }
    u8 byte_at(u64 address) {
        const u8* at = locate(address, 1);
        return at ? *at : 0;
    }

private:
    u8* locate(u64 address, usize count) { return stretch_bytes(stretches_, address, count); }

    static void read_hook(u64 address, void* out, usize count) {
        ++current_->reads_;
        if (address >= low_limit) {
            std::memcpy(out, reinterpret_cast<const void*>(static_cast<uptr>(address)), count);
            return;
        }
        if (const u8* at = current_->locate(address, count)) {
            std::memcpy(out, at, count);
            return;
        }
        std::memset(out, 0, count);
    }

    static inline fake_physical_memory* current_ = nullptr;
    memory_stretches stretches_;
    u64 reads_ = 0;
};
