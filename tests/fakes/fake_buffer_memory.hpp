#pragma once
// A stretch of fake physical memory at a chosen base address, so that chains
// can be built anywhere in the 64-bit space, the very top included. Any
// access outside the stretch fails the test: the real machine would fault
// or read something else.
#include "image/physical_memory.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

class buffer_memory {
public:
    buffer_memory(u64 base, usize bytes) : base_(base), bytes_(bytes, 0) {}

    void read(u64 address, void* out, usize bytes) const {
        if (!inside(address, bytes)) {
            ADD_FAILURE() << "read outside fake memory at 0x" << std::hex << address;
            std::memset(out, 0, bytes);
            return;
        }
        std::memcpy(out, bytes_.data() + (address - base_), bytes);
    }

    void write(u64 address, const void* in, usize bytes) const {
        if (!inside(address, bytes)) {
            ADD_FAILURE() << "write outside fake memory at 0x" << std::hex << address;
            return;
        }
        ++writes_;
        std::memcpy(bytes_.data() + (address - base_), in, bytes);
    }

    template <typename Record>
    void put(u64 address, const Record& record) const {
        write(address, &record, sizeof record);
    }

    u64 writes() const { return writes_; }

private:
    bool inside(u64 address, usize bytes) const {
        return address >= base_ && address - base_ <= bytes_.size() && bytes <= bytes_.size() - (address - base_);
    }

    u64 base_;
    mutable std::vector<u8> bytes_;
    mutable u64 writes_ = 0;
};
