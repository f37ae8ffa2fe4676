// The last step of the setup: quiet the machine, open A20 and hand the block
// to the 32-bit entry in flat protected mode.
#include "realmode/bios.hpp"
#include "realmode/console.hpp"
#include "realmode/machine.hpp"
#include "realmode/steps.hpp"

// Null, an unused null, flat code 0x10, flat data 0x18, and a task segment
// 0x20 so that the task register holds a valid selector from the start.
alignas(8) const u64 switch_gdt[5] = {
    0, 0, 0x00CF'9B00'0000'FFFF, 0x00CF'9300'0000'FFFF, 0x0000'8900'1000'0067,
};

struct [[gnu::packed]] descriptor_table_pointer {
    u16 limit;
    u32 base;
};
static_assert(sizeof(descriptor_table_pointer) == 6);

descriptor_table_pointer switch_gdt_pointer;

namespace {

void interrupts_and_nmi_off() {
    interrupts_disable();
    port_io_table.write_byte(0x80, 0x70);
    port_delay();
}

void coprocessor_reset() {
    port_io_table.write_byte(0, 0xF0);
    port_delay();
    port_io_table.write_byte(0, 0xF1);
    port_delay();
}

void interrupt_controllers_mask() {
    port_io_table.write_byte(0xFF, 0xA1);
    port_delay();
    // Line 2 stays open: the secondary controller cascades through it.
    port_io_table.write_byte(0xFB, 0x21);
    port_delay();
}

}  // namespace

void protected_mode_enter() {
    const boot_protocol_header& h = setup_block.boot_protocol_header;
    // A loader's hook takes over disabling interrupts and NMI.
    if (h.real_mode_hook != 0)
        real_mode_hook_call(h.real_mode_hook);
    else
        interrupts_and_nmi_off();
    if (a20_gate_open() != 0) {
        console_put_string("A20 gate not responding, unable to boot...\n");
        halt_forever();
    }
    coprocessor_reset();
    interrupt_controllers_mask();
    idt_load_empty();
    switch_gdt_pointer.limit = sizeof switch_gdt - 1;
    switch_gdt_pointer.base = setup_linear(switch_gdt);
    gdt_load(&switch_gdt_pointer);
    protected_mode_far_jump(h.protected_mode_entry, setup_linear(&setup_block));
}
