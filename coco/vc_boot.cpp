#include "coco/vc.hpp"

// Without SEV-ES no #VC arrives; the gates exist so that the tables are
// complete, and a stray one stops the machine rather than returning into the
// faulting instruction forever.
extern "C" void vc_handle_cpuid_early(exception_frame*, u64) { arch::halt_forever(); }
extern "C" void vc_handle_boot(exception_frame*, u64) { arch::halt_forever(); }
