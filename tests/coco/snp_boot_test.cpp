/*
 * Exercises the early SEV-SNP boot path on firmware pages built in fake physical memory. The
 * fixture writes a blob, a CPUID page and a secrets page; sev_snp_init_boot finds the blob through
 * the EFI configuration table or the extension chain, checks it and publishes the results in
 * globals and in the boot block. Bad input shows up as a fake halt, with the termination request
 * as the last MSR request. Later tests call the feature check and the page-table check directly,
 * so they set the globals that start-up would have left.
 */
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "coco/cc_blob.hpp"
#include "image/extension_chain.hpp"
#include "startup/efi_tables.hpp"
#include "startup/ident_map.hpp"
#include "tests/coco/snp_fixture.hpp"
#include "tests/fakes/fake_physical_memory.hpp"

// Declared here so that a test can change the word between the write and the read of the
// page-table check.
extern "C" volatile u64 cbit_check_scratch;

namespace {

// The boot map the CC pages join: a pool of host pages and an empty top
// table, as the start-up has it when the pages are added.
alignas(4096) u64 boot_map_pages[8][512];

// Clearing the pages drops entries of the case before. The pool must be set up before the last
// line, which takes the top table from it.
void start_boot_map() {
    std::memset(boot_map_pages, 0, sizeof boot_map_pages);
    boot_pgt_pool = {reinterpret_cast<uptr>(boot_map_pages), sizeof boot_map_pages, 0};
    boot_map_params = {};
    boot_map_params.alloc_page = pgt_pool_alloc_page;
    boot_map_params.context = &boot_pgt_pool;
    boot_map_params.leaf_flags = leaf_entry_bits;
    top_level_table = pgt_pool_alloc_page(&boot_pgt_pool);
}

// The 2 MiB entry of the boot map that covers address, or 0.
u64 boot_map_entry(u64 address) {
    // Keeps bits 12 to 50. Bit 51 is the encryption bit in these tests and has to be stripped
    // before an entry can be followed as a host pointer.
    constexpr u64 table_address = 0x0007'FFFF'FFFF'F000;
    u64 entry = reinterpret_cast<const u64*>(top_level_table)[(address >> 39) & 511];
    for (int shift : {30, 21}) {
        // Stops at a missing upper table. The 2 MiB entry itself is returned unchecked, so callers
        // test its present bit.
        if (!(entry & pte_present)) return 0;
        entry = reinterpret_cast<const u64*>(entry & table_address)[(address >> shift) & 511];
    }
    return entry;
}

// Where the firmware of these tests leaves its pages.
constexpr u64 blob_at = 0x10'0000;
constexpr u64 cpuid_page_at = 0x10'1000;
constexpr u64 secrets_at = 0x10'3000;
constexpr u64 chain_at = 0x10'4000;
constexpr u64 system_table_at = 0x10'5000;
constexpr u64 config_table_at = 0x10'6000;
constexpr u64 calling_area_at = 0x20'0000;

// The defaults describe firmware that passes the checks; a failing case changes one field. The
// guest VMPL and the calling area matter only to a guest running below VMPL 0.
struct firmware_pages {
    u32 signature = cc_blob_magic;
    u64 cpuid_base = cpuid_page_at;
    u32 cpuid_length = 4096;
    u32 count = 3;
    u64 secrets_base = secrets_at;
    u32 secrets_length = 4096;
    u64 svsm_base = 0x7000'0000;
    u64 calling_area = calling_area_at;
    u8 guest_vmpl = 2;
};

class snp_boot : public snp_guest {
protected:
    void SetUp() override {
        snp_guest::SetUp();
        std::memset(&block, 0, sizeof block);
        // Covers 0x100000 to 0x107FFF, from the blob to the configuration table. The calling area
        // at 0x200000 lies outside: it appears only as an address in the secrets page.
        memory.add(blob_at, 0x8000);
    }

