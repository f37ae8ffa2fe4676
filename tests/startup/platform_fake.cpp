/*
 * Lets tests run the start-up code without the real confidential-computing hooks: some append to
 * one shared log in call order, while the others count calls, answer from a flag or do nothing.
 */
#include "tests/startup/platform_fake.hpp"

#include "coco/sev_boot.hpp"
#include "coco/vc.hpp"
#include "startup/ident_map.hpp"
#include "startup/interrupts.hpp"
#include "tests/fakes/fake_cpu.hpp"

namespace fake {
startup_platform platform;

void startup_platform::reset() {
    *this = startup_platform{};
}

namespace {
void record(const char* what, u64 page) {
    // The entry is read during the call, which shows whether it was rewritten before or after the
    // hook; with none watched, 0 is logged.
    platform.calls.push_back({what, page, platform.watched_entry ? *platform.watched_entry : 0,
                              fake_cpu.count(cpu_op::flush_page)});
}
}  // namespace
}  // namespace fake

u64 sev_status_copy = 0;
u64 encryption_mask = 0;
u64 physical_address_mask = 0x000F'FFFF'FFFF'FFFF;

extern "C" {
void snp_map_cc_pages(u64 top) { fake::record("snp_map_cc_pages", top); }
void snp_features_enforce() { fake::record("snp_features_enforce", 0); }
void snp_page_make_shared(u64 page) { fake::record("shared", page); }
void snp_page_make_private(u64 page) { fake::record("private", page); }
bool addr_in_ghcb_page(u64) { return fake::platform.ghcb_hit; }
void ghcb_teardown_boot() { ++fake::platform.ghcb_teardowns; }
void vc_handle_cpuid_early(exception_frame*, u64) {}
void vc_handle_boot(exception_frame*, u64) {}
}
