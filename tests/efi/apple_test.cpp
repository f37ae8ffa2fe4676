// Apple firmware: device properties handed on in the chain, and the macOS
// identity given to the firmware on the listed models.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "efi/apple.hpp"
#include "efi/options.hpp"
#include "efi/stub_steps.hpp"
#include "image/extension_chain.hpp"
#include "tests/efi/firmware_fixture.hpp"

namespace {

// A System Information structure whose product name is string `number`.
std::vector<u8> system_information(u8 number, const std::vector<std::string> &strings)
{
    // The formatted area is 8 bytes long, as the length byte at offset 1 says, and the strings
    // start right after it. Offset 4 names string 1 and offset 5, the product name, names string
    // `number`, so tests can point it at any string or past the last one.
    std::vector<u8> s = {1, 8, 0x01, 0x00, 1, number, 0, 0};
    for (const auto &text : strings) {
        s.insert(s.end(), text.begin(), text.end());
        s.push_back(0);
    }
    // Each string ends in its own NUL, and this second NUL in a row closes the set.
    s.push_back(0);
    return s;
}

// Runs on narrow and wide firmware through the bool parameter. The tests call
// efi_apply_apple_quirks() on a parameter block and then check the extension chain, the pool and
// the console.
class Apple : public DeviceFixture {
protected:
    void model(const char *name)
    {
        // A type 2 record with a 4-byte formatted area and an empty string set comes first, so a
        // look-up for type 1 has to step over it.
        dev.add_smbios({{2, 4, 0, 0, 0, 0}, system_information(2, {"Apple Inc.", name})});
    }
};

TEST_P(Apple, PropertiesGrowUntilTheyFit)
{
    std::vector<u8> loader(16, 0);
    // A record already in the chain: the new one has to be linked behind it and must not replace
    // the head.
    const u64 first = dev.copy_to_arena(loader);
    block.boot_protocol_header.extension_chain = first;
    unsigned calls = 0;
    // The first call is the size query with a null buffer and answers 100. The second gets a
    // buffer of that size but finds that the properties have grown to 120, and the third fills the
    // buffer.
    dev.add_apple_properties(0x10000, [&](u64 buffer, u32 &size) {
        switch (++calls) {
        case 1:
            EXPECT_EQ(buffer, 0u);
            size = 100;
            return EFI_BUFFER_TOO_SMALL;
        case 2:
            size = 120;
            return EFI_BUFFER_TOO_SMALL;
        default:
            std::memset(reinterpret_cast<void *>(buffer), 0x3C, size);
            return EFI_SUCCESS;
        }
    });
    efi_apply_apple_quirks(&block);
    // Each request is the 16-byte record header plus the payload: 100 + 16 = 116, then 120 + 16 =
    // 136.
    EXPECT_EQ(pool_requests(), (std::vector<u64>{116, 136}));
    const auto records = chain();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0], first);
    const auto header = *reinterpret_cast<const extension_record *>(records[1]);
    EXPECT_EQ(header.extension_kind, 5u);
    EXPECT_EQ(header.payload_bytes, 120u);
    // This is the last payload byte, at header size 16 plus index 119, so the whole 120 bytes were
    // offered to the filling call.
    EXPECT_EQ(reinterpret_cast<const u8 *>(records[1])[16 + 119], 0x3C);
    EXPECT_EQ(fw.pool.size(), 1u) << "the short buffer is freed";
    EXPECT_EQ(fw.console, "");
}

// A firmware that keeps asking for more, or for the same size again, is
// asked only while its size grows, and a few times at most.
TEST_P(Apple, PropertiesRetriesAreBounded)
{
    struct Case {
        const char *name;
        u32 step;  // growth of the asked size per call
    };
    const Case cases[] = {{"the same size again", 0}, {"a little more each time", 8}};
    for (const Case &c : cases) {
        // Each case gets its own firmware, devices and block, so no pool entry or chain head
        // carries over from the case before.
        fake::firmware local(GetParam());
        fake::devices devices(local);
        boot_parameter_block b{};
        unsigned calls = 0;
        devices.add_apple_properties(0x10000, [&](u64, u32 &size) {
            // Give in eventually, so that an unbounded loop ends as a failure.
            if (++calls > 50)
                return EFI_SUCCESS;
            // `calls` is already incremented here, so a step of 8 answers 108, 116, 124 and so on,
            // while a step of 0 answers 100 each time.
            size = 100 + c.step * calls;
            return EFI_BUFFER_TOO_SMALL;
        });
        efi_apply_apple_quirks(&b);
        EXPECT_LE(calls, 6u) << c.name;
        // Giving up leaves no trace: no half-made record is linked, and the buffers of the failed
        // attempts are back in the pool.
        EXPECT_EQ(b.boot_protocol_header.extension_chain, 0u) << c.name;
        EXPECT_TRUE(local.pool.empty()) << c.name;
    }
}

