#pragma once
// The chain of typed records that carries what does not fit in the block.
// Loaders and firmware hang records on it before the image runs, so every
// walk here treats the chain as outside input: it ends on a loop and its
// range ends saturate instead of wrapping. All walks go through
// `walk_extension_chain`; nothing else follows `next_extension`.
#include "image/boot_block.hpp"
#include "image/physical_memory.hpp"
#include "image/record_layout.hpp"
#include "image/saturating.hpp"
#include "image/types.hpp"

// The record header; `payload_bytes` of payload follow it directly.
struct [[gnu::packed]] extension_record {
    u64 next_extension;
    u32 extension_kind;
    u32 payload_bytes;
};
ORVAN_RECORD_FIELD(extension_record, next_extension, 0x00, 8);
ORVAN_RECORD_FIELD(extension_record, extension_kind, 0x08, 4);
ORVAN_RECORD_FIELD(extension_record, payload_bytes, 0x0C, 4);
static_assert(sizeof(extension_record) == 16);

constexpr u32 extension_payload_offset = 0x10;

enum class extension_kind : u32 {
    ext_e820_overflow = 1,
    ext_pci_rom = 3,
    ext_efi_tables = 4,
    ext_apple_properties = 5,
    ext_cc_blob = 7,
    ext_indirect = 0x8000'0000,
};

// The highest kind the image tells loaders it accepts: the indirect bit
// together with 10.
constexpr u32 highest_extension_kind = 0x8000'000A;

// Payload of `ext_pci_rom`; the ROM image follows at `pci_rom_image_offset`.
struct [[gnu::packed]] pci_rom_record {
    u16 vendor_id;
    u16 device_id;
    u8 reserved_04[4];
    u64 rom_bytes;
    u64 pci_segment;
    u64 pci_bus;
    u64 pci_device;
    u64 pci_function;
};
ORVAN_RECORD_FIELD(pci_rom_record, vendor_id, 0x00, 2);
ORVAN_RECORD_FIELD(pci_rom_record, device_id, 0x02, 2);
ORVAN_RECORD_FIELD(pci_rom_record, reserved_04, 0x04, 4);
ORVAN_RECORD_FIELD(pci_rom_record, rom_bytes, 0x08, 8);
ORVAN_RECORD_FIELD(pci_rom_record, pci_segment, 0x10, 8);
ORVAN_RECORD_FIELD(pci_rom_record, pci_bus, 0x18, 8);
ORVAN_RECORD_FIELD(pci_rom_record, pci_device, 0x20, 8);
ORVAN_RECORD_FIELD(pci_rom_record, pci_function, 0x28, 8);
static_assert(sizeof(pci_rom_record) == 0x30);

constexpr u32 pci_rom_image_offset = 0x30;

// Payload of `ext_indirect`: data of another kind kept elsewhere.
struct [[gnu::packed]] indirect_extension {
    u32 target_kind;
    u32 reserved_04;
    u64 target_length;
    u64 target_address;
};
ORVAN_RECORD_FIELD(indirect_extension, target_kind, 0x00, 4);
ORVAN_RECORD_FIELD(indirect_extension, reserved_04, 0x04, 4);
ORVAN_RECORD_FIELD(indirect_extension, target_length, 0x08, 8);
ORVAN_RECORD_FIELD(indirect_extension, target_address, 0x10, 8);
static_assert(sizeof(indirect_extension) == 0x18);

// Where the single value that the image reads sits in the loaders' payloads.
constexpr u32 efi_tables_config_table_offset = 0x10;
constexpr u32 cc_blob_address_offset = 0x00;

// One record as a walk presents it, with its range already bounded.
struct extension_visit {
    u64 address;
    u64 next_extension;
    u32 extension_kind;
    u32 payload_bytes;
    u64 payload_address;
    // End of [address, address + 16 + payload_bytes), saturated.
    u64 record_end;
};

constexpr bool is_kind(const extension_visit& visit, extension_kind kind) {
    return visit.extension_kind == static_cast<u32>(kind);
}

// Whether the record's payload reaches over `bytes` bytes from `offset`:
// a reader takes nothing from behind the record's end, which belongs to
// something else.
constexpr bool payload_holds(const extension_visit& visit, u32 offset, u32 bytes) {
    return visit.payload_bytes >= offset && visit.payload_bytes - offset >= bytes;
}

constexpr u64 indirect_target_end(const indirect_extension& indirect) {
    return saturating_add(indirect.target_address, indirect.target_length);
}

enum class walk_step : u8 { proceed, stop };

enum class chain_end : u8 {
    last_record,  // reached a record whose `next_extension` is 0, or the chain is empty
    stopped,      // the visitor asked to stop
    loop,         // every record was visited once; the last one points back into the chain
};

struct chain_walk_result {
    chain_end end;
    u64 records;       // records visited
    u64 last_address;  // the last record visited, 0 when none was
};

