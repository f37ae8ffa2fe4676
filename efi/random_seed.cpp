/*
 * Builds the seed table for the kernel proper from up to three sources: the firmware's
 * random-number protocol, a stored variable, and a table that an earlier boot stage installed. The
 * bytes are packed in that order into one allocation, with a running count as the write position,
 * and published under the configuration-table GUID. Fresh bytes from the protocol or the variable
 * are required; without them the earlier table stays installed as it was. A separate helper hands
 * out raw random bytes for the placement of the kernel.
 */
#include "efi/random_seed.hpp"

#include "efi/guids.hpp"
#include "efi/log.hpp"
#include "efi/memory_map.hpp"
#include "efi/stub_steps.hpp"
#include "extract/memory.hpp"

namespace {
constexpr u64 rng_bytes = 32;
// An earlier stage's table larger than this is not trusted.
constexpr u32 prior_seed_limit = 0x200;

const u16 *seed_variable() { return reinterpret_cast<const u16 *>(u"RandomSeed"); }

void warn_no_seed(u64 prior)
{
    efi_log(EFI_LOG_WARNING "WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n");
    if (prior != 0)
        efi_log(EFI_LOG_WARNING "WARNING: Retaining bootloader-supplied seed only");
}

// Seed bytes must not linger in freed firmware memory.
void discard(u64 table, u64 bytes)
{
    memset(reinterpret_cast<void *>(static_cast<uptr>(table)), 0, bytes);
    (void)efi_boot_call(efi_boot::FreePool, table);
}
}  // namespace

// A null algorithm asks for the firmware's default generator. If the protocol is missing, out is
// not written, so the caller must have a value there already or check the status.
EFI_STATUS efi_rng_get_bytes(u64 size, void *out)
{
    u64 rng = 0;
    const EFI_STATUS status = efi_boot_call(efi_boot::LocateProtocol, &EFI_RNG_PROTOCOL_GUID, u64{0}, efi_out(&rng));
    if (status != EFI_SUCCESS)
        return status;
    return efi_protocol_call(rng, efi_rng::GetRNG, u64{0}, size, out);
}

EFI_STATUS efi_collect_random_seed()
{
    u64 rng = 0;
    const EFI_STATUS located = efi_boot_call(efi_boot::LocateProtocol, &EFI_RNG_PROTOCOL_GUID, u64{0}, efi_out(&rng));
    const bool have_rng = located == EFI_SUCCESS;

    // With a size of 0 and no buffer, GetVariable fails but stores the size it needs. A missing
    // variable leaves the 0 in place.
    u64 variable_size = 0;
    (void)efi_runtime_call(efi_runtime::GetVariable, seed_variable(), &RANDOM_SEED_CONFIG_GUID, u64{0},
                           efi_out(&variable_size), u64{0});
    if (!have_rng && variable_size == 0)
        return located;

    const u64 prior = efi_find_config_table(RANDOM_SEED_CONFIG_GUID);
    u32 prior_size = 0;
    if (prior != 0) {
        // The table starts with its byte count. Above the limit, prior_size stays 0, and the old
        // table is then neither copied nor wiped nor freed.
        const u32 size = efi_peek<u32>(prior);
        if (size <= prior_seed_limit)
            prior_size = size;
    }

    // The variable's size is the firmware's word; one the table cannot
    // take with the rest is no seed.
    constexpr u64 other_bytes = sizeof(random_seed_table) + rng_bytes + prior_seed_limit;
    // other_bytes is 4 + 32 + 512 = 548. Comparing against the maximum minus 548 comes first, so
    // that the sum in the second test cannot wrap; that test then covers firmware with a narrower
    // size type.
    if (variable_size > ~u64{0} - other_bytes || !efi_fits_uintn(other_bytes + variable_size))
        variable_size = 0;
    // With the protocol present, a 32-byte variable and 32 earlier bytes this is 4 + 32 + 32 + 32
    // = 100.
    const u64 table_bytes = sizeof(random_seed_table) + (have_rng ? rng_bytes : 0) + variable_size + prior_size;
    u64 address = 0;
    // Memory of this type outlives ExitBootServices until the operating system reclaims it, which
    // the published table needs.
    EFI_STATUS status =
        efi_boot_call(efi_boot::AllocatePool, EFI_MEMORY_TYPE::EfiACPIReclaimMemory, table_bytes, efi_out(&address));
    if (status != EFI_SUCCESS) {
        efi_log(EFI_LOG_WARNING "WARNING: Failed to allocate memory for RNG seed.\n");
        if (prior != 0)
            efi_log(EFI_LOG_WARNING "WARNING: Retaining bootloader-supplied seed only");
        return status;
    }
    auto *table = reinterpret_cast<random_seed_table *>(static_cast<uptr>(address));

    // Doubles as the write offset: when the protocol fails, the variable's bytes start at 0 and no
    // gap is left.
    u64 collected = 0;
    if (have_rng) {
        status = efi_protocol_call(rng, efi_rng::GetRNG, &EFI_RNG_ALGORITHM_RAW, rng_bytes, table->seed_data);
        // Firmware without the raw algorithm still has its default one.
        if (status == EFI_UNSUPPORTED)
            status = efi_protocol_call(rng, efi_rng::GetRNG, u64{0}, rng_bytes, table->seed_data);
        if (status == EFI_SUCCESS)
            collected = rng_bytes;
    }

    if (variable_size != 0) {
        // GetVariable overwrites variable_size with what it wrote, so the room set aside is kept
        // for the bound check and the wipe.
        const u64 reserved = variable_size;
        u8 *destination = table->seed_data + collected;
        status = efi_runtime_call(efi_runtime::GetVariable, seed_variable(), &RANDOM_SEED_CONFIG_GUID, u64{0},
                                  efi_out(&variable_size), destination);
        // More than the room it was given cannot be what it wrote.
        if (status == EFI_SUCCESS && variable_size > reserved)
            status = EFI_BAD_BUFFER_SIZE;
        // A seed that stays in the store would be handed to the next boot
        // too, so its bytes count only once it is gone.
        if (status == EFI_SUCCESS)
            status = efi_runtime_call(efi_runtime::SetVariable, seed_variable(), &RANDOM_SEED_CONFIG_GUID, u32{0},
                                      u64{0}, u64{0});
        if (status == EFI_SUCCESS)
            collected += variable_size;
        else
            memset(destination, 0, reserved);
    }

    // Tested before the earlier bytes are added, because those alone do not justify a new table.
    if (collected == 0) {
        discard(address, table_bytes);
        warn_no_seed(prior);
        return EFI_NOT_READY;
    }

    if (prior_size != 0) {
        memcpy(table->seed_data + collected, reinterpret_cast<const u8 *>(static_cast<uptr>(prior)) + 4, prior_size);
        collected += prior_size;
    }
    table->seed_size = static_cast<u32>(collected);
    // Installing under the same GUID replaces the old entry. Until this succeeds the earlier table
    // is still the published one, so it may be wiped and freed only afterwards.
    status = efi_boot_call(efi_boot::InstallConfigurationTable, &RANDOM_SEED_CONFIG_GUID, address);
    if (status != EFI_SUCCESS) {
        discard(address, table_bytes);
        warn_no_seed(prior);
        return status;
    }
    if (prior_size != 0) {
        memset(reinterpret_cast<u8 *>(static_cast<uptr>(prior)) + sizeof(random_seed_table), 0, prior_size);
        (void)efi_boot_call(efi_boot::FreePool, prior);
    }
    return EFI_SUCCESS;
}
