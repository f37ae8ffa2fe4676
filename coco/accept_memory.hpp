#pragma once
// Memory that firmware left unaccepted must be accepted before first use.
#include "image/types.hpp"

// Platform latch of accept_memory_range: probed on its first call.
extern u8 cc_platform_probed;
extern u8 tdx_guest_detected;

// True when the boot block's EFI information leads to an unaccepted-memory
// table; it then becomes active_unaccepted_table.
[[nodiscard]] bool unaccepted_table_find();
// Accepts [start, end) on the platform the guest runs on, or stops the boot.
void accept_memory_range(u64 start, u64 end);
// Accepts [start, end) page by page, the largest page first; false when the
// TDX module refuses a 4 KiB page or the range does not end on a page.
[[nodiscard]] bool tdx_page_accept_range(u64 start, u64 end);
[[noreturn]] void fatal_formatted(const char *format, ...);

// SEV-SNP page validation, provided with the SEV-SNP guest support.
[[nodiscard]] bool snp_active_for_accept();
void snp_range_make_private(u64 start, u64 end);
