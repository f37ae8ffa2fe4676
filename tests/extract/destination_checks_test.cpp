// The driver's own checks of the destination the load-address choice hands
// back, before anything is unpacked there.
#include <gtest/gtest.h>

#include <string>

#include "tests/extract/extraction_machine.hpp"

namespace {
u64 chosen_output = 0;
u64 chosen_virtual = 0;
}  // namespace

// The real choice only hands back 2 MiB-aligned bases that keep the kernel
// proper inside the mapping area; the driver's guard against a choice that
// does not can only be shown with one. The link sends the driver's call
// here (--wrap), and this choice answers what each case sets.
extern "C" void __wrap__Z25kaslr_pick_load_addressesmmPmmS_(u64, u64, u64 *output, u64, u64 *virtual_base) {
    *output = chosen_output;
    *virtual_base = chosen_virtual;
}

namespace {

using namespace extraction_machine;

class destination : public bios_machine {};

TEST_F(destination, Checks) {
    struct Case {
        u64 output;
        u64 virtual_base;
        const char *message;  // null: passes
    };
    const u64 last_virtual = kernel_mapping_limit - needed;
    const Case cases[] = {
        {slot + 0x10'0000, 0x100'0000, "Destination physical address inappropriately aligned"},
        {slot + 0x1000, 0x100'0000, "Destination physical address inappropriately aligned"},
        {slot, 0x110'0000, "Destination virtual address inappropriately aligned"},
        {slot + 0x10'0000, 0x110'0000, "Destination physical address inappropriately aligned"},
        {slot, last_virtual, nullptr},
        {slot, last_virtual + 0x20'0000, "Destination virtual address is beyond the kernel mapping area"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message ? c.message : "passes");
        SetUp();
        chosen_output = c.output;
        chosen_virtual = c.virtual_base;
        if (c.message == nullptr) {
            EXPECT_EQ(run_extraction(&block, A), c.output + kernel::entry_offset);
            EXPECT_EQ(kernel::relocated_for(slot), last_virtual);
            continue;
        }
        EXPECT_THROW((void)run_extraction(&block, A), fake::cpu_halted);
        EXPECT_EQ(out(), std::string("\r\n\r\n") + c.message + "\r\n\r\n -- System halted");
        EXPECT_TRUE(slot_untouched()) << "nothing is unpacked";
    }
}

}  // namespace
