#include "coco/accept_memory.hpp"

// Until the SEV-SNP guest support brings page validation: no SEV-SNP guest
// is recognised, so acceptance off TDX stops the boot.
bool snp_active_for_accept() { return false; }
void snp_range_make_private(u64, u64) {}
