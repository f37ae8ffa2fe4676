// What the stub learns of SEV before it leaves the firmware, while it can
// still report a refusal; the start-up proper runs after the exit.
#include "coco/sev_probe.hpp"
#include "efi/stub_steps.hpp"

u64 sev_status_read() { return sev_status_from_cpu(); }
