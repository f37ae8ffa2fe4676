#include "coco/tdx.hpp"

// TDX guests are not recognised yet: the plain IN/OUT routines stay.
void tdx_probe_boot() {}
