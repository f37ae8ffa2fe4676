#include "efi/tpm_measure.hpp"

#include <cstddef>

#include "efi/guids.hpp"
#include "efi/log.hpp"
#include "efi/tpm_protocols.hpp"
#include "extract/memory.hpp"

namespace {
// One kind of measured data: where it is extended and how its log entry reads.
struct [[gnu::packed]] tagged_event_descriptor {
    u32 pcr_number;
    u32 event_tag;
    u32 description_length;
    char event_description[52];
};
static_assert(sizeof(tagged_event_descriptor) == 64);
static_assert(offsetof(tagged_event_descriptor, event_description) == 0x0c);

constexpr tagged_event_descriptor tagged_event_table[2] = {
    {9, 0x8F3B'22EC, 13, "Orvan initrd"},
    {9, 0x8F3B'22ED, 26, "LOADED_IMAGE::LoadOptions"},
};

// The measurement event record: the packed event header of the measurement
// protocols, whose event data is a tagged event.
struct [[gnu::packed]] tagged_event_record {
    u32 Size;
    u32 HeaderSize;
    u16 HeaderVersion;
    u32 PCRIndex;
    u32 EventType;
    u32 taggedEventID;
    u32 taggedEventDataSize;
};
static_assert(sizeof(tagged_event_record) == 26);
static_assert(offsetof(tagged_event_record, PCRIndex) == 0x0a);
static_assert(offsetof(tagged_event_record, EventType) == 0x0e);
static_assert(offsetof(tagged_event_record, taggedEventID) == 0x12);
static_assert(offsetof(tagged_event_record, taggedEventDataSize) == 0x16);

constexpr u32 event_header_bytes = 14;
constexpr u32 EV_EVENT_TAG = 6;

// This library is also linked without the stub's memory library, so it
// carries its own release of the record.
void free_record(u64 *record)
{
    if (*record != 0)
        (void)efi_boot_call(efi_boot::FreePool, *record);
}
}  // namespace

EFI_STATUS efi_tpm_measure_region(u64 data_address, u64 data_length, u32 event_index)
{
    const tagged_event_descriptor &event = tagged_event_table[event_index];
    u64 protocol = 0;
    u64 record = 0;
    u32 register_index = event.pcr_number;

    // A machine with a TPM measures through it, even in a confidential guest.
    EFI_STATUS status =
        efi_boot_call(efi_boot::LocateProtocol, &EFI_TCG2_PROTOCOL_GUID, u64{0}, efi_out(&protocol));
    if (status != EFI_SUCCESS || protocol == 0) {
        protocol = 0;
        status = efi_boot_call(efi_boot::LocateProtocol, &EFI_CC_MEASUREMENT_PROTOCOL_GUID, u64{0},
                               efi_out(&protocol));
        if (status != EFI_SUCCESS || protocol == 0)
            return EFI_UNSUPPORTED;
        u32 mapped = 0;
        status = efi_protocol_call(protocol, efi_measurement::MapPcrToMrIndex, event.pcr_number, &mapped);
        register_index = mapped;
    }

    const u32 record_size = event.description_length + static_cast<u32>(sizeof(tagged_event_record));
    if (status == EFI_SUCCESS) {
        status = efi_boot_call(efi_boot::AllocatePool, EFI_MEMORY_TYPE::EfiLoaderData, u64{record_size},
                               efi_out(&record));
        if (status != EFI_SUCCESS)
            record = 0;
    }
    if (status == EFI_SUCCESS) {
        const tagged_event_record header{record_size, event_header_bytes, 1, register_index, EV_EVENT_TAG,
                                         event.event_tag, event.description_length};
        u8 *bytes = reinterpret_cast<u8 *>(static_cast<uptr>(record));
        memcpy(bytes, &header, sizeof header);
        memcpy(bytes + sizeof header, event.event_description, event.description_length);
        // The 32-bit firmware takes each 64-bit argument as two halves.
        status = efi_protocol_call(protocol, efi_measurement::HashLogExtendEvent, efi_u64_arg{0},
                                   efi_u64_arg{data_address}, efi_u64_arg{data_length}, record);
    }

    if (status != EFI_SUCCESS)
        efi_log(EFI_LOG_WARNING "WARNING: Failed to measure data for event %d: 0x%lx\n", event_index, status);
    free_record(&record);
    return status;
}
