// SEV start-up: the CC blob, the kept CPUID page, SEV_STATUS, the protocol
// and feature checks, and the mapping and refusal steps of the identity map.
#include "coco/sev_boot.hpp"

#include "arch/cpu.hpp"
#include "arch/sev_cpu.hpp"
#include "coco/ghcb_msr.hpp"
#include "coco/ghcb_page.hpp"
#include "coco/sev_probe.hpp"
#include "coco/svsm.hpp"
#include "extract/messages.hpp"
#include "image/extension_chain.hpp"
#include "startup/boot_memory.hpp"
#include "startup/efi_tables.hpp"

// Everything here is read again after the image has copied itself and
// cleared its zero-initialised data, so all of it is initialised data.
[[gnu::section(".data.encryption_mask")]] u64 encryption_mask = 0;
[[gnu::section(".data.physical_address_mask")]] u64 physical_address_mask = 0x000F'FFFF'FFFF'FFFF;
[[gnu::section(".data.snp_cpuid_copy")]] snp_cpuid_page snp_cpuid_copy = {};
[[gnu::section(".data.cpuid_std_max")]] u32 cpuid_std_max = 0;
[[gnu::section(".data.cpuid_hv_max")]] u32 cpuid_hv_max = 0;
[[gnu::section(".data.cpuid_ext_max")]] u32 cpuid_ext_max = 0;
[[gnu::section(".data.svsm_vmpl")]] u8 svsm_vmpl = 0;
[[gnu::section(".data.svsm_ca_address")]] u64 svsm_ca_address = 0;

namespace {

constexpr u64 cpuid_fn_standard = 0;
constexpr u64 cpuid_fn_hypervisor = 0x4000'0000;
constexpr u64 cpuid_fn_extended = 0x8000'0000;
constexpr u64 hv_feature_snp = 1u << 0;
constexpr u64 hv_feature_svsm = 1u << 5;

[[noreturn]] void terminate(ghcb_termination_reason reason) {
    ghcb_msr_terminate(reason.reason_set, reason.reason_code);
}

u64 find_cc_blob(const boot_parameter_block& block) {
    u64 table = 0;
    u32 count = 0;
    if (efi_config_table_addr(&block, &table, &count) == 0) {
        const efi_guid_halves guid = guid_halves(CC_BLOB_CONFIG_GUID);
        const u64 blob = efi_vendor_table_by_guid(&block, table, count, guid.low, guid.high);
        if (blob != 0) return blob;
    }
    extension_visit record{};
    if (!find_extension_record(extension_chain_head(block), boot_memory{}, extension_kind::ext_cc_blob,
                               record)) {
        return 0;
    }
    // A payload too short for the address holds none; what lies past it is
    // another record's.
    if (!payload_holds(record, cc_blob_address_offset, sizeof(u32))) return 0;
    return boot_read<u32>(record.payload_address + cc_blob_address_offset);
}

// The guest may not run at VMPL0: then an SVSM sits above it, and the
// secrets page says where and how to call it.
void detect_svsm(const cc_blob& blob) {
    if (blob.secrets_page_base == 0 || blob.secrets_page_length != secrets_page_bytes) {
        terminate(term_secrets_page);
    }
    if (boot_read<u64>(blob.secrets_page_base + secrets_svsm_base_offset) == 0) {
        terminate(term_svsm_address);
    }
    const u8 vmpl = boot_read<u8>(blob.secrets_page_base + secrets_svsm_guest_vmpl_offset);
    if (vmpl == 0) terminate(term_svsm_vmpl);
    svsm_vmpl = vmpl;
    const u64 calling_area = boot_read<u64>(blob.secrets_page_base + secrets_svsm_calling_area_offset);
    if ((calling_area & 0xFFF) != 0) terminate(term_svsm_calling_area);
    svsm_ca_address = calling_area;
    for (u32 i = 0; i < snp_cpuid_copy.count; ++i) {
        snp_cpuid_entry& entry = snp_cpuid_copy.entries[i];
        if (entry.eax_in == sev_cpuid_leaf) entry.eax |= cpuid_svsm_present;
    }
}

void take_cc_blob(u64 address) {
    const auto blob = boot_read<cc_blob>(address);
    if (blob.blob_signature != cc_blob_magic) terminate(term_snp_unsupported);
    if (blob.cpuid_page_base == 0 || blob.cpuid_page_length < snp_cpuid_page_min_length) {
        terminate(term_cpuid_table);
    }
    const u32 count = boot_read<u32>(blob.cpuid_page_base);
    if (count == 0 || count > snp_cpuid_max_entries) terminate(term_cpuid_table);
    boot_memory{}.read(blob.cpuid_page_base, &snp_cpuid_copy, sizeof snp_cpuid_copy);

    for (u32 i = 0; i < snp_cpuid_copy.count; ++i) {
        const snp_cpuid_entry& entry = snp_cpuid_copy.entries[i];
        if (entry.eax_in == cpuid_fn_standard) cpuid_std_max = entry.eax;
        if (entry.eax_in == cpuid_fn_hypervisor) cpuid_hv_max = entry.eax;
        if (entry.eax_in == cpuid_fn_extended) cpuid_ext_max = entry.eax;
    }

    // RMPADJUST only succeeds at VMPL0; the GHCB page is any page we own.
    if (arch::rmpadjust(reinterpret_cast<uptr>(&boot_ghcb_page), 0, 1) != 0) detect_svsm(blob);

}

}  // namespace

