#pragma once
// A firmware per test for the stub's library, and protocols of the fake
// firmware that the stub's initial-RAM-disk, seed, secure-boot and
// measurement steps talk to.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "efi/log.hpp"
#include "efi/options.hpp"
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

// A measurement protocol (TCG2, or the confidential-computing one when
// `mapped_register` is given) that records what it is asked to measure.
struct measurement {
    struct extend {
        u64 flags;
        u64 data;
        u64 length;
        std::vector<u8> record;
    };
    std::vector<extend> extends;
    EFI_STATUS hash_status = EFI_SUCCESS;
    EFI_STATUS map_status = EFI_SUCCESS;
    u32 mapped_register = 0;
    // GetEventLog answers by format: {status, location, last entry}.
    struct log_answer {
        EFI_STATUS status;
        u64 location;
        u64 last;
    };
    std::map<u32, log_answer> logs;
    std::vector<u32> formats_asked;
    u64 interface = 0;

    void install(const EFI_GUID &guid, bool confidential)
    {
        auto get_event_log = [this](fake::service_call &a) -> EFI_STATUS {
            a.pointer();
            const u32 format = static_cast<u32>(a.uintn());
            const u64 location = a.pointer();
            const u64 last = a.pointer();
            const u64 truncated = a.pointer();
            formats_asked.push_back(format);
            auto it = logs.find(format);
            if (it == logs.end())
                return EFI_INVALID_PARAMETER;
            // Physical addresses are 8 bytes in either width.
            std::memcpy(reinterpret_cast<void *>(location), &it->second.location, 8);
            std::memcpy(reinterpret_cast<void *>(last), &it->second.last, 8);
            *reinterpret_cast<u8 *>(truncated) = 0;
            return it->second.status;
        };
        auto hash = [this](fake::service_call &a) -> EFI_STATUS {
            a.pointer();
            extend e;
            e.flags = a.quad();
            e.data = a.quad();
            e.length = a.quad();
            const u64 record = a.pointer();
            u32 size = 0;
            std::memcpy(&size, reinterpret_cast<const void *>(record), 4);
            e.record = bytes_at(record, size);
            extends.push_back(e);
            return hash_status;
        };
        std::vector<std::pair<std::string, fake::service_body>> members = {
            {"GetCapability", [](fake::service_call &) { return EFI_UNSUPPORTED; }},
            {"GetEventLog", get_event_log},
            {"HashLogExtendEvent", hash},
        };
        if (confidential)
            members.push_back({"MapPcrToMrIndex", [this](fake::service_call &a) -> EFI_STATUS {
                                   a.pointer();
                                   EXPECT_EQ(a.uintn(), 9u);
                                   const u64 out = a.pointer();
                                   if (map_status == EFI_SUCCESS)
                                       std::memcpy(reinterpret_cast<void *>(out), &mapped_register, 4);
                                   return map_status;
                               }});
        interface = fake::extra().make_interface(members);
        fake::current().set_protocol(guid, interface);
    }
};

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
