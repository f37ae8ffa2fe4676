#include "efi/stub_steps.hpp"

// Not an SEV guest as far as the stub knows: nothing refused, nothing to hand off.
u64 sev_status_read() { return 0; }
u64 snp_refused_feature_bits(u64) { return 0; }
void sev_snp_init_boot(boot_parameter_block *) {}
