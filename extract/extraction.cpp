#include "extract/extraction.hpp"

#include "coco/accept_memory.hpp"
#include "coco/sev_status.hpp"
#include "coco/tdx.hpp"
#include "efi/unaccepted_table.hpp"
#include "extract/cmdline.hpp"
#include "extract/console.hpp"
#include "extract/heap.hpp"
#include "extract/messages.hpp"
#include "extract/port_io.hpp"
#include "extract/serial.hpp"
#include "extract/unpack.hpp"
#include "image/payload.hpp"
#include "payload_constants.hpp"
#include "startup/acpi.hpp"
#include "startup/interrupts.hpp"
#include "startup/kaslr.hpp"

boot_parameter_block boot_block_scratch;

namespace {

constexpr u64 destination_alignment_mask = segment_alignment_mask;
// The most physical memory that 4-level paging lets the kernel proper map.
constexpr u64 destination_address_limit = u64{1} << 46;

constexpr u64 mda_text_memory = 0xB0000;
constexpr u32 mda_crtc_index_port = 0x3B4;
constexpr u64 vga_text_memory = 0xB8000;
constexpr u32 vga_crtc_index_port = 0x3D4;

#if ORVAN_HOST
u64 carried_payload_address() { return reinterpret_cast<uptr>(host_payload.compressed_payload); }
u32 carried_payload_bytes() { return host_payload.compressed_payload_bytes; }
#else
// Placed by the image layout right behind the boot entries.
extern "C" const u8 compressed_payload[];
u64 carried_payload_address() { return reinterpret_cast<uptr>(compressed_payload); }
constexpr u32 carried_payload_bytes() { return compressed_payload_bytes; }
#endif

// Both lookups answer -1 without a command line and 0 for an absent word,
// so "on" wins only when it comes first or "off" is not there at all.
void note_memory_encryption_request(boot_parameter_block &block) {
    const int on = boot_cmdline_has_flag("mem_encrypt=on");
    const int off = boot_cmdline_has_flag("mem_encrypt=off");
    if (on > off) {
        block.boot_protocol_header.capability_flags |= memory_encryption_requested;
    }
}

void set_text_console_geometry(const display_info &screen) {
    if (screen.video_mode == video_mode_monochrome) {
        text_memory = mda_text_memory;
        crtc_index_port = mda_crtc_index_port;
    } else {
        text_memory = vga_text_memory;
        crtc_index_port = vga_crtc_index_port;
    }
    text_rows = screen.screen_rows;
    text_columns = screen.screen_columns;
}

void check_destination(u64 output, u64 virtual_base, u64 needed_size) {
    if (output & destination_alignment_mask) {
        fatal_error("Destination physical address inappropriately aligned");
    }
    if (virtual_base & destination_alignment_mask) {
        fatal_error("Destination virtual address inappropriately aligned");
    }
    // The heap lies near the end of the buffer the output starts, so it
    // stands for the whole buffer.
    if (reinterpret_cast<uptr>(decompressor_heap) >= destination_address_limit) {
        fatal_error("Destination address too large");
    }
    if (virtual_base + needed_size > kernel_mapping_limit) {
        fatal_error("Destination virtual address is beyond the kernel mapping area");
    }
}

}  // namespace

extern "C" u64 run_extraction(boot_parameter_block *block, u64 output) {
    block->boot_protocol_header.load_control_flags &= static_cast<u8>(~randomised_placement);
    active_boot_block = reinterpret_cast<uptr>(block);
    u64 virtual_base = link_physical_base;

    note_memory_encryption_request(*block);
    if (block->stale_fields_marker != 0) {
        sanitize_boot_block(*block, boot_block_scratch);
    }

    set_text_console_geometry(block->display_info);
    // The defaults go in first: a TDX guest replaces all three.
    port_io_table = {port_read_byte, port_write_byte, port_write_word};
    tdx_probe_boot();
    // An SEV-ES guest's VGA accesses would all trap to the hypervisor; only
    // the serial console prints there.
    if (sev_status_copy & sev_status_es_active) {
        text_columns = 0;
        text_rows = 0;
    }
    serial_console_from_cmdline();

    block->rsdp_physical_address = find_acpi_rsdp();

    heap_limit = reinterpret_cast<uptr>(decompressor_heap) + decompressor_heap_bytes;
    heap_start = reinterpret_cast<uptr>(decompressor_heap);

    const u64 needed_size = kernel_output_buffer_size;
    kaslr_pick_load_addresses(carried_payload_address(), carried_payload_bytes(), &output, needed_size,
                              &virtual_base);
    check_destination(output, virtual_base, needed_size);

    if (unaccepted_table_find()) {
        unaccepted_accept_range(output, needed_size);
    }
    const u64 entry_offset =
        unpack_kernel_image(reinterpret_cast<u8 *>(static_cast<uptr>(output)), virtual_base, fatal_error);

    // Printed while the #VC handler still stands: on an SEV-ES guest every
    // port access after the teardown would be an exception nothing serves.
    if (early_nmi_count != 0) {
        console_put_string("Spurious early NMIs ignored: ");
        console_put_number(early_nmi_count, 10, 1);
        console_put_string("\n");
    }
    teardown_boot_exceptions();
    return output + entry_offset;
}
