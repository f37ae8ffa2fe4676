// Until the disk and video steps land, the setup leaves the disk records
// empty and the screen as the BIOS set it up.
#include "realmode/steps.hpp"

void edd_probe() {}
void video_setup() {}
