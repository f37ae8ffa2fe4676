/*
 * Describes the boot interrupt table and the calls that manage it in order. The first load
 * installs only the #VC gate, the second adds the page-fault and NMI gates and rewrites the #VC
 * gate, and teardown loads a table with limit 0. The handlers take the saved frame and the error
 * code.
 */
#pragma once
// The decompressor's one 64-bit interrupt table and its handlers.
#include "image/record_layout.hpp"
#include "image/types.hpp"
#include "startup/exception_frame.hpp"

struct [[gnu::packed]] gate_descriptor {
    u16 handler_low;
    u16 code_selector;
    u8 interrupt_stack;
    u8 gate_kind;
    u16 handler_middle;
    u32 handler_high;
    u32 reserved;
};
ORVAN_RECORD_FIELD(gate_descriptor, code_selector, 0x2, 2);
ORVAN_RECORD_FIELD(gate_descriptor, gate_kind, 0x5, 1);
ORVAN_RECORD_FIELD(gate_descriptor, handler_middle, 0x6, 2);
ORVAN_RECORD_FIELD(gate_descriptor, handler_high, 0x8, 4);
static_assert(sizeof(gate_descriptor) == 16);

// lidt reads a 2-byte limit followed directly by an 8-byte base. Without packing, the base would
// move to offset 8 and the processor would load a wrong address.
struct [[gnu::packed]] table_descriptor {
    u16 limit;
    u64 base;
};
static_assert(sizeof(table_descriptor) == 10);

constexpr u32 boot_gate_count = 32;
constexpr u32 vector_nmi = 2;
constexpr u32 vector_page_fault = 14;
constexpr u32 vector_vc = 29;

extern gate_descriptor boot_gate_table[boot_gate_count];
extern table_descriptor boot_gate_table_descriptor;
extern u32 early_nmi_count;

void load_first_stage_idt();
void load_second_stage_idt();
void teardown_boot_exceptions();

extern "C" {
// The trap entry stubs (startup/trap_stubs.S).
void page_fault_entry_stub();
void nmi_entry_stub();
void vc_entry_stub_first();
void vc_entry_stub_second();

void count_early_nmi(exception_frame* frame, u64 error_code);
void handle_boot_page_fault(exception_frame* frame, u64 error_code);
}

[[noreturn]] void report_boot_page_fault(const char* text, u64 error_code, u64 fault_address, u64 rip);

// Image offset 0 of the running image, as the page-fault report names it.
extern "C" char boot_entry_32[];
