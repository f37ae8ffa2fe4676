// SEV-ES and SEV-SNP guests booting through the start-up's own steps, on the
// fake SEV platform: the processor raises #VC for CPUID and port I/O through
// whatever table the start-up has loaded, the hypervisor answers through the
// MSR protocol and the GHCB page, page states live in the reverse map and an
// SVSM validates for a guest below VMPL0. Every refusal or malformed answer
// must end in the guest's termination request, never in a hang or a boot
// that goes on as if it had been answered.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "coco/accept_memory.hpp"
#include "coco/cc_blob.hpp"
#include "coco/ghcb_msr.hpp"
#include "coco/ghcb_page.hpp"
#include "coco/sev_boot.hpp"
#include "coco/sev_probe.hpp"
#include "coco/snp_pages.hpp"
#include "extract/console.hpp"
#include "extract/cpu_flags.hpp"
#include "extract/port_io.hpp"
#include "extract/serial.hpp"
#include "image/extension_chain.hpp"
#include "image/image_layout.hpp"
#include "startup/ident_map.hpp"
#include "startup/interrupts.hpp"
#include "startup/paging_levels.hpp"
#include "tests/coco/sev_guest_state.hpp"
#include "tests/fakes/fake_cpu.hpp"
#include "tests/fakes/fake_ports.hpp"
#include "tests/fakes/fake_sev.hpp"
#include "tests/fakes/fake_physical_memory.hpp"

namespace {

using fake::fake_cpu;
using fake::fake_sev;
using fake::page_state;

constexpr u64 status_es = 0x3;
constexpr u64 status_snp = 0x7;

// Where the firmware of these guests leaves its pages (below 4 GiB, as the
// chain's 32-bit address of the blob needs).
constexpr u64 blob_at = 0x10'0000;
constexpr u64 cpuid_page_at = 0x10'1000;
constexpr u64 secrets_at = 0x10'3000;

// The image's page-table area, and memory of the guest's own that it owns
// as private pages.
alignas(4096) u8 page_table_area_pages[page_table_area_size];
alignas(4096) u8 svsm_calling_area[4096];
alignas(4096) u8 other_calling_area[4096];
// The loader's extension record that names the blob: in the guest's own
// memory, which the start-up maps for itself.
alignas(8) u8 chain_record[64];

u64 address(const void* p) { return reinterpret_cast<uptr>(p); }

struct snp_firmware {
    u32 count = 5;
    u32 leaf_8000001f_eax = 0x1A;  // SEV, SEV-ES, SEV-SNP
    u8 guest_vmpl = 0;             // 0: no SVSM in the secrets page
};

class SevGuest : public ::testing::Test {
protected:
    void SetUp() override {
        fake_cpu.reset();
        fake_sev.reset();
        fake::fake_ports.reset();
        fake::fake_ports.install();
        uart = &fake::fake_ports.attach_uart(0x3F8);
        reset_sev_guest_state();
        cc_platform_probed = 0;
        tdx_guest_detected = 0;
        cpu_feature_state = {};
        serial_port_base = 0;
        text_columns = text_rows = 0;
        paging_5level_enabled = 0;
        top_level_index_shift = 39;
        p4d_entry_count = 1;
        std::memset(&block, 0, sizeof block);
        memory.add(blob_at, 0x5000);
    }
    void TearDown() override {
        active_ghcb = 0;
        active_boot_block = 0;
        serial_port_base = 0;
    }

