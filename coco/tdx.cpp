#include "coco/tdx.hpp"

#include "extract/cpu_flags.hpp"
#include "extract/messages.hpp"
#include "extract/port_io.hpp"
#include "extract/string.hpp"

namespace {

constexpr u64 tdg_vp_vmcall = 0;
// RDX, RBX, RSI, RDI and R8 to R15 are visible to the host.
constexpr u64 vmcall_exposed_registers = 0xFFCC;
constexpr u64 vmcall_instruction_io = 30;
constexpr u64 io_read = 0;
constexpr u64 io_write = 1;

u64 port_io_call(u64 size, u64 direction, u16 port, u64 value, tdx_call_record *record) {
    record->r11 = vmcall_instruction_io;
    record->r12 = size;
    record->r13 = direction;
    record->r14 = port;
    record->r15 = value;
    return tdvmcall_checked(record);
}

}  // namespace

bool tdx_guest_signature() {
    u32 eax = 0;
    u32 signature[3] = {};
    cpuid_query(0x21, 0, &eax, &signature[0], &signature[2], &signature[1]);
    return bytes_differ(signature, "IntelTDX    ", sizeof(signature)) == 0;
}

u64 tdvmcall_checked(tdx_call_record *record) {
    record->rcx = vmcall_exposed_registers;
    if (arch::tdcall_full(tdg_vp_vmcall, record) != 0) {
        tdvmcall_fail();
    }
    return record->r10;
}

// Once the module has refused a call, ports read like a floating bus and
// writes go nowhere.
namespace {
u8 port_read_nothing(u16) { return 0xFF; }
void port_write_byte_nothing(u8, u16) {}
void port_write_word_nothing(u16, u16) {}
}  // namespace

void tdvmcall_fail() {
    // The message goes out through the port routines, which would call the
    // refusing module again and fail again, without end. The screen, which
    // is memory, still shows it.
    port_io_table = {port_read_nothing, port_write_byte_nothing, port_write_word_nothing};
    fatal_error("TDVMCALL failed. TDX module bug?");
}

u8 tdvmcall_port_inb(u16 port) {
    tdx_call_record record{};
    if (port_io_call(1, io_read, port, 0, &record) != 0) {
        return 0xFF;
    }
    return static_cast<u8>(record.r11);
}

// A write the host refuses is lost: there is nobody to tell.
void tdvmcall_port_outb(u8 value, u16 port) {
    tdx_call_record record{};
    (void)port_io_call(1, io_write, port, value, &record);
}

void tdvmcall_port_outw(u16 value, u16 port) {
    tdx_call_record record{};
    (void)port_io_call(2, io_write, port, value, &record);
}

void tdx_probe_boot() {
    if (!tdx_guest_signature()) {
        return;
    }
    port_io_table.read_byte = tdvmcall_port_inb;
    port_io_table.write_byte = tdvmcall_port_outb;
    port_io_table.write_word = tdvmcall_port_outw;
}
