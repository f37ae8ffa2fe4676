#include "efi/stub_steps.hpp"

// The screen record stays zero: the kernel proper finds no framebuffer.
EFI_STATUS efi_setup_graphics(display_info *) { return EFI_UNSUPPORTED; }
