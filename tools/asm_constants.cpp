// Writes the header that the assembly sources include for the record
// offsets and values they share with the C++ code, so that each is defined
// once, in the C++ records: `orvan_asm_constants OUT.h`.
#include <cstddef>
#include <cstdio>

#include "coco/ghcb_msr.hpp"
#include "coco/ghcb_page.hpp"
#include "efi/efi_types.hpp"
#include "image/boot_block.hpp"
#include "image/boot_protocol_header.hpp"
#include "image/image_layout.hpp"
#include "image/payload.hpp"
#include "realmode/bios.hpp"
#include "startup/exception_frame.hpp"
#include "startup/interrupts.hpp"

namespace {

// A header field's offset in the block, which is also its offset in the
// setup segment.
constexpr u64 header_field(usize offset_in_header) { return boot_protocol_header_offset + offset_in_header; }

// The 32-bit firmware's form of a status: the error bit moves to bit 31.
constexpr u32 status_32(EFI_STATUS status) {
    return static_cast<u32>(status & 0x7FFF'FFFF) | static_cast<u32>(status >> 63) << 31;
}

struct constant {
    const char* name;
    u64 value;
};

constexpr constant constants[] = {
    // The boot-parameter block, as the entries read it.
    {"block_load_alignment", header_field(offsetof(boot_protocol_header, load_alignment))},
    {"block_required_buffer", header_field(offsetof(boot_protocol_header, required_buffer_size))},
    {"block_stack_slot_end",
     offsetof(boot_parameter_block, entry_stack_slot) + sizeof(boot_parameter_block::entry_stack_slot)},
    {"header_load_control_flags", header_field(offsetof(boot_protocol_header, load_control_flags))},
    {"header_heap_boundary_offset", header_field(offsetof(boot_protocol_header, heap_boundary_offset))},
    {"heap_offset_valid", heap_offset_valid},
    // The image's layout.
    {"minimum_output", link_physical_base},
    {"minimum_alignment", header_load_alignment},
    {"entry_stack_bytes", entry_stack_size},
    {"efi_handover_64_distance", efi_handover_64_distance},
    {"image_end_signature_value", image_end_signature_value},
    {"efi_unsupported_32", status_32(EFI_UNSUPPORTED)},
    // The real-mode setup's segment.
    {"setup_end", setup_end},
    {"setup_stack_reserve", setup_stack_reserve},
    // The trap stubs' frame and the SEV start-up's exception and protocol.
    {"frame_error_code", offsetof(exception_frame, error_code)},
    {"vector_vc", vector_vc},
    {"ghcb_msr", ghcb_msr_number},
    {"sev_status_msr", sev_status_msr_number},
    {"exit_cpuid", svm_exit_cpuid},
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: orvan_asm_constants OUT.h\n");
        return 2;
    }
    FILE* out = std::fopen(argv[1], "w");
    if (out == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    std::fprintf(out, "/* Written by orvan_asm_constants from the C++ records. */\n#pragma once\n");
    for (const constant& c : constants) std::fprintf(out, "#define %s 0x%llx\n", c.name, static_cast<unsigned long long>(c.value));
    return std::fclose(out) == 0 ? 0 : 1;
}