    void place(const firmware_pages& f) {
        cc_blob blob{};
        blob.blob_signature = f.signature;
        blob.secrets_page_base = f.secrets_base;
        blob.secrets_page_length = f.secrets_length;
        blob.cpuid_page_base = f.cpuid_base;
        blob.cpuid_page_length = f.cpuid_length;
        memory.put(blob_at, blob);
        // The page starts with the entry count; the entries follow at byte 16. The count is
        // written separately from the three entries, so a test can make it disagree with them.
        memory.put(cpuid_page_at, f.count);
        // Entry 0 gives the highest standard leaf, 0x10, and entry 1 the highest extended one.
        // There is no hypervisor leaf. In entry 2, EBX holds 51, the position of the encryption
        // bit, and EAX bit 28, the SVSM bit, is clear.
        const snp_cpuid_entry entries[] = {
            {0x0, 0, 0, 0, 0x10, 0, 0, 0, 0},
            {0x8000'0000, 0, 0, 0, 0x8000'0021, 0, 0, 0, 0},
            {0x8000'001F, 0, 0, 0, 0x1'000F, 51, 0, 0, 0},
        };
        memory.put(cpuid_page_at + 16, entries);
        memory.put(secrets_at + secrets_svsm_base_offset, f.svsm_base);
        memory.put(secrets_at + secrets_svsm_calling_area_offset, f.calling_area);
        memory.put(secrets_at + secrets_svsm_guest_vmpl_offset, f.guest_vmpl);
    }

    // The blob as a loader names it: one extension record of kind 7.
    void chain_to_blob(u32 address, u32 payload_bytes = 4) {
        extension_record record{};
        record.extension_kind = static_cast<u32>(extension_kind::ext_cc_blob);
        record.payload_bytes = payload_bytes;
        memory.put(chain_at, record);
        // The four address bytes are written even when payload_bytes is smaller, so a reader that
        // ignores the length would find a plausible address.
        memory.put(chain_at + extension_payload_offset, address);
        block.boot_protocol_header.extension_chain = chain_at;
    }

