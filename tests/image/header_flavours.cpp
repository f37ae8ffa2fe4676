// Compiled with the image's and with the 16-bit setup's flags; nothing links
// it. It instantiates the templates as the image does.
#include "image/boot_block.hpp"
#include "image/boot_protocol_header.hpp"
#include "image/display_info.hpp"
#include "image/e820.hpp"
#include "image/extension_chain.hpp"

u64 header_flavours_probe(boot_parameter_block& block) {
    set_command_line_address(block, 0x9'0000);
    u64 total = e820_valid_count(block) + command_line_address(block);
    const identity_physical_memory memory;
    for_each_extension_range(extension_chain_head(block), memory, [&](u64 begin, u64 end) { total += end - begin; });
    extension_visit found{};
    if (find_extension_record(extension_chain_head(block), memory, extension_kind::ext_cc_blob, found)) {
        total += found.payload_bytes;
    }
    return total + static_cast<u64>(append_extension_record(block, memory, 0x1000));
}
