// The image-information block, kept in the read-only data for loaders; no
// code of the image reads it, so the linker is told to keep it.
#include "image/image_info_block.hpp"

extern "C" [[gnu::used, gnu::section(".rodata.image_info"), gnu::aligned(16)]]
constinit const image_info_block image_info = image_info_contents;
