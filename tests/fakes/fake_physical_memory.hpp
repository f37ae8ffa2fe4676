#pragma once
// Physical memory as firmware and loaders leave it: stretches that a test
// adds, anywhere in the 64-bit space (the very top included), hold its
// records.
//
// Made empty, it is the start-up's view of physical memory (boot_read) for
// as long as it lives, for the lookups that read fixed addresses (BIOS area,
// ACPI and EFI tables): the rest of the low 4 GiB reads as zeros, and
// addresses from 4 GiB up are the host's own pointers (blocks, command lines
// and maps that tests keep in ordinary objects).
//
// Made with a first stretch, it is the memory handed to routines that take
// theirs as a parameter (the extension chain's walks): they see the stretches
// only, and any access outside them fails the test, as the real machine would
// fault or read something else.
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
        installed_ = &host_physical_read;
    }
    fake_physical_memory(u64 base, u64 bytes) { add(base, bytes); }
    ~fake_physical_memory() {
        if (installed_ == nullptr) return;
        *installed_ = nullptr;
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

    // The two calls of a memory parameter (image/physical_memory.hpp).
    void read(u64 address, void* out, usize count) const {
        const u8* at = locate(address, count);
        if (at == nullptr) {
            ADD_FAILURE() << "read outside fake memory at 0x" << std::hex << address;
            std::memset(out, 0, count);
            return;
        }
        std::memcpy(out, at, count);
    }
    void write(u64 address, const void* in, usize count) const {
        u8* at = locate(address, count);
        if (at == nullptr) {
            ADD_FAILURE() << "write outside fake memory at 0x" << std::hex << address;
            return;
        }
        ++writes_;
        std::memcpy(at, in, count);
    }
    // Writes through the memory parameter.
    u64 writes() const { return writes_; }

private:
    u8* locate(u64 address, usize count) const { return stretch_bytes(stretches_, address, count); }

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
    // The start-up's reader this memory took over, or null.
    void (**installed_)(u64, void*, usize) = nullptr;
    mutable memory_stretches stretches_;
    mutable u64 writes_ = 0;
    u64 reads_ = 0;
};
