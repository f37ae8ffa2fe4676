/*
 * Answers the guest code's TDCALLs in host tests. tdcall logs each call within a budget, then
 * hands the registers to the test's own answer if one is set, or else to module_answer, which
 * carries port I/O out through the fake processor's hooks or records an accepted page range. The
 * log, the ranges and the settings sit in one global, so they carry over between tests until
 * reset() runs.
 */
#include "tests/fakes/fake_tdx.hpp"

#include "tests/fakes/fake_cpu.hpp"

namespace fake {

fake_tdx_module fake_tdx;

namespace {

constexpr u64 leaf_vp_vmcall = 0;
constexpr u64 leaf_mem_page_accept = 6;
constexpr u64 vmcall_instruction_io = 30;

// RAX, RCX and RSP never go to the hypervisor; the VMCALL's own status and
// sub-function (R10, R11) always must.
constexpr u64 never_exposed = 0x13;
// Bits 10 and 11, one for each register number; 0x13 above is bits 0, 1 and 4.
constexpr u64 always_exposed = u64{3} << 10;

u64 instruction_io(const fake_tdx_module &module, tdx_call_record &r) {
    const u64 size = r.r12;
    if ((size != 1 && size != 2 && size != 4) || r.r13 > 1 || r.r14 > 0xFFFF) return tdvmcall_invalid_operand;
    if (module.io_status != 0) return module.io_status;
    const auto port = static_cast<u16>(r.r14);
    const int width = static_cast<int>(size);
    if (r.r13 == 0) {
        // The shift keeps the low bytes: width 1 shifts by 24 and leaves 0xFF, which a port
        // without a hook reads as.
        r.r11 = fake_cpu.port_in ? fake_cpu.port_in(port, width) : 0xFFFF'FFFFu >> (32 - 8 * width);
    } else if (fake_cpu.port_out) {
        fake_cpu.port_out(static_cast<u32>(r.r15 & (0xFFFF'FFFFu >> (32 - 8 * width))), port, width);
    }
    return 0;
}

}  // namespace

bool fake_tdx_module::is_accepted(u64 address) const {
    for (const auto &[start, end] : accepted)
        if (address >= start && address < end) return true;
    return false;
}

u64 fake_tdx_module::module_answer(u64 leaf, tdx_call_record &r) {
    if (leaf == leaf_vp_vmcall) {
        if ((r.rcx & never_exposed) != 0 || (r.rcx & always_exposed) != always_exposed || r.r10 != 0) {
            return tdx_operand_invalid;
        }
        r.r10 = r.r11 == vmcall_instruction_io ? instruction_io(*this, r) : tdvmcall_invalid_operand;
        return tdx_success;
    }
    if (leaf == leaf_mem_page_accept) {
        const u64 level = r.rcx & 7;
        const u64 start = r.rcx & ~u64{0xFFF};
        if (level > 2 || (r.rcx & 0xFF8) != 0) return tdx_operand_invalid;
        // Each level is 512 times the one below: level 1 gives 0x1000 << 9 = 0x200000.
        const u64 size = u64{0x1000} << (9 * level);
        if ((start & (size - 1)) != 0) return tdx_operand_invalid;
        if (level > largest_page_level) return tdx_page_size_mismatch;
        // Half-open ranges that merely touch do not overlap, so neighbouring pages can both be
        // accepted.
        for (const auto &[s, e] : accepted)
            if (start < e && s < start + size) return tdx_page_already_accepted;
        accepted.emplace_back(start, start + size);
        return tdx_success;
    }
    return tdx_operand_invalid;
}

}  // namespace fake

namespace arch::host {

u64 tdcall(u64 leaf, tdx_call_record *registers) {
    if (fake::fake_tdx.log.size() >= fake::fake_tdx.call_budget) throw fake::tdx_budget_exhausted{};
    // Logged before the answer may change the registers.
    fake::fake_tdx.log.push_back({leaf, *registers});
    if (fake::fake_tdx.answer) return fake::fake_tdx.answer(leaf, *registers);
    return fake::fake_tdx.module_answer(leaf, *registers);
}

}  // namespace arch::host