namespace extension_chain_detail {

template <typename Memory>
u64 next_of(const Memory& memory, u64 address) {
    return read_physical<extension_record>(memory, address).next_extension;
}

struct chain_shape {
    u64 distinct;  // records before the first one that repeats
    bool loops;
};

// Brent's cycle finding over the next pointers: it needs no memory of its
// own and no bound on the chain's length, and it tells how many records come
// before the first repeat, so the walk proper can visit each exactly once.
template <typename Memory>
chain_shape measure(const Memory& memory, u64 head) {
    if (head == 0) {
        return {0, false};
    }
    u64 power = 1;
    u64 cycle = 1;
    u64 tortoise = head;
    u64 hare = next_of(memory, head);
    u64 seen = 1;
    while (hare != tortoise) {
        if (hare == 0) {
            return {seen, false};
        }
        if (power == cycle) {
            tortoise = hare;
            power *= 2;
            cycle = 0;
        }
        hare = next_of(memory, hare);
        ++cycle;
        ++seen;
    }
    // `cycle` is the loop's length; a second pair `cycle` apart meets at the
    // first record of the loop, after as many steps as lead into it.
    tortoise = head;
    hare = head;
    for (u64 i = 0; i < cycle; ++i) {
        hare = next_of(memory, hare);
    }
    u64 lead = 0;
    while (tortoise != hare) {
        tortoise = next_of(memory, tortoise);
        hare = next_of(memory, hare);
        ++lead;
    }
    return {lead + cycle, true};
}

}  // namespace extension_chain_detail

// Visits the records from `head` in chain order, each at most once. The
// visitor takes a `const extension_visit&` and returns a `walk_step`.
template <typename Memory, typename Visitor>
chain_walk_result walk_extension_chain(u64 head, const Memory& memory, Visitor&& visit) {
    const auto shape = extension_chain_detail::measure(memory, head);
    chain_walk_result result{shape.loops ? chain_end::loop : chain_end::last_record, 0, 0};
    u64 address = head;
    while (result.records < shape.distinct) {
        const auto record = read_physical<extension_record>(memory, address);
        const extension_visit current{
            .address = address,
            .next_extension = record.next_extension,
            .extension_kind = record.extension_kind,
            .payload_bytes = record.payload_bytes,
            .payload_address = saturating_add(address, extension_payload_offset),
            .record_end = saturating_add(address, u64{extension_payload_offset} + record.payload_bytes),
        };
        ++result.records;
        result.last_address = address;
        if (visit(current) == walk_step::stop) {
            result.end = chain_end::stopped;
            break;
        }
        address = record.next_extension;
    }
    return result;
}

constexpr u64 extension_chain_head(const boot_parameter_block& block) {
    return block.boot_protocol_header.extension_chain;
}

// The first record of `kind`, or false when the chain holds none. Only the
// first counts: a later record of the same kind is never consulted, even
// when the first one's payload says nothing.
template <typename Memory>
bool find_extension_record(u64 head, const Memory& memory, extension_kind kind, extension_visit& found) {
    bool present = false;
    walk_extension_chain(head, memory, [&](const extension_visit& visit) {
        if (!is_kind(visit, kind)) {
            return walk_step::proceed;
        }
        found = visit;
        present = true;
        return walk_step::stop;
    });
    return present;
}

// Hands `protect(begin, end)` every range that the kernel proper must not
// overlap: each record's own bytes and, for an indirect record, the data it
// points at, unless that data is itself of the indirect kind. An indirect
// record too short to hold its target names nothing.
template <typename Memory, typename Protect>
chain_walk_result for_each_extension_range(u64 head, const Memory& memory, Protect&& protect) {
    return walk_extension_chain(head, memory, [&](const extension_visit& visit) {
        protect(visit.address, visit.record_end);
        if (is_kind(visit, extension_kind::ext_indirect) && payload_holds(visit, 0, sizeof(indirect_extension))) {
            const auto indirect = read_physical<indirect_extension>(memory, visit.payload_address);
            if (indirect.target_kind != static_cast<u32>(extension_kind::ext_indirect)) {
                protect(indirect.target_address, indirect_target_end(indirect));
            }
        }
        return walk_step::proceed;
    });
}

// Links the record at `record`, whose kind and payload the caller has
// filled, behind the last record of the block's chain, so records stay in
// the order they were added. A chain that loops has no last record; it is
// left as it is and the call returns -22.
template <typename Memory>
[[nodiscard]] int append_extension_record(boot_parameter_block& block, const Memory& memory, u64 record) {
    const u64 none = 0;
    const u64 head = extension_chain_head(block);
    if (head == 0) {
        memory.write(record + offsetof(extension_record, next_extension), &none, sizeof none);
        block.boot_protocol_header.extension_chain = record;
        return 0;
    }
    const auto walked = walk_extension_chain(head, memory, [](const extension_visit&) { return walk_step::proceed; });
    if (walked.end == chain_end::loop) {
        return -22;
    }
    memory.write(record + offsetof(extension_record, next_extension), &none, sizeof none);
    memory.write(walked.last_address + offsetof(extension_record, next_extension), &record, sizeof record);
    return 0;
}
