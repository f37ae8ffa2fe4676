// Compiled with the 16-bit setup's flags only; nothing links it.
#include "image/boot_block.hpp"
#include "image/boot_protocol_header.hpp"
#include "image/display_info.hpp"
#include "image/e820.hpp"

u32 realmode_headers_probe(boot_parameter_block& block) {
    set_command_line_address(block, 0x9'0000);
    return e820_valid_count(block) + static_cast<u32>(command_line_address(block));
}
