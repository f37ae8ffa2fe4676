// The stub's globals live beside its main routine, which these tests never
// run; its two ways out of the stub only need to exist.
#include <cstdlib>

#include "extract/unpack.hpp"
#include "image/boot_block.hpp"

extern "C" void efi_enter_kernel(u64, boot_parameter_block *) { std::abort(); }

u64 unpack_kernel_image(u8 *, u64, error_reporter) { std::abort(); }
