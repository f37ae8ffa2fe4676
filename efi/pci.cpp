#include "efi/stub_steps.hpp"

void efi_collect_pci_option_roms(boot_parameter_block *) {}
void efi_pci_stop_bus_masters() {}
