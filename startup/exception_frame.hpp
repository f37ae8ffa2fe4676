#pragma once
// The registers a trap entry stub saves, lowest address first. Handlers may
// change any of them; the stub restores them from here on return.
#include <cstddef>

#include "image/types.hpp"

struct exception_frame {
    u64 r15, r14, r13, r12, rbp, rbx, r11, r10, r9, r8;
    u64 rax, rcx, rdx, rsi, rdi;
    u64 error_code;
    u64 rip, cs, rflags, rsp, ss;
};
static_assert(sizeof(exception_frame) == 21 * 8);
static_assert(offsetof(exception_frame, rax) == 0x50);
static_assert(offsetof(exception_frame, rdi) == 0x70);
static_assert(offsetof(exception_frame, error_code) == 0x78);
static_assert(offsetof(exception_frame, rip) == 0x80);
static_assert(offsetof(exception_frame, ss) == 0xA0);
