#pragma once
// The stub's globals as a fresh image has them: the handover entries clear
// the zero-initialised data and the PE loader loads it zeroed, so every run
// of the main routine on the host starts from this.
#include "efi/efifb_options.hpp"
#include "efi/exit_boot.hpp"
#include "efi/initrd.hpp"
#include "efi/load_options_cmdline.hpp"
#include "efi/options.hpp"
#include "efi/paging_switch.hpp"
#include "efi/stub_entry.hpp"
#include "efi/unaccepted_table.hpp"
#include "extract/cpu_flags.hpp"
#include "extract/port_io.hpp"

// The options as they stand before any command line is read.
inline void reset_stub_options()
{
    efi_opt_nokaslr = 0;
    efi_log_level = 5;
    efi_opt_noinitrd = 0;
    efi_opt_no5lvl = 0;
    efi_opt_mem_encrypt = 0;
    efi_opt_nochunk = 0;
    efi_opt_nosoftreserve = 0;
    efi_opt_disable_pci_dma = 0;
}

inline void reset_stub_globals()
{
    reset_stub_options();
    efifb_request = {};
    efi_exit_boot_services_called = false;
    efi_devpath_from_text_proto = 0;
    load_option_warned = 0;
    optional_data_warned = 0;
    efi_paging_trampoline = 0;
    efi_loaded_image = 0;
    efi_dxe_services = 0;
    efi_memory_attribute_proto = 0;
    efi_kaslr_blocker = 0;
    active_unaccepted_table = 0;
    active_boot_block = 0;
    cpu_feature_state = {};
    port_io_table = {};
}
