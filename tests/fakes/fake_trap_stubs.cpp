// The start-up's assembly routines as the host has them. The image's trap
// entry stubs save the registers into an exception_frame and call their
// handler with it; on the host the fake processor builds the frame when it
// raises the exception, and each stub here only names the handler it calls.
// Only the interrupt tables take these in, and with them the handlers.
#include "coco/vc.hpp"
#include "startup/interrupts.hpp"
#include "tests/fakes/fake_cpu.hpp"

extern "C" {
// Only their addresses reach the gates; the bodies never run.
void page_fault_entry_stub() {}
void nmi_entry_stub() {}
void vc_entry_stub_first() {}
void vc_entry_stub_second() {}

// The image's first byte, which the page-fault report counts from.
alignas(4096) char boot_entry_32[4096];
}

namespace {

fake::trap_handler handler_of_stub(u64 address) {
    if (address == reinterpret_cast<uptr>(&page_fault_entry_stub)) return handle_boot_page_fault;
    if (address == reinterpret_cast<uptr>(&nmi_entry_stub)) return count_early_nmi;
    if (address == reinterpret_cast<uptr>(&vc_entry_stub_first)) return vc_handle_cpuid_early;
    if (address == reinterpret_cast<uptr>(&vc_entry_stub_second)) return vc_handle_boot;
    return nullptr;
}

[[maybe_unused]] const bool stubs_installed = (fake::trap_stub_handler = handler_of_stub, true);

}  // namespace
