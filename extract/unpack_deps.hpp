/*
 * Lets the unpacker read the payload's address and sizes through one set of carried_ functions in
 * both builds: on the host from host_payload, at each call, otherwise from symbols linked into the
 * image.
 */
#pragma once
// What the unpacker takes from the runtime and from the payload's build.
#include "image/types.hpp"
#include "extract/unpack.hpp"

// Boot heap, messages and memory routines of the runtime.
extern u8 decompressor_heap[0x30000];
extern u64 heap_start;
extern u64 heap_limit;
extern u64 heap_cursor;
extern u32 heap_live_count;
void *heap_alloc(i32 size);
// Nothing placed after a call to this runs; an implementation that returned would be undefined
// behaviour.
[[noreturn]] void fatal_error(const char *message);
extern "C" void *memmove(void *dst, const void *src, usize n);
extern "C" void *memcpy(void *dst, const void *src, usize n);

#if ORVAN_HOST
inline const u8 *carried_payload_address() { return host_payload.compressed_payload; }
inline u32 carried_compressed_payload_bytes() { return host_payload.compressed_payload_bytes; }
inline u32 carried_unpacked_image_length() { return host_payload.unpacked_image_length; }
inline u64 carried_relocatable_span() { return host_payload.relocatable_span; }
#else
// Declared as an array because the symbol is the data itself; a pointer would take its first bytes
// for an address.
extern "C" const u8 compressed_payload[];
extern "C" const u32 compressed_payload_bytes;
extern "C" const u32 unpacked_image_length;
extern "C" const u64 relocatable_span;
inline const u8 *carried_payload_address() { return compressed_payload; }
inline u32 carried_compressed_payload_bytes() { return compressed_payload_bytes; }
inline u32 carried_unpacked_image_length() { return unpacked_image_length; }
inline u64 carried_relocatable_span() { return relocatable_span; }
#endif