// Properties of nearly 4 GiB need a record past 4 GiB: a 32-bit firmware
// would be asked for the size cut to its low half.
TEST_P(Apple, PropertiesTooLargeForThePool)
{
    dev.add_apple_properties(0x10000, [](u64, u32 &size) {
        // With the 16-byte header the record needs 0x1'0000'0008 bytes, which cut to 32 bits would
        // be a request for just 8.
        size = 0xFFFF'FFF8;
        return EFI_BUFFER_TOO_SMALL;
    });
    efi_apply_apple_quirks(&block);
    // Making no request at all also passes; what may not appear is a small one that succeeds and
    // is then overrun.
    for (u64 bytes : pool_requests())
        EXPECT_GE(bytes, 0xFFFF'FFF8u) << "a pool request cut short";
    EXPECT_EQ(fw.console, "EFI stub: ERROR: Failed to allocate memory for 'properties'\r\n");
    EXPECT_EQ(block.boot_protocol_header.extension_chain, 0u);
}

TEST_P(Apple, PropertiesFailures)
{
    struct Case {
        const char *name;
        u64 version;
        EFI_STATUS fill_status;
        u32 size_left;  // what the filling call leaves in the size
        bool fail_allocation;
        // Either 0 or 1, since the block starts with an empty chain and the test looks only at its
        // head.
        size_t records;
        u32 payload;
        const char *console;
    };
    const Case cases[] = {
        {"a failed filling call keeps the record", 0x10000, EFI_DEVICE_ERROR, 24, false, 1, 24, ""},
        // The record holds no more than the 40 bytes allocated for it.
        {"a failed call that claims more than it was given", 0x10000, EFI_DEVICE_ERROR, 0x10000, false, 1, 40, ""},
        {"unknown version", 0x20000, EFI_SUCCESS, 24, false, 0, 0,
         "EFI stub: ERROR: Unsupported properties proto version\r\n"},
        {"no pool", 0x10000, EFI_SUCCESS, 24, true, 0, 0,
         "EFI stub: ERROR: Failed to allocate memory for 'properties'\r\n"},
    };
    for (const Case &c : cases) {
        fake::firmware local(GetParam());
        fake::devices devices(local);
        boot_parameter_block b{};
        devices.add_apple_properties(c.version, [&](u64 buffer, u32 &size) {
            // A null buffer marks the size query. It always asks for 40 bytes, so the cases differ
            // only in what happens after it.
            if (buffer == 0) {
                size = 40;
                return EFI_BUFFER_TOO_SMALL;
            }
            // The filling call changes the size but never writes to the buffer. A size of 24 is
            // taken as the payload length, while 0x10000 has to be cut back to the 40 bytes that
            // were allocated.
            size = c.size_left;
            return c.fill_status;
        });
        // Refuses the first pool request, the one for the record itself.
        if (c.fail_allocation)
            local.fail(fake::service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
        efi_apply_apple_quirks(&b);
        EXPECT_EQ(local.console, c.console) << c.name;
        const u64 head = b.boot_protocol_header.extension_chain;
        EXPECT_EQ(head != 0 ? 1u : 0u, c.records) << c.name;
        if (head != 0) {
            const auto *record = reinterpret_cast<const extension_record *>(head);
            EXPECT_EQ(record->payload_bytes, c.payload) << c.name;
            // The failed call wrote nothing: what the pool held before must
            // not reach the kernel as properties.
            const auto *payload = reinterpret_cast<const u8 *>(head) + sizeof *record;
            EXPECT_EQ(std::vector<u8>(payload, payload + record->payload_bytes),
                      std::vector<u8>(record->payload_bytes, 0))
                << c.name;
        }
    }
}

TEST_P(Apple, SetOsOnListedModelsWithWideFirmwareOnly)
{
    struct Case {
        const char *model;
        u64 version;
        std::vector<std::string> calls;
    };
    // Version 1 gets the OS version only, version 2 the vendor first and then the version, and
    // version 0 neither. The last two models are not on the list; "MacBookPro14,3x" shows that a
    // listed name must match in full and not just as a prefix.
    const Case cases[] = {
        {"MacBookPro14,3", 1, {"version:Mac OS X 10.9"}},
        {"MacBookPro16,4", 2, {"vendor:Apple Inc.", "version:Mac OS X 10.9"}},
        {"MacBookPro11,3", 0, {}},
        {"MacBookPro12,1", 2, {}},
        {"MacBookPro14,3x", 2, {}},
    };
    for (const Case &c : cases) {
        fake::firmware local(GetParam());
        fake::devices devices(local);
        boot_parameter_block b{};
        devices.add_smbios({system_information(2, {"Apple Inc.", c.model})});
        devices.add_apple_set_os(c.version);
        efi_apply_apple_quirks(&b);
        EXPECT_EQ(devices.set_os_calls, GetParam() ? c.calls : std::vector<std::string>{}) << c.model;
        // The model record comes first, so one GetNext finds it, even when the model is then not
        // listed. Narrow firmware is not asked for SMBIOS records at all.
        EXPECT_EQ(devices.count("Smbios.GetNext"), GetParam() ? 1u : 0u) << c.model;
        EXPECT_EQ(local.console, "") << c.model;
    }
}

// A formatted area of 5 bytes ends before the product-name field: what
// follows is the string set, not a string number.
TEST(AppleSetOs, NoNameInARecordTooShortForIt)
{
    fake::firmware fw(true);
    fake::devices dev(fw);
    // The length byte is 5, so the string set starts at the byte 2: string 1 is "\x02x" and string
    // 2 is the model. Code that ignored the length would read that 2 as the product-name number,
    // find a listed model and call set_os.
    std::vector<u8> record = {1, 5, 0x01, 0x00, 1, 2, 'x', 0};
    const std::string model = "MacBookPro14,3";
    record.insert(record.end(), model.begin(), model.end());
    record.push_back(0);
    record.push_back(0);
    dev.add_smbios({record});
    dev.add_apple_set_os(2);
    boot_parameter_block block{};
    efi_apply_apple_quirks(&block);
    EXPECT_TRUE(dev.set_os_calls.empty());
}

// set_os exists on 64-bit firmware only.
TEST(AppleSetOs, FailuresAreReported)
{
    fake::firmware fw(true);
    fake::devices dev(fw);
    // The log level is a global and this test has no fixture to set it, so it is set before
    // console text is compared.
    efi_log_level = 5;
    dev.add_smbios({system_information(2, {"Apple Inc.", "MacBookPro15,1"})});
    dev.add_apple_set_os(3);
    // Both calls are refused, and both messages are expected: a failed vendor call must not keep
    // the version call from being made.
    dev.fail("SetOsVendor", 1, EFI_UNSUPPORTED);
    dev.fail("SetOsVersion", 1, EFI_UNSUPPORTED);
    boot_parameter_block block{};
    efi_apply_apple_quirks(&block);
    EXPECT_EQ(fw.console,
              "EFI stub: ERROR: Failed to set OS vendor via apple_set_os\r\n"
              "EFI stub: ERROR: Failed to set OS version via apple_set_os\r\n");
}

TEST(SmbiosStrings, NumberedStringsOfTheSet)
{
    struct Case {
        u8 number;
        const char *wanted;  // nullptr: no string
    };
    // The set holds two strings. Number 3 lands on the closing NUL and reads as an empty string;
    // from 4 on the search is past the end and gives nullptr.
    const Case cases[] = {{1, "Apple Inc."}, {2, "MacBookPro14,3"}, {3, ""}, {4, nullptr}, {9, nullptr}};
    for (const Case &c : cases) {
        const auto s = system_information(c.number, {"Apple Inc.", "MacBookPro14,3"});
        // The second argument points at the number byte inside the record, here the product-name
        // field at offset 5, and is not the number itself.
        const char *text = efi_smbios_record_string(s.data(), s.data() + 5);
        if (c.wanted == nullptr)
            EXPECT_EQ(text, nullptr) << unsigned{c.number};
        else
            EXPECT_STREQ(text, c.wanted) << unsigned{c.number};
    }
    const u8 number = 1;
    // A null record, as efi_smbios_find_record() returns when it finds nothing, gives no string,
    // so the two calls can be chained.
    EXPECT_EQ(efi_smbios_record_string(nullptr, &number), nullptr);
}

TEST_P(Apple, SmbiosLookUp)
{
    EXPECT_EQ(efi_smbios_find_record(1), nullptr) << "no SMBIOS protocol";
    model("MacBookPro14,3");
    const u8 *record = efi_smbios_find_record(1);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record[0], 1);
    // Type 4 is not among the records, so the search has to end after the last one and report
    // nothing.
    EXPECT_EQ(efi_smbios_find_record(4), nullptr);
}

// The parameter is true for 64-bit firmware and false for 32-bit; the names show up in the test
// output.
INSTANTIATE_TEST_SUITE_P(BothWidths, Apple, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "wide" : "narrow"; });

}  // namespace