    // The machine the hypervisor runs the guest on, as it reports it: SEV
    // with the encryption bit at `cbit`, RDRAND, and a few standard leaves.
    void machine(u64 status, u32 cbit = 51) {
        fake_cpu.set_cpuid(0x0, 0, {0x10, 0x6874'7541, 0x444D'4163, 0x6974'6E65});
        fake_cpu.set_cpuid(0x1, 0, {0x00A0'0F11, 0x0708'0800, 1u << 30, 0x178B'FBFF});
        fake_cpu.set_cpuid(0x8000'0000, 0, {0x8000'0021, 0, 0, 0});
        fake_cpu.set_cpuid(0x8000'001F, 0, {0x1A, 1u << 31 | cbit, 0x1FD, 0x64});
        fake_cpu.msrs[sev_status_msr_number] = status;
        fake_cpu.msrs[ghcb_msr_number] = 0;
        fake_cpu.rdrand_succeeds = std::vector<bool>(64, true);
        fake_cpu.rdrand_value = 0x0123'4567'89AB'CDEF;
        fake_cpu.vc_intercepts = true;
    }

    // A CC blob named through the chain, its CPUID page (standard leaves up
    // to 0x10, leaf 1, extended leaves up to 0x80000021, the SEV leaf with
    // the encryption bit at 51) and its secrets page.
    void firmware(const snp_firmware& f = {}) {
        cc_blob blob{};
        blob.blob_signature = cc_blob_magic;
        blob.secrets_page_base = secrets_at;
        blob.secrets_page_length = 4096;
        blob.cpuid_page_base = cpuid_page_at;
        blob.cpuid_page_length = 4096;
        memory.put(blob_at, blob);
        memory.put(cpuid_page_at, f.count);
        const snp_cpuid_entry entries[] = {
            {0x0, 0, 0, 0, 0x10, 0x6874'7541, 0x444D'4163, 0x6974'6E65, 0},
            {0x1, 0, 0, 0, 0x00A0'0F11, 0x0008'0800, 1u << 30, 0x178B'F9FF, 0},
            {0x8000'0000, 0, 0, 0, 0x8000'0021, 0, 0, 0, 0},
            {0x8000'001F, 0, 0, 0, f.leaf_8000001f_eax, 1u << 31 | 51, 0x1FD, 0x64, 0},
            {0xB, 0, 0, 0, 0x1, 0x1, 0x100, 0, 0},
        };
        memory.put(cpuid_page_at + 16, entries);
        memory.put(secrets_at + secrets_svsm_base_offset, u64{f.guest_vmpl ? 0x7000'0000u : 0});
        memory.put(secrets_at + secrets_svsm_calling_area_offset, address(svsm_calling_area));
        memory.put(secrets_at + secrets_svsm_guest_vmpl_offset, f.guest_vmpl);
        extension_record record{};
        record.extension_kind = static_cast<u32>(extension_kind::ext_cc_blob);
        record.payload_bytes = 4;
        const u32 blob_address = blob_at;
        std::memset(chain_record, 0, sizeof chain_record);
        std::memcpy(chain_record, &record, sizeof record);
        std::memcpy(chain_record + extension_payload_offset, &blob_address, sizeof blob_address);
        block.boot_protocol_header.extension_chain = address(chain_record);
    }

    // Firmware and platform of a guest at VMPL2 under an SVSM at VMPL0, with
    // a hypervisor that supports it.
    void svsm_guest() {
        firmware({.guest_vmpl = 2});
        fake_sev.guest_vmpl = 2;
        fake_sev.svsm_calling_area = address(svsm_calling_area);
        fake_sev.features = 0x21;
    }

    // The 64-bit entry's steps: the first table, then the SEV start-up.
    void first_stage() {
        load_first_stage_idt();
        sev_snp_init_boot(&block);
    }

    // The relocated start-up's steps up to the console: the second table,
    // the identity map (with the CC pages and the feature refusal), and the
    // serial console on the port routines that trap.
    void second_stage() {
        load_second_stage_idt();
        const running_image_extent image{address(&boot_ghcb_page), address(&boot_ghcb_page) + 0x20'0000,
                                          address(page_table_area_pages)};
        setup_identity_map(&block, image);
        port_io_table = {port_read_byte, port_write_byte, port_write_word};
        serial_port_setup(0x3F8, 115200);
    }

    void expect_terminated(u32 reason_set, u32 reason_code) {
        ASSERT_FALSE(fake_sev.terminations.empty());
        EXPECT_EQ(fake_sev.terminations.back().reason_set, reason_set);
        EXPECT_EQ(fake_sev.terminations.back().reason_code, reason_code);
    }

    usize msr_requests(u64 code) const {
        usize n = 0;
        for (u64 r : fake_sev.requests)
            if ((r & ghcb_code_mask) == code) ++n;
        return n;
    }

    boot_parameter_block block;
    fake_physical_memory memory;
    fake::fake_uart* uart = nullptr;
};

TEST_F(SevGuest, AnSevEsGuestTakesCpuidAndConsoleOutputThroughVc) {
    machine(status_es);
    first_stage();
    // Every CPUID of the SEV start-up trapped and was asked register by
    // register through the MSR protocol.
    EXPECT_GE(fake_cpu.count(fake::cpu_op::vc), 3);
    EXPECT_EQ(msr_requests(ghcb_cpuid_request), 4 * static_cast<usize>(fake_cpu.count(fake::cpu_op::vc)));
    EXPECT_EQ(sev_status_copy, status_es);
    EXPECT_EQ(ghcb_protocol_version, 2);
    EXPECT_EQ(encryption_mask, u64{1} << 51);
    EXPECT_EQ(fake_sev.exits.size(), 0u);

    second_stage();
    console_put_string("Decompressing Linux...\n");
    EXPECT_EQ(uart->sent, "Decompressing Linux...\r\n");
    // The UART saw the byte accesses the console made, none wider.
    for (const fake::port_access& a : fake::fake_ports.accesses(0x3F8, 8)) {
        EXPECT_NE(a.op, fake::port_op::write_word) << a.port;
    }
    // The first port access set the page up; every access went through it.
    EXPECT_EQ(active_ghcb, address(&boot_ghcb_page));
    EXPECT_GT(fake_sev.exits.size(), uart->sent.size());
    EXPECT_EQ(fake_cpu.count(fake::cpu_op::in) + fake_cpu.count(fake::cpu_op::out),
              static_cast<int>(fake_sev.exits.size()));

    // CPUID of this stage asks through the page with the whole request.
    const arch::cpuid_result leaf1 = arch::cpuid(1, 0);
    EXPECT_EQ(leaf1.ebx, 0x0708'0800u);
    EXPECT_EQ(fake_sev.exits.back().sw_exitcode, 0x72u);
    fake_cpu.tsc = 0x1234'5678'9ABC;
    EXPECT_EQ(arch::rdtsc(), 0x1234'5678'9ABCu);
    EXPECT_EQ(fake_sev.exits.back().sw_exitcode, 0x6Eu);
    EXPECT_TRUE(fake_sev.terminations.empty());

    // Before the kernel proper runs: the page private and unmapped again,
    // and no table left that a #VC could go through.
    teardown_boot_exceptions();
    EXPECT_EQ(active_ghcb, 0u);
    EXPECT_THROW(arch::cpuid(1, 0), fake::cpu_fault);
}

// Before the relocated start-up there is no console and no GHCB page: only
// CPUID is carried out, and anything else that traps ends the guest.
TEST_F(SevGuest, TheFirstStageCarriesOutCpuidOnly) {
    machine(status_es);
    first_stage();
    EXPECT_THROW(arch::outb('x', 0x3F8), fake::cpu_halted);
    expect_terminated(0, 0);
    EXPECT_TRUE(fake_sev.exits.empty());
    EXPECT_EQ(active_ghcb, 0u);
}

TEST_F(SevGuest, AnSevEsHypervisorThatRefusesOrAnswersWronglyEndsTheGuest) {
    struct Case {
        const char* name;
        bool in_first_stage;
        void (*hypervisor)();
        u32 reason_code;
    };
    const Case cases[] = {
        {"no protocol version the guest speaks", true, [] { fake_sev.protocol_min = 3; fake_sev.protocol_max = 4; }, 1},
        {"the extended leaves hidden", true,
         [] { fake_cpu.set_cpuid(0x8000'0000, 0, {0x8000'001E, 0, 0, 0}); }, 0},
        {"a CPUID register refused",
         true,
         [] {
             fake_sev.msr_reply = [](u64 request, u64 honest) {
                 return (request & 0xFFF) == ghcb_cpuid_request && ((request >> 30) & 3) == 2 ? honest + 1 : honest;
             };
         },
         0},
        {"a port write refused", false, [] { fake_sev.exit_reply = [](GHCB* page) { page->sw_exitinfo1 = 2; }; }, 0},
        {"a port read without RAX", false,
         [] {
             fake_sev.exit_reply = [](GHCB* page) {
                 if (page->sw_exitinfo1 == 0 && (fake_sev.exits.back().sw_exitinfo1 & 1)) page->valid_bitmap[0] = 0;
             };
         },
         0},
        {"an exception to forward", false,
         [] {
             fake_sev.exit_reply = [](GHCB* page) {
                 page->sw_exitinfo1 = 1;
                 page->sw_exitinfo2 = 0x8000'0B0D;
             };
         },
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        machine(status_es);
        if (c.in_first_stage) {
            c.hypervisor();
            EXPECT_THROW(first_stage(), fake::cpu_halted);
        } else {
            first_stage();
            c.hypervisor();
            EXPECT_THROW(second_stage(), fake::cpu_halted);
            EXPECT_EQ(serial_port_base, 0u);
        }
        expect_terminated(0, c.reason_code);
        EXPECT_EQ(fake_cpu.log.back().op, fake::cpu_op::halt_forever);
    }
}

TEST_F(SevGuest, AnSnpGuestTrustsTheFirmwaresCpuidTableAndValidatesWhatItShares) {
    // The hypervisor claims another encryption bit; the table the firmware
    // vouched for wins once it is read.
    machine(status_snp, 47);
    firmware();
    first_stage();
    EXPECT_EQ(block.cc_blob_location, blob_at);
    EXPECT_EQ(snp_cpuid_copy.count, 5u);
    EXPECT_EQ(encryption_mask, u64{1} << 51);
    EXPECT_EQ(svsm_vmpl, 0);
    EXPECT_EQ(fake_sev.rmpadjusted.size(), 1u);
    const usize asked_before_the_table = msr_requests(ghcb_cpuid_request);
    EXPECT_EQ(arch::cpuid(0x8000'001F, 0).ebx & 0x3F, 51u);
    EXPECT_EQ(msr_requests(ghcb_cpuid_request), asked_before_the_table);

    second_stage();
    // The page went shared the way the reverse map allows: rescinded, then
    // changed, then registered before the first exit through it.
    const u64 page = address(&boot_ghcb_page);
    EXPECT_EQ(fake_sev.state(page), page_state::shared);
    ASSERT_FALSE(fake_sev.pvalidated.empty());
    EXPECT_EQ(fake_sev.pvalidated[0].address, page);
    EXPECT_FALSE(fake_sev.pvalidated[0].validate);
    EXPECT_EQ(fake_sev.registered_ghcb, page);
    console_put_string("early console\n");
    EXPECT_EQ(uart->sent, "early console\r\n");

    // Leaf 1 from the table, with the APIC ID that only the hypervisor knows.
    const arch::cpuid_result leaf1 = arch::cpuid(1, 0);
    EXPECT_EQ(leaf1.eax, 0x00A0'0F11u);
    EXPECT_EQ(leaf1.ebx, 0x0708'0800u);
    EXPECT_EQ(leaf1.edx, 0x178B'F9FFu | 1u << 9);

    teardown_boot_exceptions();
    EXPECT_EQ(fake_sev.state(page), page_state::private_validated);
    EXPECT_TRUE(fake_sev.terminations.empty());
}

TEST_F(SevGuest, AnSnpGuestAcceptsUnalignedRangesPageByPage) {
    machine(status_snp);
    firmware();
    first_stage();
    second_stage();
    // Memory the firmware left unaccepted: not yet the guest's.
    auto* unaccepted = static_cast<u8*>(std::aligned_alloc(0x1000, 0x4000));
    const u64 start = address(unaccepted);
    fake_sev.set_state(start, start + 0x4000, page_state::shared);
    accept_memory_range(start + 0x800, start + 0x2800);
    EXPECT_EQ(fake_sev.state(start), page_state::private_validated);
    EXPECT_EQ(fake_sev.state(start + 0x1000), page_state::private_validated);
    EXPECT_EQ(fake_sev.state(start + 0x2000), page_state::private_validated);
    EXPECT_EQ(fake_sev.state(start + 0x3000), page_state::shared);
    EXPECT_EQ(tdx_guest_detected, 0);
    EXPECT_TRUE(fake_sev.terminations.empty());

    // A hypervisor that acknowledges a change it did not make leaves a
    // validated page validated: the validation finds it unchanged.
    fake_sev.psc_lies = true;
    EXPECT_THROW(accept_memory_range(start, start + 0x1000), fake::cpu_halted);
    expect_terminated(1, 2);
    std::free(unaccepted);
}

// The EFI stub accepts memory before the SEV start-up has run, while the
// firmware still answers #VC: the SVSM is known only from CPUID and its
// calling-area MSR.
TEST_F(SevGuest, BeforeTheStartUpTheSvsmIsFoundThroughCpuidAndItsMsr) {
    machine(status_snp);
    fake_cpu.vc_intercepts = false;
    fake_cpu.set_cpuid(0x8000'001F, 0, {0x1A | 1u << 28, 1u << 31 | 51, 0x1FD, 0x64});
    fake_cpu.msrs[0xC001'F000] = address(svsm_calling_area);
    fake_sev.guest_vmpl = 2;
    fake_sev.svsm_calling_area = address(svsm_calling_area);
    auto* unaccepted = static_cast<u8*>(std::aligned_alloc(0x1000, 0x2000));
    const u64 start = address(unaccepted);
    fake_sev.set_state(start, start + 0x2000, page_state::shared);
    accept_memory_range(start, start + 0x2000);
    EXPECT_EQ(svsm_ca_address, address(svsm_calling_area));
    EXPECT_NE(svsm_vmpl, 0);
    EXPECT_EQ(fake_sev.state(start), page_state::private_validated);
    EXPECT_EQ(fake_sev.state(start + 0x1000), page_state::private_validated);
    ASSERT_EQ(fake_sev.pvalidated.size(), 2u);
    EXPECT_TRUE(fake_sev.pvalidated[0].by_svsm && fake_sev.pvalidated[1].by_svsm);
    std::free(unaccepted);
}

TEST_F(SevGuest, AnSnpGuestEndsOnEveryRefusal) {
    struct Case {
        const char* name;
        snp_firmware firmware;
        bool under_svsm;
        void (*platform)();
        u32 reason_set, reason_code;
    };
    const Case cases[] = {
        {"CPUID page with 65 entries", {.count = 65}, false, [] {}, 1, 4},
        {"hypervisor without SEV-SNP", {}, false, [] { fake_sev.features = 0; }, 0, 2},
        {"page-state change refused", {}, false, [] { fake_sev.psc_accepted = false; }, 1, 1},
        {"registration answered for another page", {}, false,
         [] {
             fake_sev.msr_reply = [](u64 request, u64 honest) {
                 return (request & 0xFFF) == ghcb_gpa_register_request ? honest + 0x1000 : honest;
             };
         },
         1, 0},
        {"the image's page in a 2 MiB map entry", {}, false,
         [] { fake_sev.large_pages = {address(&boot_ghcb_page) & ~u64{0x1F'FFFF}}; }, 1, 2},
        {"hypervisor without the SVSM feature", {}, true, [] { fake_sev.features = 0x1; }, 1, 3},
        {"SVSM refuses the call", {}, true, [] { fake_sev.svsm_answers = {fake::svsm_invalid_parameter}; }, 1, 2},
        {"SVSM leaves the call pending", {}, true, [] { fake_sev.svsm_leaves_pending = true; }, 1, 2},
        {"SVSM watches another calling area", {}, true,
         [] { fake_sev.svsm_calling_area = address(other_calling_area); }, 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        machine(status_snp);
        if (c.under_svsm) {
            svsm_guest();
        } else {
            firmware(c.firmware);
        }
        c.platform();
        EXPECT_THROW(
            {
                first_stage();
                second_stage();
            },
            fake::cpu_halted);
        expect_terminated(c.reason_set, c.reason_code);
        EXPECT_EQ(serial_port_base, 0u);
    }
}

TEST_F(SevGuest, AnSnpGuestReportsFeaturesItCannotRunWithThroughThePage) {
    // SEV_STATUS bit 3 (alternate injection) is not among the supported ones.
    machine(status_snp | 0x8);
    firmware();
    first_stage();
    EXPECT_THROW(second_stage(), fake::cpu_halted);
    ASSERT_EQ(fake_sev.terminations.size(), 1u);
    EXPECT_EQ(fake_sev.terminations[0].reason_set, 0u);
    EXPECT_EQ(fake_sev.terminations[0].reason_code, 2u);
    EXPECT_EQ(fake_sev.terminations[0].refused_features, 0x8u);
    EXPECT_EQ(fake_sev.registered_ghcb, address(&boot_ghcb_page));
}

// A guest at VMPL2: an SVSM at VMPL0 validates for it, called through the
// calling area that the secrets page names.
TEST_F(SevGuest, AGuestUnderAnSvsmValidatesThroughIt) {
    machine(status_snp);
    svsm_guest();
    first_stage();
    EXPECT_EQ(svsm_vmpl, 2);
    EXPECT_EQ(svsm_ca_address, address(svsm_calling_area));
    EXPECT_NE(arch::cpuid(0x8000'001F, 0).eax & 1u << 28, 0u);

    fake_sev.svsm_answers = {fake::svsm_busy};
    second_stage();
    EXPECT_EQ(fake_sev.state(address(&boot_ghcb_page)), page_state::shared);
    auto* unaccepted = static_cast<u8*>(std::aligned_alloc(0x1000, 0x2000));
    const u64 start = address(unaccepted);
    fake_sev.set_state(start, start + 0x2000, page_state::shared);
    accept_memory_range(start, start + 0x1001);
    EXPECT_EQ(fake_sev.state(start + 0x1000), page_state::private_validated);
    for (const fake::pvalidate_event& e : fake_sev.pvalidated) EXPECT_TRUE(e.by_svsm);
    EXPECT_EQ(fake_sev.svsm_calls, 4);  // busy, then the page's rescind and two validations
    std::free(unaccepted);
    EXPECT_TRUE(fake_sev.terminations.empty());
}

}  // namespace
