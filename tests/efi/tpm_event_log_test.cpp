// The TPM event log copied into a configuration table, with the filled part
// of the final-events table.
#include "efi/guids.hpp"
#include "efi/tpm_event_log.hpp"

#include "efi/memory_map.hpp"
#include "efi/stub_steps.hpp"
#include "efi/tpm_protocols.hpp"
#include "tests/efi/firmware_fixture.hpp"

namespace {

// Checks efi_save_tpm_event_log and tcg2_event_size against logs built byte by byte in the fake
// firmware's memory. The builders produce raw events, place joins them into one log, and
// final_events publishes a table of further events in the same encoding. The tests of the save
// point a fake measurement protocol at the log, run the save once and look up the configuration
// table it should have published. Each test creates its fake::firmware before placing a log and
// reads the result while that object is still alive.
constexpr EFI_STATUS ok = EFI_SUCCESS;
constexpr u16 sha1 = 0x0004;
constexpr u16 sha256 = 0x000B;
constexpr u16 sm3 = 0x0012;

// Chained builder for packed little-endian data. Values are split by shifts rather than copied
// from memory, so no padding or host byte order gets into the events.
struct bytes {
    std::vector<u8> data;
    bytes &u8s(std::vector<u8> more)
    {
        data.insert(data.end(), more.begin(), more.end());
        return *this;
    }
    bytes &u16le(u16 v) { return u8s({static_cast<u8>(v), static_cast<u8>(v >> 8)}); }
    bytes &u32le(u32 v) { return u16le(static_cast<u16>(v)).u16le(static_cast<u16>(v >> 16)); }
    bytes &u64le(u64 v) { return u32le(static_cast<u32>(v)).u32le(static_cast<u32>(v >> 32)); }
    bytes &fill(size_t n, u8 v) { return u8s(std::vector<u8>(n, v)); }
};

// The Spec ID event that starts a crypto-agile log.
std::vector<u8> spec_id_event(std::vector<std::pair<u16, u16>> algorithms)
{
    bytes b;
    // The header takes 32 bytes: two 32-bit fields, a 20-byte digest and the data size. The data
    // is 16 signature bytes, three 4-byte fields, 4 bytes per algorithm and one closing byte,
    // hence 29 + 4n. Two algorithms give 37 bytes of data and an event of 69 bytes.
    b.u32le(0).u32le(3).fill(20, 0).u32le(static_cast<u32>(29 + 4 * algorithms.size()));
    // Fifteen characters and the terminating NUL fill the array exactly, and all 16 bytes go into
    // the event.
    const char signature[16] = "Spec ID Event03";
    b.u8s(std::vector<u8>(signature, signature + 16)).u32le(0).u8s({0, 2, 0, 8});
    b.u32le(static_cast<u32>(algorithms.size()));
    for (auto [id, size] : algorithms)
        b.u16le(id).u16le(size);
    b.u8s({0});
    return b.data;
}

// Takes 12 bytes of fixed fields, 2 + size for each digest, 4 for the data size and then the data.
// The digest sizes are not written into the event, so a reader has to get them from the Spec ID
// event at the head of the log.
std::vector<u8> event2(u32 type, std::vector<std::pair<u16, u16>> digests, u32 event_size)
{
    bytes b;
    b.u32le(1).u32le(type).u32le(static_cast<u32>(digests.size()));
    for (auto [id, size] : digests)
        b.u16le(id).fill(size, 0xDD);
    b.u32le(event_size).fill(event_size, 0xEE);
    return b.data;
}

// The 1.2 layout has a single 20-byte digest with no count or algorithm id, so the event is 32 +
// event_size bytes long.
std::vector<u8> event12(u32 event_size)
{
    return bytes{}.u32le(1).u32le(13).fill(20, 0xDD).u32le(event_size).fill(event_size, 0xEE).data;
}

const std::vector<std::pair<u16, u16>> two_banks = {{sha1, 20}, {sha256, 32}};

// A log laid out in the arena; `last` is the offset of its last event.
struct log_in_arena {
    u64 location = 0;
    u64 last = 0;
    std::vector<u8> data;
};

// Joins the events without gaps and copies them into the arena. On return both location and last
// are addresses; with no events they are equal.
log_in_arena place(std::vector<std::vector<u8>> events)
{
    log_in_arena log;
    for (size_t i = 0; i < events.size(); ++i) {
        // The offset has to be taken before the last event is appended, while the size still
        // equals where that event starts.
        if (i + 1 == events.size())
            log.last = log.data.size();
        log.data.insert(log.data.end(), events[i].begin(), events[i].end());
    }
    log.location = fake::arena_copy(log.data.data(), log.data.size());
    log.last += log.location;
    return log;
}

// The table is two 64-bit fields, version 1 and the event count, followed by the packed events.
// The count is written as given, so the caller must keep it in step with the events passed.
u64 final_events(fake::firmware &fw, const EFI_GUID &guid, u64 count, std::vector<std::vector<u8>> events)
{
    bytes b;
    b.u64le(1).u64le(count);
    for (const auto &e : events)
        b.u8s(e);
    const u64 table = fake::arena_copy(b.data.data(), b.data.size());
    fw.config_tables.push_back({guid, table});
    (void)efi_boot_call(efi_boot::InstallConfigurationTable, &guid, table);
    // Drops the setup's own InstallConfigurationTable call, so the code under test starts with an
    // empty call list.
    fw.calls.clear();
    return table;
}

// The published table taken apart: size at offset 0, preboot at 4, version at 8 and the log itself
// from offset 9.
struct saved {
    u32 size;
    u32 preboot;
    u8 version;
    std::vector<u8> data;
    std::vector<u8> tail;
};

saved read_table()
{
    const u64 table = efi_find_config_table(TPM_EVENT_LOG_CONFIG_GUID);
    EXPECT_NE(table, 0u);
    // EXPECT_NE does not stop the function, so this return keeps a missing table from being read
    // through address 0. The caller then compares against zeros.
    if (table == 0)
        return {};
    saved s{};
    std::memcpy(&s.size, reinterpret_cast<const void *>(table), 4);
    std::memcpy(&s.preboot, reinterpret_cast<const void *>(table + 4), 4);
    s.version = *reinterpret_cast<const u8 *>(table + 8);
    s.data = fx::bytes_at(table + 9, s.size);
    s.tail = fx::bytes_at(table + 9 + s.size, 3);
    // The allocation is 12 bytes larger than the log: 9 bytes of fields in front and the 3 tail
    // bytes behind. The lookup throws if the table is not a live pool allocation.
    EXPECT_EQ(fake::current().pool.at(table), s.size + 12u);
    return s;
}

TEST(TpmEventLog, EventSizeFromTheSpecIdAlgorithms)
{
    fake::firmware fw(true);
    const log_in_arena log = place({spec_id_event(two_banks), event2(13, two_banks, 8)});
    // 12 + (2 + 20) + (2 + 32) + 4 + 8 = 80. The third argument is the distance from the log's
    // start to its last event, here the 69 bytes of the Spec ID event.
    EXPECT_EQ(tcg2_event_size(log.last, log.location, log.last - log.location), 80u);

    struct Case {
        const char *name;
        std::vector<u8> first;
        std::vector<u8> event;
        u32 size;
    };
    std::vector<u8> not_spec_id = spec_id_event(two_banks);
    // Offset 0x20 skips the header, and 14 more reaches the signature's last character, which
    // turns "Event03" into "Event04".
    not_spec_id[0x20 + 14] = '4';
    // A size of 0 means the event cannot be parsed. Type 0 with no data counts as an empty slot,
    // while type 3 with no data is still a real event of 72 bytes.
    const Case cases[] = {
        {"one bank", spec_id_event({{sha256, 32}}), event2(13, {{sha256, 32}}, 0), 12 + 34 + 4},
        {"algorithm missing from the Spec ID event", spec_id_event(two_banks), event2(13, {{sha1, 20}, {sm3, 32}}, 8),
         0},
        {"digest count differs", spec_id_event(two_banks), event2(13, {{sha1, 20}}, 8), 0},
        {"first event is no Spec ID event", not_spec_id, event2(13, two_banks, 8), 0},
        {"empty slot", spec_id_event(two_banks), event2(0, two_banks, 0), 0},
        {"no-action event with no data", spec_id_event(two_banks), event2(3, two_banks, 0), 12 + 22 + 34 + 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const log_in_arena l = place({c.first, c.event});
        EXPECT_EQ(tcg2_event_size(l.last, l.location, l.last - l.location), c.size);
    }
}

TEST(TpmEventLog, CryptoAgileLogWithItsFinalEvents)
{
    // The log is 69 + 80 + 75 = 224 bytes and must come back unchanged.
    for (bool wide : fx::widths) {
        SCOPED_TRACE(fx::width_name(wide));
        fx::reset_options();
        fake::firmware fw(wide);
        const log_in_arena log =
            place({spec_id_event(two_banks), event2(13, two_banks, 8), event2(13, two_banks, 3)});
        // The second final event names an algorithm the log does not know.
        final_events(fw, EFI_TCG2_FINAL_EVENTS_TABLE_GUID, 3,
                     {event2(13, two_banks, 8), event2(13, {{sha1, 20}, {sm3, 32}}, 8), event2(13, two_banks, 8)});
        fake::measurement tpm;
        tpm.logs[2] = {ok, log.location, log.last};
        tpm.install(EFI_TCG2_PROTOCOL_GUID, false);

        efi_save_tpm_event_log();
        const saved s = read_table();
        // Format 2 is asked for first, and since it yields a log, format 1 is not tried.
        EXPECT_EQ(tpm.formats_asked, std::vector<u32>{2});
        EXPECT_EQ(s.version, 2);
        EXPECT_EQ(s.size, log.data.size());
        EXPECT_EQ(s.data, log.data);
        // Only the first final event counts. The size of the second is unknown, so the walk ends
        // there and the third, also 80 bytes, is not reached.
        EXPECT_EQ(s.preboot, 80u);
        EXPECT_EQ(s.tail, (std::vector<u8>{0, 0, 0}));
        EXPECT_EQ(fw.console, "");
    }
}

TEST(TpmEventLog, SourcesAndFormats)
{
    struct Case {
        const char *name;
        bool tpm;
        bool tpm_has_format2;
        bool cc;
        bool last_is_zero;
        u8 version;
        u32 size;
        u32 preboot;
        std::vector<u32> tpm_formats;
    };
    // 1.2 log: two 32-byte headers, the last with 10 bytes of event data.
    const Case cases[] = {
        {"TPM with only the 1.2 format", true, false, false, false, 1, 32 + 4 + 32 + 10, 0, {2, 1}},
        {"no last entry, 1.2 format", true, false, false, true, 1, 0, 0, {2, 1}},
        {"no last entry, 2.0 format", true, true, false, true, 2, 0, 80, {2}},
        {"confidential guest", false, false, true, false, 2, 0, 50, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fx::reset_options();
        fake::firmware fw(true);
        // Both final-events tables are present in every case, with events of 80 and 50 bytes, so
        // the preboot value shows which one was used. A 1.2 log must give 0 despite them.
        final_events(fw, EFI_TCG2_FINAL_EVENTS_TABLE_GUID, 1, {event2(13, two_banks, 8)});
        final_events(fw, EFI_CC_FINAL_EVENTS_TABLE_GUID, 1, {event2(13, {{sha256, 32}}, 0)});
        fake::measurement tpm, cc;
        if (c.tpm) {
            const log_in_arena log =
                c.tpm_has_format2 ? place({spec_id_event(two_banks), event2(13, two_banks, 8)})
                                  : place({event12(4), event12(10)});
            tpm.logs[c.tpm_has_format2 ? 2 : 1] = {ok, log.location, c.last_is_zero ? 0 : log.last};
            // Format 2 succeeds here but returns a null location, which must lead to a second
            // request for format 1 just as an error would.
            if (!c.tpm_has_format2)
                tpm.logs[2] = {ok, 0, 0};
            tpm.install(EFI_TCG2_PROTOCOL_GUID, false);
        }
        u32 size = c.size;
        if (c.cc) {
            const log_in_arena log = place({spec_id_event({{sha256, 32}}), event2(13, {{sha256, 32}}, 6)});
            cc.logs[2] = {ok, log.location, log.last};
            cc.install(EFI_CC_MEASUREMENT_PROTOCOL_GUID, true);
            // The row's size of 0 is a placeholder for this case; the real value is 65 + 56 = 121
            // bytes.
            size = static_cast<u32>(log.data.size());
        }
        efi_save_tpm_event_log();
        const saved s = read_table();
        EXPECT_EQ(s.version, c.version);
        EXPECT_EQ(s.size, size);
        EXPECT_EQ(s.preboot, c.preboot);
        EXPECT_EQ(tpm.formats_asked, c.tpm_formats);
        EXPECT_EQ(cc.formats_asked, c.cc ? std::vector<u32>{2} : std::vector<u32>{});
    }
}

TEST(TpmEventLog, NothingPublished)
{
    struct Case {
        const char *name;
        bool tpm;
        EFI_STATUS log_status;
        fake::service which;
        EFI_STATUS injected;
        std::string console;
    };
    // service::count marks a row with no injected failure. Only the failed allocation prints an
    // error; the other rows end silently.
    const Case cases[] = {
        {"no measurement protocol", false, ok, fake::service::count, 0, ""},
        {"no log in either format", true, EFI_DEVICE_ERROR, fake::service::count, 0, ""},
        {"no pool", true, ok, fake::service::AllocatePool, EFI_OUT_OF_RESOURCES,
         "EFI stub: ERROR: Unable to allocate memory for event log\r\n"},
        {"installation refused", true, ok, fake::service::InstallConfigurationTable, EFI_OUT_OF_RESOURCES, ""},
        {"a last entry before the log", true, ok, fake::service::count, 0, ""},
    };
    for (bool wide : fx::widths) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + " " + fx::width_name(wide));
            fx::reset_options();
            fake::firmware fw(wide);
            fake::measurement tpm;
            const log_in_arena log = place({spec_id_event(two_banks), event2(13, two_banks, 8)});
            // This row is picked by its name, so the string here and the one in the table must
            // stay identical. Its last entry lies 0x40 bytes below the log's start.
            const u64 last = std::string(c.name) == "a last entry before the log" ? log.location - 0x40 : log.last;
            tpm.logs[2] = {c.log_status, log.location, last};
            // Both formats give the same answer, so in the error row the fallback to format 1
            // fails too.
            tpm.logs[1] = {c.log_status, log.location, last};
            if (c.tpm)
                tpm.install(EFI_TCG2_PROTOCOL_GUID, false);
            if (c.which != fake::service::count)
                fw.fail(c.which, 1, c.injected);
            efi_save_tpm_event_log();
            EXPECT_EQ(efi_find_config_table(TPM_EVENT_LOG_CONFIG_GUID), 0u);
            // When installation is refused the buffer has already been allocated, so it must be
            // freed again.
            EXPECT_TRUE(fw.pool.empty());
            EXPECT_EQ(fw.console, c.console);
        }
    }
}

}  // namespace
