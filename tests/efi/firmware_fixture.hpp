#pragma once
// What the stub's tests share: both widths, fresh options, the bytes at an
// address, a firmware per test for the stub's library, and one with devices
// for the steps that extend the chain.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "efi/log.hpp"
#include "efi/options.hpp"
#include "image/extension_chain.hpp"
#include "tests/fakes/fake_firmware.hpp"

namespace fx {

inline const bool widths[] = {true, false};
inline const char *width_name(bool wide) { return wide ? "64-bit" : "32-bit"; }

inline void reset_options()
{
    efi_log_level = 5;
    efi_opt_noinitrd = 0;
    efi_opt_nochunk = 0;
}

inline std::vector<u8> bytes_at(u64 address, u64 size)
{
    const u8 *p = reinterpret_cast<const u8 *>(address);
    return std::vector<u8>(p, p + size);
}

}  // namespace fx

// A fresh 64-bit firmware for every test, read as the stub's library meets
// it: its console, the load options it hands over and its pool.
class FirmwareFixture : public ::testing::Test {
protected:
    void SetUp() override { fw = std::make_unique<fake::firmware>(true); }
    void TearDown() override { fw.reset(); }

    // The whole console text, and each OutputString call's string.
    std::u16string console() const
    {
        std::u16string text;
        for (const auto &piece : fw->output_strings)
            text += piece;
        return text;
    }
    const std::vector<std::u16string> &pieces() const { return fw->output_strings; }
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
    void clear_console()
    {
        fw->output_strings.clear();
        fw->console.clear();
    }
    // The loaded-image protocol with these load options.
    u64 loaded_image(const void *options, u32 size)
    {
        fw->set_raw_load_options(reinterpret_cast<uptr>(options), size);
        return fw->loaded_image;
    }
    void fail_next_allocation(EFI_STATUS status) { fw->fail_next_allocation(status); }

    struct allocation {
        u64 address;
        u64 size;
        u32 type;
    };
    std::vector<allocation> live_allocations() const
    {
        std::vector<allocation> live;
        for (const auto &[address, size] : fw->pool)
            live.push_back({address, size, fw->pool_types.at(address)});
        return live;
    }

    std::unique_ptr<fake::firmware> fw;
};

// Firmware of the width the parameter names, with devices on it, and a boot
// block whose extension chain the stub extends.
class DeviceFixture : public ::testing::TestWithParam<bool> {
protected:
    fake::firmware fw{GetParam()};
    fake::devices dev{fw};
    boot_parameter_block block{};

    void SetUp() override { efi_log_level = 5; }

    // The records of the chain, first to last.
    std::vector<u64> chain() const
    {
        std::vector<u64> records;
        for (u64 r = block.boot_protocol_header.extension_chain; r != 0;
             r = reinterpret_cast<const extension_record *>(r)->next_extension)
            records.push_back(r);
        return records;
    }
    // The size of every AllocatePool call, as the firmware's width reads it.
    std::vector<u64> pool_requests() const
    {
        std::vector<u64> sizes;
        for (const auto &call : fw.calls)
            if (call.which == fake::service::AllocatePool)
                sizes.push_back(GetParam() ? call.slots[1] : call.slots[1] & 0xFFFF'FFFF);
        return sizes;
    }
};
