#include "efi/options.hpp"
#include "image/types.hpp"

// What the image assembler writes into a built image: 64 MiB here.
extern "C" const u32 built_required_buffer_size = 0x400'0000;

// What the stub's option parser answers on the decompressor path, where it
// never ran; the parser itself brings the whole firmware-call layer along.
bool efi_soft_reserve_active() { return true; }
