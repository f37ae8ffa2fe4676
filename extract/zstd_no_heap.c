/* The image hands zstd a static decompression context in the boot heap, so
 * the library never allocates; its generic free paths still name the C
 * allocator, which the image does not have. These stand in for it. */
#include <stddef.h>

void *zstd_image_malloc(size_t size) { (void)size; return NULL; }
void *zstd_image_calloc(size_t count, size_t size) { (void)count; (void)size; return NULL; }
void zstd_image_free(void *p) { (void)p; }
