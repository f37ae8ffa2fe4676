#include "tests/fakes/fake_tdx.hpp"

namespace fake {
fake_tdx_module fake_tdx;
}  // namespace fake

namespace arch::host {

u64 tdcall(u64 leaf, tdx_call_record *registers) {
    if (fake::fake_tdx.log.size() >= fake::fake_tdx.call_budget) throw fake::tdx_budget_exhausted{};
    fake::fake_tdx.log.push_back({leaf, *registers});
    if (!fake::fake_tdx.answer) return 0;
    return fake::fake_tdx.answer(leaf, *registers);
}

}  // namespace arch::host
