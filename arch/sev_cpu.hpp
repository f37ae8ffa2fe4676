#pragma once
// The SEV-SNP guest instructions, one small function each, beside the
// processor layer of arch/cpu.hpp. On the host they call a fake (tests/fakes/
// fake_sev_cpu.cpp) whose answers tests set.
#include "image/types.hpp"

namespace arch {

struct pvalidate_result {
    u32 eax;     // 0 success, else the processor's error code
    bool carry;  // the page already was in the requested state
};

// What an SVSM call hands over in registers and gets back in them.
struct svsm_registers {
    u64 rax;
    u64 rcx;
    u64 rdx;
    u64 r8;
    u64 r9;
};

constexpr u64 rflags_interrupt = u64{1} << 9;

#if defined(ORVAN_HOST)

namespace host {
pvalidate_result pvalidate(u64 address, bool large, bool validate);
u32 rmpadjust(u64 address, u64 rcx, u64 rdx);
u64 xgetbv(u32 index);
u64 read_rflags();
void svsm_vmgexit(svsm_registers* registers);
}  // namespace host

inline pvalidate_result pvalidate(u64 address, bool large, bool validate) {
    return host::pvalidate(address, large, validate);
}
inline u32 rmpadjust(u64 address, u64 rcx, u64 rdx) { return host::rmpadjust(address, rcx, rdx); }
inline u64 xgetbv(u32 index) { return host::xgetbv(index); }
inline u64 read_rflags() { return host::read_rflags(); }
inline void svsm_vmgexit(svsm_registers* registers) { host::svsm_vmgexit(registers); }

#else

inline pvalidate_result pvalidate(u64 address, bool large, bool validate) {
    pvalidate_result r;
    asm volatile(".byte 0xf2, 0x0f, 0x01, 0xff"  // pvalidate
                 : "=a"(r.eax), "=@ccc"(r.carry)
                 : "a"(address), "c"(static_cast<u64>(large)), "d"(static_cast<u64>(validate))
                 : "memory");
    return r;
}

inline u32 rmpadjust(u64 address, u64 rcx, u64 rdx) {
    u32 eax;
    asm volatile(".byte 0xf3, 0x0f, 0x01, 0xfe"  // rmpadjust
                 : "=a"(eax)
                 : "a"(address), "c"(rcx), "d"(rdx)
                 : "memory");
    return eax;
}

inline u64 xgetbv(u32 index) {
    u32 low, high;
    asm volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(index));
    return static_cast<u64>(high) << 32 | low;
}

inline u64 read_rflags() {
    u64 flags;
    asm volatile("pushfq; popq %0" : "=r"(flags) : : "memory");
    return flags;
}

// VMGEXIT with the SVSM's five argument registers loaded and read back.
inline void svsm_vmgexit(svsm_registers* registers) {
    register u64 r8 asm("r8") = registers->r8;
    register u64 r9 asm("r9") = registers->r9;
    asm volatile("rep; vmmcall"
                 : "+a"(registers->rax), "+c"(registers->rcx), "+d"(registers->rdx), "+r"(r8),
                   "+r"(r9)
                 :
                 : "memory");
    registers->r8 = r8;
    registers->r9 = r9;
}

#endif

}  // namespace arch