    boot_parameter_block block;
    fake_physical_memory memory;
};

TEST_F(snp_boot, a_machine_without_sev_is_left_alone) {
    // Leaf 0x8000001F below still has its SEV bit set, so only the check of the highest extended
    // leaf can turn the probe away.
    fake::fake_cpu.set_cpuid(0x8000'0000, 0, {0x8000'001E, 0, 0, 0});
    fake::fake_cpu.set_cpuid(0x8000'001F, 0, {0x2, 51, 0, 0});
    // A stale value, to show that the field is cleared even when no SEV is found.
    block.cc_blob_location = 0x1234;
    sev_snp_init_boot(&block);  // SEV_STATUS is absent: reading it would fault
    EXPECT_EQ(block.cc_blob_location, 0u);
    EXPECT_EQ(encryption_mask, 0u);
    EXPECT_EQ(sev_status_copy, 0u);
    EXPECT_TRUE(requests().empty());
    sev_snp_init_boot(nullptr);
    EXPECT_EQ(fake::fake_cpu.count(fake::cpu_op::rdmsr), 0);
}

TEST_F(snp_boot, sev_without_blob_sets_the_encryption_bit_only) {
    struct Case {
        const char* name;
        u64 status;
        usize requests;
    };
    // Bit 0 of the status decides the mask: when set, the mask is 1 << 51, otherwise 0. The single
    // SEV-ES request is the version negotiation.
    const Case cases[] = {
        {"SEV: no protocol", sev_enabled, 0},
        {"SEV-ES: protocol agreed", sev_es, 1},
        {"SEV status bit 0 clear: no mask", 0x0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        sev_processor(c.status, false);
        sev_snp_init_boot(&block);
        EXPECT_EQ(sev_status_copy, c.status);
        EXPECT_EQ(encryption_mask, c.status & 1 ? u64{1} << 51 : 0);
        EXPECT_EQ(requests().size(), c.requests);
        EXPECT_EQ(snp_touch_after_validate, 1);
    }
}

TEST_F(snp_boot, snp_guest_at_vmpl0_keeps_the_cpuid_page_found_through_the_chain) {
    sev_processor(sev_snp);
    place({});
    chain_to_blob(blob_at);
    sev_snp_init_boot(&block);
    EXPECT_EQ(block.cc_blob_location, blob_at);
    EXPECT_EQ(snp_cpuid_copy.count, 3u);
    EXPECT_EQ(cpuid_std_max, 0x10u);
    EXPECT_EQ(cpuid_hv_max, 0u);
    EXPECT_EQ(cpuid_ext_max, 0x8000'0021u);
    EXPECT_EQ(svsm_vmpl, 0);
    EXPECT_EQ(snp_cpuid_copy.entries[2].eax, 0x1'000Fu);  // no SVSM bit
    EXPECT_EQ(ghcb_protocol_version, 2);
    EXPECT_EQ(encryption_mask, u64{1} << 51);
    EXPECT_EQ(snp_touch_after_validate, 0);
    // One RMPADJUST, on the boot GHCB page, is how the guest learns its privilege level. It runs
    // at VMPL 0 here, so no SVSM is looked for.
    ASSERT_EQ(fake::fake_sev.rmpadjusted.size(), 1u);
    EXPECT_EQ(fake::fake_sev.rmpadjusted[0], reinterpret_cast<uptr>(&boot_ghcb_page));
    // The feature query being last also shows that no termination was requested.
    EXPECT_EQ(last_request(), ghcb_hv_features_request);
}

TEST_F(snp_boot, the_efi_configuration_table_names_the_blob_before_the_chain) {
    sev_processor(sev_snp);
    place({});
    chain_to_blob(0x5555'0000);  // would be a bad blob
    block.efi_loader_info.loader_tag = loader_tag_efi64;
    set_system_table_address(block, system_table_at);
    // Offsets 0x68 and 0x70 of the EFI system table hold the number of configuration entries and
    // the address of their array.
    memory.put(system_table_at + 0x68, u32{2});
    memory.put(system_table_at + 0x70, config_table_at);
    const efi_guid_halves guid = guid_halves(CC_BLOB_CONFIG_GUID);
    // An entry is three quadwords: two GUID halves and a table address. The unrelated first entry
    // must be skipped by its full 24 bytes to reach the blob's.
    const u64 entries[] = {1, 2, 0x9999, guid.low, guid.high, blob_at};
    memory.put(config_table_at, entries);
    sev_snp_init_boot(&block);
    EXPECT_EQ(block.cc_blob_location, blob_at);
    EXPECT_EQ(snp_cpuid_copy.count, 3u);
}

TEST_F(snp_boot, a_chain_record_without_an_address_is_no_blob) {
    struct Case {
        const char* name;
        u32 address;
        u32 payload_bytes;
    };
    // The bytes after a short payload belong to whatever follows the record.
    const Case cases[] = {{"address 0", 0, 4}, {"payload of 3 bytes", blob_at, 3}, {"no payload", blob_at, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        sev_processor(sev_snp);
        place({});
        chain_to_blob(c.address, c.payload_bytes);
        sev_snp_init_boot(&block);
        EXPECT_EQ(block.cc_blob_location, 0u);
        EXPECT_EQ(snp_cpuid_copy.count, 0u);
        // Finding no blob is not an error: the guest goes on and still gets its encryption mask.
        EXPECT_EQ(encryption_mask, u64{1} << 51);
    }
}

TEST_F(snp_boot, an_svsm_is_taken_from_the_secrets_page) {
    sev_processor(sev_snp);
    fake::fake_sev.guest_vmpl = 2;
    // 0x21 is bit 0, SEV-SNP, plus bit 5, which a guest under an SVSM needs.
    fake::fake_sev.features = 0x21;
    place({});
    chain_to_blob(blob_at);
    sev_snp_init_boot(&block);
    EXPECT_EQ(svsm_vmpl, 2);
    EXPECT_EQ(svsm_ca_address, calling_area_at);
    // The SVSM bit is added to the copied table, not to the firmware's page: 0x1000F becomes
    // 0x1001000F. The other entries stay as they were.
    EXPECT_EQ(snp_cpuid_copy.entries[2].eax, 0x1'000Fu | 1u << 28);
    EXPECT_EQ(snp_cpuid_copy.entries[0].eax, 0x10u);
}

TEST_F(snp_boot, malformed_firmware_data_or_missing_support_terminates) {
    struct Case {
        const char* name;
        firmware_pages pages;
        bool at_vmpl0;
        u64 features;
        u64 request;
    };
    // Builds a good set of pages and applies a single change, so a case can fail for one reason
    // only.
    auto with = [](auto change) {
        firmware_pages p;
        change(p);
        return p;
    };
    // Counts 0 and 65 lie just outside the accepted range of 1 to 64. Cases about the secrets page
    // run below VMPL 0, since it is consulted only there. The last two keep good pages and take
    // away feature bit 5 or bit 0 instead.
    const Case cases[] = {
        {"signature not AMDE", with([](auto& p) { p.signature = 0x45444D42; }), true, 1, terminate_request(0, 2)},
        {"cpuid page base 0", with([](auto& p) { p.cpuid_base = 0; }), true, 1, terminate_request(1, 4)},
        {"cpuid page short", with([](auto& p) { p.cpuid_length = 4095; }), true, 1, terminate_request(1, 4)},
        {"count 0", with([](auto& p) { p.count = 0; }), true, 1, terminate_request(1, 4)},
        {"count 65", with([](auto& p) { p.count = 65; }), true, 1, terminate_request(1, 4)},
        {"secrets page base 0", with([](auto& p) { p.secrets_base = 0; }), false, 0x21, terminate_request(1, 6)},
        {"secrets page length", with([](auto& p) { p.secrets_length = 8192; }), false, 0x21,
         terminate_request(1, 6)},
        {"svsm base 0", with([](auto& p) { p.svsm_base = 0; }), false, 0x21, terminate_request(1, 7)},
        {"guest vmpl 0", with([](auto& p) { p.guest_vmpl = 0; }), false, 0x21, terminate_request(1, 8)},
        {"calling area unaligned", with([](auto& p) { p.calling_area = calling_area_at + 8; }), false, 0x21,
         terminate_request(1, 9)},
        {"svsm without hypervisor feature 5", {}, false, 0x1, terminate_request(1, 3)},
        {"hypervisor without SEV-SNP", {}, true, 0x20, terminate_request(0, 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        sev_processor(sev_snp);
        fake::fake_sev.guest_vmpl = c.at_vmpl0 ? 0 : 2;
        fake::fake_sev.features = c.features;
        place(c.pages);
        chain_to_blob(blob_at);
        EXPECT_THROW(sev_snp_init_boot(&block), fake::cpu_halted);
        EXPECT_EQ(last_request(), c.request);
        // The mask is still 0 after each failure, so it must be set only once these checks have
        // passed.
        EXPECT_EQ(encryption_mask, 0u);
    }
}

TEST_F(snp_boot, count_64_is_accepted) {
    sev_processor(sev_snp);
    place({.count = 64});
    chain_to_blob(blob_at);
    sev_snp_init_boot(&block);
    EXPECT_EQ(snp_cpuid_copy.count, 64u);
}

TEST_F(snp_boot, snp_needs_protocol_version_2_and_a_feature_reply) {
    struct Case {
        const char* name;
        u64 sev_info_reply;
        u64 features_reply;
        u64 request;
    };
    // In the version reply the highest version starts at bit 48 and the lowest at bit 32. Version
    // 1 alone is agreed but too old for SEV-SNP, while a reply of 0 agrees on nothing and ends
    // with code 1. The third case offers features 0x1 under code 0x082, which is not the feature
    // reply.
    const Case cases[] = {
        {"only version 1", u64{1} << 48 | u64{1} << 32 | ghcb_sev_info_reply, 0, terminate_request(0, 2)},
        {"no protocol at all", 0, 0, terminate_request(0, 1)},
        {"feature reply code wrong", u64{2} << 48 | u64{1} << 32 | ghcb_sev_info_reply, 0x1000 | 0x082,
         terminate_request(0, 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // No blob is placed: the status register alone makes the guest need version 2 and the
        // feature list.
        sev_processor(sev_snp);
        fake::fake_sev.msr_reply = [&c](u64 request, u64) {
            return (request & ghcb_code_mask) == ghcb_sev_info_request ? c.sev_info_reply : c.features_reply;
        };
        EXPECT_THROW(sev_snp_init_boot(&block), fake::cpu_halted);
        EXPECT_EQ(last_request(), c.request);
    }
}

// RMPADJUST is an undefined opcode outside an SEV-SNP guest: SEV_STATUS must
// say SEV-SNP before the blob is acted on. Only an SEV-ES guest has the MSR
// protocol to ask for its end; the others just stop.
TEST_F(snp_boot, a_blob_in_a_guest_without_snp_stops_before_any_snp_instruction) {
    struct Case {
        const char* name;
        u64 status;
        std::vector<u64> requests;
    };
    const Case cases[] = {
        {"SEV-ES", sev_es, {terminate_request(0, 2)}},
        {"SEV", sev_enabled, {}},
        {"SEV not enabled", 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        sev_processor(c.status);
        place({});
        chain_to_blob(blob_at);
        EXPECT_THROW(sev_snp_init_boot(&block), fake::cpu_halted);
        // Compares the whole list: the SEV-ES guest sends its termination without negotiating a
        // version first.
        EXPECT_EQ(requests(), c.requests);
        EXPECT_TRUE(fake::fake_sev.rmpadjusted.empty());
        EXPECT_EQ(block.cc_blob_location, 0u);
        EXPECT_EQ(encryption_mask, 0u);
    }
}

// The block's field holds 32 bits; a blob above 4 GiB cannot be named there,
// and a cut address would send the kernel proper to another page.
TEST_F(snp_boot, a_blob_above_4_gib_terminates_instead_of_being_published_cut) {
    sev_processor(sev_snp);
    place({});
    // A heap copy serves as the high blob, since its host address normally lies above 4 GiB; the
    // assertion below stops the test where it does not. Only the EFI table can name it, because a
    // chain record carries 32 bits.
    auto high_blob = std::make_unique<cc_blob>();
    *high_blob = boot_read<cc_blob>(blob_at);
    const u64 high_at = reinterpret_cast<uptr>(high_blob.get());
    ASSERT_GT(high_at, u64{0xFFFF'FFFF});
    block.efi_loader_info.loader_tag = loader_tag_efi64;
    set_system_table_address(block, system_table_at);
    memory.put(system_table_at + 0x68, u32{1});
    memory.put(system_table_at + 0x70, config_table_at);
    const efi_guid_halves guid = guid_halves(CC_BLOB_CONFIG_GUID);
    const u64 entries[] = {guid.low, guid.high, high_at};
    memory.put(config_table_at, entries);
    EXPECT_THROW(sev_snp_init_boot(&block), fake::cpu_halted);
    EXPECT_EQ(last_request(), terminate_request(0, 2));
    EXPECT_EQ(block.cc_blob_location, 0u);
    EXPECT_EQ(snp_cpuid_copy.count, 0u);
}

TEST_F(snp_boot, refused_features_are_those_outside_the_supported_set_of_an_snp_guest) {
    struct Case {
        u64 status;
        u64 refused;
    };
    // Bit 2, SEV-SNP, must be set before anything is refused: 0x7 | 0x8 yields 0x8, but 0x3 | 0x8
    // yields 0. In the last case the supported bits of 0x824B87 drop out and bits 4 and 40 remain.
    const Case cases[] = {
        {0x7 | 0x8, 0x8},
        {0x3 | 0x8, 0},
        {0x82'4B87, 0},
        {0x82'4B87 | u64{1} << 40 | 0x10, u64{1} << 40 | 0x10},
    };
    for (const Case& c : cases) EXPECT_EQ(snp_refused_feature_bits(c.status), c.refused) << std::hex << c.status;
}

TEST_F(snp_boot, refused_features_are_reported_through_the_ghcb_page) {
    // The page as the exits before left it: set up zeroed, with stale exit
    // fields and valid bits.
    alignas(4096) static GHCB page;
    std::memset(&page, 0, sizeof page);
    // Stale contents that would reach the hypervisor if the report did not clear the bitmap and
    // rewrite all three exit fields.
    page.sw_exitcode = page.sw_exitinfo1 = page.sw_exitinfo2 = 0xAAAA'AAAA'AAAA'AAAA;
    page.valid_bitmap[0] = page.valid_bitmap[1] = ~u64{0};
    sev_status_copy = sev_snp | 0x8;
    ghcb_protocol_version = 2;
    active_ghcb = reinterpret_cast<uptr>(&page);
    EXPECT_THROW(snp_features_enforce(), fake::cpu_halted);
    ASSERT_EQ(fake::fake_sev.exits.size(), 1u);
    const GHCB& sent = fake::fake_sev.exits[0];
    EXPECT_EQ(sent.sw_exitcode, 0x8000'FFFEu);
    // Reason set 0 is in the low 4 bits and reason code 2 above them: 2 << 4 = 0x20.
    EXPECT_EQ(sent.sw_exitinfo1, 0x20u);
    EXPECT_EQ(sent.sw_exitinfo2, 0x8u);
    // Exit code, info 1 and info 2 are quadwords 0x72, 0x73 and 0x74.
    EXPECT_EQ(sent.valid_bitmap[0], 0u);
    // 0x72 is 114, so bit 50 of the second word; 7 marks it and the next two.
    EXPECT_EQ(sent.valid_bitmap[1], u64{7} << (0x72 - 64));
    // The page's address is itself the MSR value. Its 4096-byte alignment keeps the low 12 bits,
    // where a protocol code would be, at 0.
    EXPECT_EQ(requests(), std::vector<u64>{reinterpret_cast<uptr>(&page)});
    ASSERT_EQ(fake::fake_sev.terminations.size(), 1u);
    EXPECT_EQ(fake::fake_sev.terminations[0].reason_set, 0u);
    EXPECT_EQ(fake::fake_sev.terminations[0].reason_code, 2u);
    EXPECT_EQ(fake::fake_sev.terminations[0].refused_features, 0x8u);
}

TEST_F(snp_boot, feature_refusal_without_a_way_to_report_it_terminates) {
    struct Case {
        const char* name;
        u64 status;
        u16 version;
        usize requests;
        u64 request;
    };
    // Bit 7 is supported, and an SEV-ES guest is not held to the list, so both return. Version 1
    // cannot carry the refused bits through the page, so the MSR request is used.
    const Case cases[] = {
        {"nothing refused", sev_snp | 0x80, 2, 0, 0},
        {"not SEV-SNP", sev_es | 0x8, 2, 0, 0},
        {"protocol version 1", sev_snp | 0x8, 1, 1, terminate_request(0, 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        sev_status_copy = c.status;
        ghcb_protocol_version = c.version;
        if (c.requests == 0) {
            snp_features_enforce();
        } else {
            EXPECT_THROW(snp_features_enforce(), fake::cpu_halted);
        }
        EXPECT_EQ(requests().size(), c.requests);
        EXPECT_EQ(last_request(), c.request);
    }
}

TEST_F(snp_boot, the_cc_pages_join_the_map_and_the_new_map_is_proven_encrypted) {
    struct Case {
        const char* name;
        u64 status;
        u64 mask;
        bool mapped;
        int cr3_writes;
    };
    // Only an SEV-SNP guest gets the CC pages mapped, but the encryption check runs for both
    // guests that have a mask.
    const Case cases[] = {
        {"SEV-SNP", sev_snp, u64{1} << 51, true, 2},
        {"SEV-ES: no CC pages", sev_es, u64{1} << 51, false, 2},
        {"not a guest", 0, 0, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        start_boot_map();
        place({});
        block.cc_blob_location = blob_at;
        active_boot_block = reinterpret_cast<uptr>(&block);
        sev_status_copy = c.status;
        encryption_mask = c.mask;
        // Removes bit 51 from the address bits, giving 0x0007FFFFFFFFFFFF, so the encryption bit
        // is not taken for part of an address.
        physical_address_mask = 0x000F'FFFF'FFFF'FFFF & ~c.mask;  // as the start-up leaves it
        fake::fake_cpu.cr[3] = 0x5000;
        fake::fake_cpu.cr[4] = 0xA0;
        // The first RDRAND fails, so the check has to try again to get its test value.
        fake::fake_cpu.rdrand_succeeds = {false, true};
        snp_map_cc_pages(0x9000);
        // Both pages lie below 2 MiB, so they share entry 0 of the lowest table: 0x101000 >> 21 is
        // 0.
        for (u64 page : {blob_at, cpuid_page_at})
            EXPECT_EQ(boot_map_entry(page) & (pte_present | pte_large), c.mapped ? pte_present | pte_large : 0)
                << std::hex << page;
        // The count covers writes to all control registers: CR3 goes to the new table and back,
        // and CR4 is changed and restored, four in all.
        EXPECT_EQ(fake::fake_cpu.count(fake::cpu_op::write_cr), c.cr3_writes * 2);
        EXPECT_EQ(fake::fake_cpu.cr[3], 0x5000u);
        EXPECT_EQ(fake::fake_cpu.cr[4], 0xA0u);
        // The block is a member of this fixture and dies with it, so the global must not keep its
        // address for later tests.
        active_boot_block = 0;
        physical_address_mask = 0x000F'FFFF'FFFF'FFFF;
    }
}

// A table that maps the scratch word shared reads back the hypervisor's view
// of it, not what was written: the check halts on a stack no one can use.
TEST_F(snp_boot, a_map_that_reads_back_another_value_halts_on_the_top_stack) {
    sev_status_copy = sev_snp;
    encryption_mask = u64{1} << 51;
    fake::fake_cpu.cr[3] = 0x5000;
    fake::fake_cpu.cr[4] = 0xA0;
    fake::fake_cpu.rdrand_succeeds = {true};
    fake::fake_cpu.rdrand_value = 0x1234'5678'9ABC'DEF0;
    // Fires only on the switch to the table under test. The low byte 0xF0 of the written value
    // becomes 0x0F, so the comparison fails; the switch back to 0x5000 changes nothing.
    fake::fake_cpu.on_write_cr = [](int n, u64 value) {
        if (n == 3 && value == 0x9000) cbit_check_scratch = cbit_check_scratch ^ 0xFF;
    };
    EXPECT_THROW(sev_check_cbit_mapping(0x9000), fake::cpu_halted);
    ASSERT_FALSE(fake::fake_cpu.log.empty());
    EXPECT_EQ(fake::fake_cpu.log.back().op, fake::cpu_op::halt_forever);
    EXPECT_EQ(fake::fake_cpu.log.back().a, 0xFFFF'FFFF'FFFF'F000u);
    // Both registers hold their old values again, so the halt happens under the old table, not the
    // one that failed.
    EXPECT_EQ(fake::fake_cpu.cr[3], 0x5000u);
    EXPECT_EQ(fake::fake_cpu.cr[4], 0xA0u);
}

}  // namespace
