// A chain from a loader is arbitrary bytes: whatever they hold, the walk must
// end, visit each record once, and bound every range it reports.
#include "image/extension_chain.hpp"

#include <map>
#include <set>

namespace {

constexpr u64 fuzz_base = 0x1000;

// Memory outside the input reads as zeros, like a cleared page, and takes
// writes like any other memory.
struct input_memory {
    std::map<u64, u8>* bytes;
    void read(u64 address, void* out, usize count) const {
        for (usize i = 0; i < count; ++i) {
            const auto found = bytes->find(address + i);
            static_cast<u8*>(out)[i] = found == bytes->end() ? 0 : found->second;
        }
    }
    void write(u64 address, const void* in, usize count) const {
        for (usize i = 0; i < count; ++i) {
            (*bytes)[address + i] = static_cast<const u8*>(in)[i];
        }
    }
};

void require(bool holds) {
    if (!holds) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, usize size) {
    std::map<u64, u8> bytes;
    for (usize i = 0; i < size; ++i) {
        bytes[fuzz_base + i] = data[i];
    }
    const u64 spare = fuzz_base + size + 0x100;
    const input_memory memory{&bytes};
    const u64 head = size == 0 ? 0 : fuzz_base;

    std::set<u64> seen;
    u64 last_next = 0;
    const chain_walk_result walked = for_each_extension_range(head, memory, [&](u64 begin, u64 end) {
        require(end >= begin);
    });
    const chain_walk_result listed = walk_extension_chain(head, memory, [&](const extension_visit& v) {
        require(seen.insert(v.address).second);
        require(v.record_end >= v.address + 16 || v.record_end == ~u64{0});
        last_next = v.next_extension;
        return walk_step::proceed;
    });
    require(walked.records == listed.records && listed.records == seen.size());
    if (listed.end == chain_end::loop) {
        require(seen.count(last_next) == 1);
    } else {
        require(last_next == 0);
    }

    boot_parameter_block block{};
    block.boot_protocol_header.extension_chain = head;
    const int appended = append_extension_record(block, memory, spare);
    if (listed.end == chain_end::loop) {
        require(appended == -22);
        return 0;
    }
    require(appended == 0);
    // Records whose headers overlap each other or the spare change shape
    // when a next field is written; such chains prove only that append ends.
    u64 previous_end = 0;
    for (const u64 address : seen) {
        if (address < previous_end || (address < spare + 16 && spare < address + 16)) {
            return 0;
        }
        previous_end = address + 16;
    }
    const chain_walk_result after =
        walk_extension_chain(extension_chain_head(block), memory, [](const extension_visit&) { return walk_step::proceed; });
    require(after.end == chain_end::last_record);
    require(after.last_address == spare);
    require(after.records == listed.records + 1);
    return 0;
}