void sev_snp_init_boot(boot_parameter_block* block) {
    if (block != nullptr) block->cc_blob_location = 0;
    if (!sev_cpu_reports_sev()) return;
    snp_touch_after_validate = (arch::cpuid(sev_cpuid_leaf).ebx & sev_cpuid_no_touch_bit) ? 0 : 1;

    const u64 blob = block != nullptr ? find_cc_blob(*block) : 0;
    if (blob != 0) {
        // The blob's steps run RMPADJUST, an undefined opcode outside an
        // SEV-SNP guest; and the block names the blob in 32 bits, which a
        // kernel proper would read as another page.
        const u64 status = arch::rdmsr(sev_status_msr_number);
        // Without SEV-ES there is no MSR protocol to ask the hypervisor with.
        if (!(status & sev_status_es_active)) {
            fatal_error("SEV-SNP supported indicated by CC blob, but not SEV status MSR.");
        }
        if (!(status & sev_status_snp_active) || blob > 0xFFFF'FFFF) terminate(term_snp_unsupported);
        take_cc_blob(blob);
        block->cc_blob_location = static_cast<u32>(blob);
        if (!sev_cpu_reports_sev()) fatal_error("SEV-SNP support indicated by CC blob, but not CPUID.");
    } else if (!sev_cpu_reports_sev()) {
        return;
    }
    const u32 ebx = arch::cpuid(sev_cpuid_leaf).ebx;
    snp_touch_after_validate = (ebx & sev_cpuid_no_touch_bit) ? 0 : 1;

    sev_status_copy = arch::rdmsr(sev_status_msr_number);
    if (!(sev_status_copy & sev_status_enabled_bit)) return;
    if ((sev_status_copy & sev_status_es_active) && !ghcb_protocol_negotiate()) terminate(term_protocol);
    if (sev_status_copy & sev_status_snp_active) {
        if (ghcb_protocol_version < 2) terminate(term_snp_unsupported);
        const u64 reply = ghcb_msr_exchange(ghcb_hv_features_request);
        if ((reply & ghcb_code_mask) != ghcb_hv_features_reply) terminate(term_snp_unsupported);
        const u64 features = reply >> 12;
        if (!(features & hv_feature_snp)) terminate(term_snp_unsupported);
        if (svsm_vmpl != 0 && !(features & hv_feature_svsm)) terminate(term_svsm_feature);
    }
    encryption_mask = u64{1} << (ebx & 63);
}

u64 snp_refused_feature_bits(u64 sev_status) {
    if (!(sev_status & sev_status_snp_active)) return 0;
    return sev_status & ~snp_supported_features;
}

const snp_cpuid_page* cpuid_page_address() { return &snp_cpuid_copy; }

