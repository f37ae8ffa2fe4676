#pragma once
// The graphics request of the option "video=efifb:...".

// Parses the comma list that follows "efifb:".
void efi_parse_efifb_options(const char *list);
