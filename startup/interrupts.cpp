#include "startup/interrupts.hpp"

#include "arch/cpu.hpp"
#include "coco/sev_boot.hpp"
#include "coco/vc.hpp"
#include "extract/console.hpp"
#include "extract/messages.hpp"
#include "extract/memory.hpp"
#include "image/image_layout.hpp"
#include "startup/ident_map.hpp"

// Both travel with the image's copy and survive the clearing of image_bss.
[[gnu::section(".data.boot_gate_table")]] gate_descriptor boot_gate_table[boot_gate_count];
[[gnu::section(".data.boot_gate_table_descriptor")]] table_descriptor boot_gate_table_descriptor;

u32 early_nmi_count;

namespace {

constexpr u16 code_selector_64 = 0x10;
constexpr u8 trap_gate_present = 0x8F;

u64 handler_address(void (*handler)()) {
    return reinterpret_cast<u64>(handler);
}

void set_gate(u32 vector, u64 handler) {
    gate_descriptor gate{};
    gate.handler_low = static_cast<u16>(handler);
    gate.code_selector = code_selector_64;
    gate.gate_kind = trap_gate_present;
    gate.handler_middle = static_cast<u16>(handler >> 16);
    gate.handler_high = static_cast<u32>(handler >> 32);
    runtime::memcpy(&boot_gate_table[vector], &gate, sizeof gate);
}

void load_boot_gate_table() {
    boot_gate_table_descriptor.limit = sizeof boot_gate_table - 1;
    boot_gate_table_descriptor.base = reinterpret_cast<u64>(&boot_gate_table[0]);
    arch::lidt(&boot_gate_table_descriptor);
}

}  // namespace

void load_first_stage_idt() {
    set_gate(vector_vc, handler_address(vc_entry_stub_first));
    load_boot_gate_table();
}

void load_second_stage_idt() {
    set_gate(vector_page_fault, handler_address(page_fault_entry_stub));
    set_gate(vector_nmi, handler_address(nmi_entry_stub));
    // Without SEV-ES no #VC can arrive; the gate stays present with no
    // handler, as the first stage's would point into the abandoned image.
    const bool es_active = (sev_status_copy & sev_status_es_active) != 0;
    set_gate(vector_vc, es_active ? handler_address(vc_entry_stub_second) : 0);
    load_boot_gate_table();
}

void teardown_boot_exceptions() {
    ghcb_teardown_boot();
    boot_gate_table_descriptor.limit = 0;
    boot_gate_table_descriptor.base = 0;
    arch::lidt(&boot_gate_table_descriptor);
}

extern "C" void count_early_nmi(exception_frame*, u64) {
    early_nmi_count += 1;
}

extern "C" void handle_boot_page_fault(exception_frame* frame, u64 error_code) {
    constexpr u64 region = page_size_2m;
    constexpr u64 present_user_or_reserved = 0x0D;
    const u64 address = arch::read_cr2();
    const u64 start = address & ~(region - 1);

    if (error_code & present_user_or_reserved) {
        report_boot_page_fault("Unexpected page-fault:", error_code, address, frame->rip);
    }
    if (addr_in_ghcb_page(address)) {
        report_boot_page_fault("Page-fault on GHCB page:", error_code, address, frame->rip);
    }
    // Before the boot map is loaded, mapping into it would change nothing
    // the processor sees: the same access would fault again, forever.
    if (!boot_map_is_live()) {
        report_boot_page_fault("Unexpected page-fault:", error_code, address, frame->rip);
    }
    // In the topmost 2 MiB the end wraps to 0: nothing could be mapped, and
    // returning would only fault on the same access again, forever.
    const u64 end = ((start + region - 1) | (region - 1)) + 1;
    if (start >= end) {
        report_boot_page_fault("Unexpected page-fault:", error_code, address, frame->rip);
    }
    if (kernel_ident_mapping_init(&boot_map_params, top_level_table, start, end) != 0) {
        fatal_error(ident_map_failure_text);
    }
}

void report_boot_page_fault(const char* text, u64 error_code, u64 fault_address, u64 rip) {
    console_put_string(text);
    console_put_string("\nError Code: ");
    console_put_hex(error_code);
    console_put_string("\nCR2: 0x");
    console_put_hex(fault_address);
    console_put_string("\nRIP relative to _head: 0x");
    console_put_hex(rip - reinterpret_cast<u64>(&boot_entry_32[0]));
    console_put_string("\n");
    fatal_error("Stopping.\n");
}
