#pragma once
// Physical memory that is host memory at its own addresses, for routines
// that write straight through the address they are given (the unpacker at
// the kernel proper's place). It lasts as long as the object; a place the
// host already uses stops the test program.
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>

#include "image/types.hpp"

namespace fake {

class backed_memory {
public:
    backed_memory(u64 start, u64 bytes) : start_(start), bytes_(bytes) {
        void* memory = mmap(reinterpret_cast<void*>(start), bytes, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE | MAP_NORESERVE, -1, 0);
        if (memory != reinterpret_cast<void*>(start)) {
            if (memory != MAP_FAILED) munmap(memory, bytes);
            std::fprintf(stderr, "no host memory at %#llx for the fake machine\n",
                         static_cast<unsigned long long>(start));
            std::abort();
        }
    }
    ~backed_memory() { munmap(reinterpret_cast<void*>(start_), bytes_); }
    backed_memory(const backed_memory&) = delete;
    backed_memory& operator=(const backed_memory&) = delete;

    u8* bytes() const { return reinterpret_cast<u8*>(start_); }

private:
    u64 start_;
    u64 bytes_;
};

}  // namespace fake
