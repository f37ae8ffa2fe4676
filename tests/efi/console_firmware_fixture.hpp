#pragma once
// GoogleTest fixture around the console firmware: fresh tables per test, and
// any call a real firmware would refuse fails the test.
#include <gtest/gtest.h>

#include "tests/efi/console_firmware.hpp"

class FirmwareFixture : public ::testing::Test {
protected:
    void SetUp() override { console_firmware::install(); }
    void TearDown() override
    {
        for (const std::string &fault : console_firmware::faults())
            ADD_FAILURE() << fault;
        console_firmware::remove();
    }

    // The whole console text.
    std::u16string console() const
    {
        std::u16string text;
        for (const auto &piece : console_firmware::pieces())
            text += piece;
        return text;
    }
    // The console text for readable asserts; every unit is a byte here.
    std::string console_ascii() const
    {
        std::string text;
        for (char16_t unit : console()) {
            EXPECT_LT(unit, 0x80) << "console text is not ASCII";
            text += static_cast<char>(unit);
        }
        return text;
    }
    const std::vector<std::u16string> &pieces() const { return console_firmware::pieces(); }
    void clear_console() { console_firmware::clear_console(); }
    u64 loaded_image(const void *options, u32 size) { return console_firmware::loaded_image(options, size); }
    void fail_next_allocation(EFI_STATUS status) { console_firmware::fail_next_allocation(status); }
    std::vector<console_firmware::allocation> live_allocations() const { return console_firmware::live_allocations(); }
};
