// Tagged-event measurements through the TPM or the confidential-computing
// measurement protocol.
#include "efi/guids.hpp"
#include "efi/tpm_measure.hpp"

#include "efi/tpm_protocols.hpp"
#include "tests/efi/firmware_fixture.hpp"

namespace {

// Runs efi_tpm_measure_region against a fake TPM or confidential-computing protocol and checks the
// event record it hands over, the status it returns and the console text. The fake keeps each
// extension request in extends, which lets a test compare the record after the call has released
// its own copy. expected_record appends the description to a literal head; its length argument
// includes the terminating NUL, so "Orvan initrd" needs 13.
std::vector<u8> expected_record(const std::vector<u8> &head, const char *description, size_t with_nul)
{
    std::vector<u8> record = head;
    record.insert(record.end(), description, description + with_nul);
    return record;
}

TEST(TpmMeasure, RecordsOfBothEventsInBothWidths)
{
    struct Case {
        const char *name;
        u32 event;
        std::vector<u8> record;
    };
    // The first field is the length of the whole record: 26 head bytes plus the description, so 26
    // + 13 = 39 and 26 + 26 = 52. The next, 14, covers the event header alone: 4 + 2 + 4 + 4
    // bytes. The 9 at offset 0x0a is the PCR, and the last field of the head repeats the
    // description's length.
    const Case cases[] = {
        {"initial RAM disk", 0,
         expected_record({39, 0, 0, 0, 14, 0, 0, 0, 1, 0, 9, 0, 0, 0, 6, 0, 0, 0, 0xEC, 0x22, 0x3B, 0x8F, 13, 0, 0, 0},
                         "Orvan initrd", 13)},
        {"load options", 1,
         expected_record({52, 0, 0, 0, 14, 0, 0, 0, 1, 0, 9, 0, 0, 0, 6, 0, 0, 0, 0xED, 0x22, 0x3B, 0x8F, 26, 0, 0, 0},
                         "LOADED_IMAGE::LoadOptions", 26)},
    };
    for (bool wide : fx::widths) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + " " + fx::width_name(wide));
            fx::reset_options();
            fake::firmware fw(wide);
            fake::measurement tpm;
            tpm.install(EFI_TCG2_PROTOCOL_GUID, false);
            EXPECT_EQ(efi_tpm_measure_region(0x1234'5000, 0x2'0000, c.event), EFI_SUCCESS);
            ASSERT_EQ(tpm.extends.size(), 1u);
            EXPECT_EQ(tpm.extends[0].flags, 0u);
            EXPECT_EQ(tpm.extends[0].data, 0x1234'5000u);
            EXPECT_EQ(tpm.extends[0].length, 0x2'0000u);
            EXPECT_EQ(tpm.extends[0].record, c.record);
            EXPECT_TRUE(fw.pool.empty()) << "the record never outlives the call";
            EXPECT_EQ(fw.console, "");
        }
    }
}

// With both protocols installed, the confidential-computing one must be left alone entirely, down
// to its register mapping call.
TEST(TpmMeasure, TpmWinsOverTheConfidentialGuestsProtocol)
{
    fx::reset_options();
    fake::firmware fw(true);
    fake::measurement tpm, cc;
    tpm.install(EFI_TCG2_PROTOCOL_GUID, false);
    cc.install(EFI_CC_MEASUREMENT_PROTOCOL_GUID, true);
    EXPECT_EQ(efi_tpm_measure_region(0x1000, 16, 0), EFI_SUCCESS);
    EXPECT_EQ(tpm.extends.size(), 1u);
    EXPECT_TRUE(cc.extends.empty());
    EXPECT_EQ(fake::extra().count("MapPcrToMrIndex"), 0u);
}

TEST(TpmMeasure, ConfidentialGuestMapsThePcr)
{
    for (bool wide : fx::widths) {
        SCOPED_TRACE(fx::width_name(wide));
        fx::reset_options();
        fake::firmware fw(wide);
        fake::measurement cc;
        // Differs from the PCR number 9 that a TPM record carries at the same offset, so an
        // unmapped index would show.
        cc.mapped_register = 3;
        cc.install(EFI_CC_MEASUREMENT_PROTOCOL_GUID, true);
        EXPECT_EQ(efi_tpm_measure_region(0x1000, 16, 1), EFI_SUCCESS);
        ASSERT_EQ(cc.extends.size(), 1u);
        EXPECT_EQ(cc.extends[0].record[0x0a], 3) << "the register index replaces the PCR";
        EXPECT_EQ(cc.extends[0].record.size(), 52u);
    }
}

TEST(TpmMeasure, FailuresWarnOnceAndReleaseTheRecord)
{
    struct Case {
        const char *name;
        bool tpm;
        EFI_STATUS map_status;
        EFI_STATUS pool_status;
        EFI_STATUS hash_status;
        EFI_STATUS result;
        unsigned extends;
        const char *console;
    };
    // A missing protocol is reported by EFI_UNSUPPORTED alone, with no warning. The other failures
    // return the firmware's status and print it once, as the same 64-bit value in both widths. A
    // refused extension still counts as one request, because the fake records it before the status
    // comes back.
    const Case cases[] = {
        {"no measurement protocol", false, 0, 0, 0, EFI_UNSUPPORTED, 0, ""},
        {"register mapping fails", false, EFI_DEVICE_ERROR, 0, 0, EFI_DEVICE_ERROR, 0,
         "EFI stub: WARNING: Failed to measure data for event 0: 0x8000000000000007\r\n"},
        {"no pool for the record", true, 0, EFI_OUT_OF_RESOURCES, 0, EFI_OUT_OF_RESOURCES, 0,
         "EFI stub: WARNING: Failed to measure data for event 0: 0x8000000000000009\r\n"},
        {"extension refused", true, 0, 0, EFI_VOLUME_FULL, EFI_VOLUME_FULL, 1,
         "EFI stub: WARNING: Failed to measure data for event 0: 0x800000000000000b\r\n"},
    };
    for (bool wide : fx::widths) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + " " + fx::width_name(wide));
            fx::reset_options();
            fake::firmware fw(wide);
            fake::measurement m;
            m.map_status = c.map_status;
            m.hash_status = c.hash_status;
            if (c.tpm)
                m.install(EFI_TCG2_PROTOCOL_GUID, false);
            else if (c.map_status != 0)
                m.install(EFI_CC_MEASUREMENT_PROTOCOL_GUID, true);
            if (c.pool_status != 0)
                fw.fail(fake::service::AllocatePool, 1, c.pool_status);
            EXPECT_EQ(efi_tpm_measure_region(0x1000, 16, 0), c.result);
            EXPECT_EQ(m.extends.size(), c.extends);
            EXPECT_EQ(fw.console, c.console);
            // The register is mapped before the record is allocated, so a failed mapping, like a
            // missing protocol, must not reach AllocatePool.
            EXPECT_EQ(fw.count(fake::service::AllocatePool), c.tpm ? 1u : 0u);
            EXPECT_TRUE(fw.pool.empty());
        }
    }
}

}  // namespace
