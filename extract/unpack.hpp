#pragma once
// Turns the carried payload into a placed, relocated kernel proper.
#include "image/types.hpp"

// How a boot path hears of a failed decompression. The unpacker assumes
// neither that it returns nor that it does not.
using error_reporter = void (*)(const char *message);

// Decompresses the payload into output, places its loadable segments there
// and relocates it for virtual_base. Returns the entry offset from output, or
// all bits set after report(message) when the decompression failed. Every
// later failure halts through fatal_error.
[[nodiscard]] u64 unpack_kernel_image(u8 *output, u64 virtual_base, error_reporter report);

// Reports the message for a zstd error result; always -1.
int report_zstd_error(usize result, error_reporter report);

#if ORVAN_HOST
// The host carries no payload of its own: a host program points this at a
// payload, with the constants its build would have fixed, before unpacking.
struct host_kernel_payload {
    const u8 *compressed_payload;
    u32 compressed_payload_bytes;
    u32 unpacked_image_length;
    u64 relocatable_span;
};
extern host_kernel_payload host_payload;
#endif
