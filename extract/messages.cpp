#include "extract/messages.hpp"

#include "arch/cpu.hpp"
#include "extract/console.hpp"

void report_warning(const char* message) {
    console_put_string("\n\n");
    console_put_string(message);
    console_put_string("\n\n");
}

// Interrupts stay as they are: the decompressor already runs with them off.
void fatal_error(const char* message) {
    report_warning(message);
    console_put_string(" -- System halted");
    arch::halt_forever();
}
