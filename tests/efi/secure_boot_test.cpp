// The secure-boot state from the firmware's variables, and the request to
// clear memory on the next reset.
#include "efi/guids.hpp"
#include "efi/secure_boot.hpp"

#include "efi/stub_steps.hpp"
#include "tests/efi/firmware_fixture.hpp"

namespace {

// Checks two small exchanges with the firmware's variables: efi_query_secure_boot turns up to
// three of them into one state byte, and efi_request_memory_overwrite writes one if a probe allows
// it. Each case gets its own fake firmware, so variables and recorded calls do not carry over. The
// variables and failures go in first, then the stub is called once, then its result is compared
// with the console and with the fake's record of reads or writes.
constexpr EFI_STATUS ok = EFI_SUCCESS;
constexpr u32 volatile_runtime = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
// Non-volatile (1), boot-service access (2) and runtime access (4) together; volatile_runtime is
// the same without the 1.
constexpr u32 non_volatile = 7;
const std::string enabled = "EFI stub: UEFI Secure Boot is enabled.\r\n";
const std::string unknown = "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\r\n";

// The reads stop as soon as the answer is settled, so the recorded names show which variable
// decided. State 1 means undetermined, 2 disabled and 3 enabled.
TEST(SecureBoot, StateFromTheVariables)
{
    struct Case {
        const char *name;
        std::vector<u8> secure_boot;  // empty: absent
        EFI_STATUS secure_boot_failure;
        std::vector<u8> setup_mode;
        EFI_STATUS setup_mode_failure;
        std::vector<u8> moksb;
        u32 moksb_attributes;
        u8 state;
        std::string console;
        std::vector<std::u16string> read;
    };
    // The shim variable counts only without the non-volatile attribute: the same byte 1 gives
    // state 2 with attributes 6 and state 3 with 7. An unreadable SetupMode does not disable
    // anything: its stored 1 is never seen, and the state is 3.
    const Case cases[] = {
        {"no SecureBoot variable", {}, ok, {}, ok, {}, 0, 2, "", {u"SecureBoot"}},
        {"SecureBoot unreadable", {1}, EFI_DEVICE_ERROR, {}, ok, {}, 0, 1, unknown, {u"SecureBoot"}},
        {"SecureBoot larger than a byte", {1, 0}, ok, {0}, ok, {}, 0, 1, unknown, {u"SecureBoot"}},
        {"SecureBoot off", {0}, ok, {0}, ok, {}, 0, 2, "", {u"SecureBoot", u"SetupMode"}},
        {"setup mode", {1}, ok, {1}, ok, {}, 0, 2, "", {u"SecureBoot", u"SetupMode"}},
        {"shim turned it off", {1}, ok, {0}, ok, {1}, volatile_runtime, 2, "",
         {u"SecureBoot", u"SetupMode", u"MokSBStateRT"}},
        {"shim state in a non-volatile variable", {1}, ok, {0}, ok, {1}, non_volatile, 3, enabled,
         {u"SecureBoot", u"SetupMode", u"MokSBStateRT"}},
        {"SetupMode unreadable, no shim state", {1}, ok, {1}, EFI_DEVICE_ERROR, {}, 0, 3, enabled,
         {u"SecureBoot", u"SetupMode", u"MokSBStateRT"}},
    };
    for (bool wide : fx::widths) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + " " + fx::width_name(wide));
            fx::reset_options();
            efi_log_level = 7;  // the enabled state is told at information level
            fake::firmware fw(wide);
            auto &vars = fake::extra();
            if (!c.secure_boot.empty())
                vars.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, c.secure_boot);
            if (c.secure_boot_failure != ok)
                vars.get_failures[{u"SecureBoot", 1}] = c.secure_boot_failure;
            if (!c.setup_mode.empty())
                vars.set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, c.setup_mode);
            if (c.setup_mode_failure != ok)
                vars.get_failures[{u"SetupMode", 1}] = c.setup_mode_failure;
            if (!c.moksb.empty())
                vars.set_variable(u"MokSBStateRT", MOK_STATE_VENDOR_GUID, c.moksb, c.moksb_attributes);
            EXPECT_EQ(efi_query_secure_boot(), c.state);
            EXPECT_EQ(fw.console, c.console);
            EXPECT_EQ(vars.variables_read, c.read);
        }
    }
}

// The stub reads the variable first and leaves it alone only when it is reported missing. Any
// other answer, EFI_DEVICE_ERROR included, still leads to the write.
TEST(SecureBoot, MemoryOverwriteRequestOnlyWhereTheVariableExists)
{
    struct Case {
        const char *name;
        bool exists;
        EFI_STATUS probe_failure;
        bool written;
    };
    const Case cases[] = {
        {"firmware without the variable", false, ok, false},
        {"variable present", true, ok, true},
        {"probe answers another failure", false, EFI_DEVICE_ERROR, true},
    };
    for (bool wide : fx::widths) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + " " + fx::width_name(wide));
            fake::firmware fw(wide);
            auto &vars = fake::extra();
            if (c.exists)
                vars.set_variable(u"MemoryOverwriteRequestControl", MEMORY_ONLY_RESET_CONTROL_GUID, {0});
            // Hits the probe, the first read of this name.
            if (c.probe_failure != ok)
                vars.get_failures[{u"MemoryOverwriteRequestControl", 1}] = c.probe_failure;
            // A failed write is ignored as well.
            vars.set_failures[{u"MemoryOverwriteRequestControl", 1}] = EFI_WRITE_PROTECTED;
            efi_request_memory_overwrite();
            if (c.written) {
                // The fake records the attempt although it refuses it, so the attributes and the
                // single byte 1 can still be checked.
                ASSERT_EQ(vars.variable_writes.size(), 1u);
                EXPECT_EQ(vars.variable_writes[0].attributes, 7u);
                EXPECT_EQ(vars.variable_writes[0].data, std::vector<u8>{1});
            } else {
                EXPECT_TRUE(vars.variable_writes.empty());
            }
            // Neither a missing variable nor the refused write is reported to the user.
            EXPECT_EQ(fw.console, "");
        }
    }
}

}  // namespace
