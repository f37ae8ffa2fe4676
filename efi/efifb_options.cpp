#include "efi/efifb_options.hpp"

// Until mode selection is built the current graphics mode always stays, so
// there is nothing to record.
void efi_parse_efifb_options(const char *) {}
