#pragma once
// Options the EFI stub reads from the kernel command line itself. They are
// written once by efi_parse_cmdline_options, before the kernel is placed, and
// only read afterwards.
#include "efi/efi_types.hpp"
#include "image/types.hpp"

extern u8 efi_opt_nokaslr;
// Messages whose level digit is below this print; it lives in initialised
// data so that the handover entries' clearing of zero-initialised data keeps it.
extern i32 efi_log_level;
extern u8 efi_opt_noinitrd;
extern u8 efi_opt_no5lvl;
// 1 "on", -1 "off", 0 not given.
extern i32 efi_opt_mem_encrypt;
extern u8 efi_opt_nochunk;
extern u8 efi_opt_nosoftreserve;
extern u8 efi_opt_disable_pci_dma;

// The command line may be NULL. Fails only with the pool allocation's status.
[[nodiscard]] EFI_STATUS efi_parse_cmdline_options(const char *command_line);

// Whether soft-reserved memory must stay out of ordinary use. Also asked on
// the decompressor path, where the stub never ran and the answer is true.
bool efi_soft_reserve_active();
