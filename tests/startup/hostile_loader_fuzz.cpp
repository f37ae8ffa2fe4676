// Plays a boot-protocol loader that fills the block carelessly or with
// intent: from the input it builds the block's header fields, an E820
// table with any count, a command line of memory options, an extension
// chain (loops, indirect records, records anywhere), an EFI memory map with
// any descriptor size, the EFI system and configuration tables and the ACPI
// tables down to the SRAT. Then it runs every step of the decompressor path
// that runs on the host, in the boot's order: the stale-block clean-up, the
// paging depth and the trampoline, the identity map of the chain, the root
// pointer and the load-address choice.
//
// Physical memory is a window over what the input placed: a read of a byte
// nothing placed aborts the run, and so does a run that reads more than
// 10^6 times, which is how a loop without a bound shows. Oracles check the
// trampoline, the mapped chain and, against a brute-force search, the
// physical slot chosen.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <sys/mman.h>

#include "coco/sev_boot.hpp"
#include "efi/efi_types.hpp"
#include "extract/heap.hpp"
#include "extract/serial.hpp"
#include "image/boot_block.hpp"
#include "image/extension_chain.hpp"
#include "image/saturating.hpp"
#include "startup/acpi.hpp"
#include "startup/boot_memory.hpp"
#include "startup/efi_tables.hpp"
#include "startup/ident_map.hpp"
#include "startup/kaslr.hpp"
#include "startup/paging_levels.hpp"
#include "tests/fakes/fake_cpu.hpp"
#include "tests/fakes/fake_ports.hpp"
#include "tests/startup/choice_state.hpp"
#include "tests/fakes/memory_stretches.hpp"
#include "tests/coco/sev_guest_state.hpp"

namespace {

constexpr u64 GiB = 0x4000'0000;

// The harness's own bookkeeping is left out of the coverage the fuzzer
// steers by: only the code under test should count, and traced, these
// loops would take most of each run.
#define HARNESS [[clang::no_sanitize("coverage")]]
constexpr u64 slot = 0x20'0000;
constexpr u64 read_budget = 1'000'000;

[[noreturn]] void fail(const char* what, u64 value = 0) {
    std::fprintf(stderr, "hostile loader: %s (0x%llx)\n", what, static_cast<unsigned long long>(value));
    std::abort();
}

// ---- Physical memory: only what the input placed -----------------------------

// Low memory lives in one array, kept from run to run; the rest in
// stretches placed per run.
constexpr u64 low_memory_end = 0x10'1000;

class window {
public:
    void clear() {
        stretches_.clear();
        reads_ = 0;
        for (const auto& r : low_ranges_) std::memset(low_ + r.first, 0, r.second - r.first);
        low_ranges_.clear();
    }
    // Low memory a PC has from the start: it reads as zeros until written.
    void provide_low(u64 start, u64 end) { low_ranges_.push_back({start, std::min(end, low_memory_end)}); }
    // Whether anything lies in [address, address + count).
    HARNESS bool taken(u64 address, u64 count) const {
        if (count == 0) return false;
        if (address < low_memory_end) return true;
        auto it = stretches_.upper_bound(address + count - 1);
        if (it == stretches_.begin()) return false;
        --it;
        return it->first + it->second.size() > address;
    }
    // Places bytes where nothing lies yet; false, placing nothing, where
    // something does. Structures that overlapped would rewrite each other's
    // lengths and pointers into reads of memory nobody placed.
    HARNESS bool place_apart(u64 address, const void* bytes, u64 count) {
        if (address + count < address || taken(address, count)) return false;
        place(address, bytes, count);
        return true;
    }
    // Places bytes; overlapping placements merge, the later bytes winning.
    HARNESS void place(u64 address, const void* bytes, u64 count) {
        if (count == 0) return;
        if (address < low_memory_end) {
            if (address + count > low_memory_end) fail("the harness placed across low memory's end", address);
            std::memcpy(low_ + address, bytes, count);
            return;
        }
        if (address + count < address) count = 0 - address;
        u64 start = address;
        u64 end = address + count;
        auto it = stretches_.upper_bound(start);
        if (it != stretches_.begin()) --it;
        std::vector<std::pair<u64, std::vector<u8>>> merged;
        while (it != stretches_.end() && it->first <= end) {
            const u64 it_end = it->first + it->second.size();
            if (it_end >= start) {
                merged.emplace_back(it->first, std::move(it->second));
                it = stretches_.erase(it);
            } else {
                ++it;
            }
        }
        for (const auto& m : merged) {
            start = std::min(start, m.first);
            end = std::max(end, m.first + m.second.size());
        }
        std::vector<u8> joined(end - start, 0);
        for (const auto& m : merged) std::memcpy(joined.data() + (m.first - start), m.second.data(), m.second.size());
        std::memcpy(joined.data() + (address - start), bytes, count);
        stretches_[start] = std::move(joined);
    }
    template <typename T>
    void put(u64 address, const T& value) {
        place(address, &value, sizeof value);
    }
    // Reads for the harness itself: outside the budget, false where nothing is.
    HARNESS bool peek(u64 address, void* out, u64 count) const {
        const u8* at = locate(address, count);
        if (at == nullptr) return false;
        std::memcpy(out, at, count);
        return true;
    }
    HARNESS void read(u64 address, void* out, u64 count) {
        if (++reads_ > read_budget) fail("more than 10^6 physical reads", reads_);
        const u8* at = locate(address, count);
        if (at == nullptr) fail("read of memory the loader never placed", address);
        std::memcpy(out, at, count);
    }

private:
    HARNESS const u8* locate(u64 address, u64 count) const {
        if (address < low_memory_end) {
            for (const auto& r : low_ranges_)
                if (address >= r.first && count <= r.second - address && address + count <= r.second)
                    return low_ + address;
            return nullptr;
        }
        return stretch_bytes(stretches_, address, count);
    }

    memory_stretches stretches_;
    u64 reads_ = 0;
    static inline u8 low_[low_memory_end];
    std::vector<std::pair<u64, u64>> low_ranges_;
};

window memory;

HARNESS void read_through_window(u64 address, void* out, usize count) { memory.read(address, out, count); }

// ---- Input -------------------------------------------------------------------

// The input's bytes, 0 once they run out; or, spawned from a few of them,
// a stream that never does, so that a short input can still describe a
// chain of a thousand records or a map of thousands of descriptors.
struct input {
    const u8* p;
    const u8* end;
    u64 state = 0;

    u8 byte() {
        if (p < end) return *p++;
        if (state == 0) return 0;
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<u8>(state >> 24);
    }
    u64 take(unsigned bytes) {
        u64 v = 0;
        for (unsigned i = 0; i < bytes; ++i) v |= u64{byte()} << (8 * i);
        return v;
    }
    u64 below(u64 n) { return n == 0 ? 0 : take(n <= 0x100 ? 1 : n <= 0x1'0000 ? 2 : 4) % n; }
    bool chance(unsigned in) { return below(in) == 0; }
    input spawn() { return {nullptr, nullptr, take(8) | 1}; }
};

// Bulk structures come from a spawned stream now and then.
input& bulk_or(input& in, input& spawned) {
    if (in.chance(3)) {
        spawned = in.spawn();
        return spawned;
    }
    return in;
}

// Addresses the way loaders and firmware scatter them: low, high, near the
// top of the address space, or right at a 2 MiB boundary.
u64 some_address(input& in) {
    switch (in.below(6)) {
    case 0: return 0x100'0000 + in.below(0xF000) * 0x1'0000;
    case 1: return in.take(5) << 12;
    case 2: return ~u64{0} - 0x1000 - in.take(2) * 16;
    case 3: return in.below(4096) * slot;
    case 4: return in.take(8);
    default: return 0x2000'0000 + in.take(3) * 8;
    }
}

u64 some_length(input& in) {
    switch (in.below(6)) {
    case 0: return 0;
    case 1: return ~u64{0} - in.take(3);
    case 2: return in.take(3);
    case 3: return in.below(128) * slot;
    default: return in.take(5) << 10;
    }
}

// ---- The loader's structures -------------------------------------------------

alignas(4096) boot_parameter_block block;
alignas(4096) boot_parameter_block scratch;
// The command line and the 64 KiB its lookups may scan, below 4 GiB: a
// stale block loses the address's upper half. A page nobody may read
// follows, so a scan that passes the window faults.
constexpr u64 command_line_at = 0x3000'0000;
constexpr u64 command_line_window = 0x1'0000;
char* command_line = nullptr;

void map_command_line() {
    if (command_line != nullptr) return;
    void* p = mmap(reinterpret_cast<void*>(command_line_at), command_line_window + 0x1000, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (p != reinterpret_cast<void*>(command_line_at)) fail("no room for the command line at", command_line_at);
    mprotect(static_cast<char*>(p) + command_line_window, 0x1000, PROT_NONE);
    command_line = static_cast<char*>(p);
}
alignas(4096) u8 page_table_area[0x21000];
alignas(4096) u64 loader_top_level[512];
u64 memory_map_at;

struct memmap_model {
    u64 limit_cut = ~u64{0};
    std::vector<std::pair<u64, u64>> areas;  // start, size
    bool overflow = false;
    bool hugepages = false;
    bool nokaslr = false;
    bool no5lvl = false;
};

std::string number(input& in, u64& value) {
    value = in.take(5);
    char text[32];
    switch (in.below(4)) {
    case 0: std::snprintf(text, sizeof text, "%lluM", static_cast<unsigned long long>(value &= 0xFFFF)); value <<= 20; break;
    case 1: std::snprintf(text, sizeof text, "%lluG", static_cast<unsigned long long>(value &= 0xFF)); value <<= 30; break;
    case 2: std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(value)); break;
    default: std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value)); break;
    }
    return text;
}

// Words the choice reads, with the meaning the choice must give them, and
// words it must pass over. Nothing else can form an option name.
std::string build_command_line(input& in, memmap_model& model, u64 rsdp_at) {
    std::string text;
    bool ended = false;
    u32 areas = 0;
    const u64 words = in.below(12);
    for (u64 w = 0; w < words; ++w) {
        std::string word;
        switch (in.below(10)) {
        case 0:
        case 1: {
            word = "memmap=";
            const u64 items = 1 + in.below(5);
            bool list_over = false;
            if (!ended && areas == 4) {
                model.overflow = true;
                list_over = true;
            }
            for (u64 i = 0; i < items; ++i) {
                if (i > 0) word += ",";
                u64 size = 0, start = 0;
                const std::string s = number(in, size);
                switch (in.below(5)) {
                case 0:
                case 1: {
                    const char kinds[] = "#$!";
                    word += s + kinds[in.below(3)] + number(in, start);
                    if (ended || list_over) break;
                    if (start != 0) {
                        model.areas.push_back({start, size});
                        ++areas;
                    } else if (size != 0) {
                        model.limit_cut = std::min(model.limit_cut, size);
                    }
                    break;
                }
                case 2:
                    word += s + "@" + number(in, start);
                    break;
                case 3:
                    word += "exactmap";
                    if (!ended) list_over = true;
                    break;
                default:
                    word += s;
                    if (!ended && !list_over && size != 0) model.limit_cut = std::min(model.limit_cut, size);
                    break;
                }
                if (!ended && !list_over && areas == 4 && i + 1 < items) {
                    model.overflow = true;
                    list_over = true;
                }
            }
            break;
        }
        case 2: {
            u64 size = 0;
            word = in.chance(8) ? "mem=nopentium" : "mem=" + number(in, size);
            if (word == "mem=nopentium" || ended) break;
            if (size == 0) {
                ended = true;
            } else {
                model.limit_cut = std::min(model.limit_cut, size);
            }
            break;
        }
        case 3:
            word = in.chance(2) ? "nokaslr" : "no5lvl";
            (word == "nokaslr" ? model.nokaslr : model.no5lvl) = true;
            break;
        case 4:
            word = in.chance(2) ? "hugepagesz=1G" : "hugepages=" + std::to_string(in.below(8));
            model.hugepages = true;
            break;
        case 5:
            word = in.chance(2) ? "acpi=off" : "acpi=rsdt";
            break;
        case 6: {
            char hex[40];
            std::snprintf(hex, sizeof hex, "acpi_rsdp=0x%llx", static_cast<unsigned long long>(rsdp_at));
            word = rsdp_at != 0 ? hex : "acpi_rsdp=";
            break;
        }
        case 7:
            word = "--";
            ended = true;
            break;
        default: {
            const char safe[] = "bcdfgjkqrtuvwxyz0123456789_.,=";
            for (u64 n = 1 + in.below(12); n-- > 0;) word += safe[in.below(sizeof safe - 1)];
            break;
        }
        }
        if (!text.empty()) text += in.chance(4) ? "\t" : " ";
        text += word;
    }
    return text.substr(0, 0x7FF);
}

// An ACPI table header of the given length, signature and checksum 0.
std::vector<u8> table(const char* signature, u32 length) {
    std::vector<u8> t(std::max<u32>(length, 36), 0);
    std::memcpy(t.data(), signature, 4);
    std::memcpy(t.data() + 4, &length, 4);
    return t;
}

// Places the RSDP, a root table and an SRAT, and returns the RSDP's address.
u64 build_acpi(input& in) {
    if (in.chance(4)) return 0;
    // An RSDT holds 32-bit addresses: its SRAT lies below 4 GiB.
    const bool xsdt = in.chance(2);
    const u64 srat_at = xsdt ? some_address(in) & ~u64{0xF} : 0x7800'0000 + (in.take(3) << 4);
    const u64 subtables = in.below(in.chance(4) ? 2100 : 40);
    u32 length = static_cast<u32>(48 + subtables * 40);
    if (in.chance(4)) length = static_cast<u32>(in.below(length + 64));
    std::vector<u8> srat = table("SRAT", length);
    srat.resize(std::max<usize>(srat.size(), length));
    input spawned{nullptr, nullptr};
    input& from = bulk_or(in, spawned);
    for (u64 i = 0, at = 48; i < subtables && at + 2 <= srat.size(); ++i) {
        const u8 type = from.chance(4) ? static_cast<u8>(from.below(4)) : 1;
        const u8 sub_length = from.chance(8) ? static_cast<u8>(from.below(48)) : 40;
        const u64 base = some_address(from);
        const u64 size = some_length(from);
        const u32 flags = from.chance(4) ? 2 : 0;
        srat[at] = type;
        srat[at + 1] = sub_length;
        if (at + 32 <= srat.size()) {
            std::memcpy(&srat[at + 8], &base, 8);
            std::memcpy(&srat[at + 16], &size, 8);
            std::memcpy(&srat[at + 28], &flags, 4);
        }
        at += sub_length == 0 ? 40 : sub_length;
    }
    if (!memory.place_apart(srat_at, srat.data(), std::min<u64>(srat.size(), std::max<u32>(length, 36)))) return 0;

    const u32 entry_bytes = xsdt ? 8 : 4;
    const u64 entries = in.below(4);
    const u64 root_at = (in.take(3) << 4) + 0x7000'0000;
    std::vector<u8> root = table(xsdt ? "XSDT" : "RSDT", static_cast<u32>(36 + entries * entry_bytes));
    for (u64 i = 0; i < entries; ++i) {
        const u64 target = in.chance(3) ? 0 : srat_at;
        std::memcpy(&root[36 + i * entry_bytes], &target, entry_bytes);
    }
    if (!memory.place_apart(root_at, root.data(), root.size())) return 0;

    const u8 revision = static_cast<u8>(xsdt ? 2 + in.below(2) : in.below(3));
    u8 rsdp[36] = {'R', 'S', 'D', ' ', 'P', 'T', 'R', ' '};
    rsdp[15] = revision;
    const u32 rsdt = xsdt ? 0 : static_cast<u32>(root_at);
    const u64 xsdt_at = xsdt ? root_at : 0;
    std::memcpy(rsdp + 16, &rsdt, 4);
    std::memcpy(rsdp + 24, &xsdt_at, 8);
    u8 sum = 0;
    for (int i = 0; i < 20; ++i) sum = static_cast<u8>(sum + rsdp[i]);
    rsdp[8] = static_cast<u8>(-sum);
    sum = 0;
    for (int i = 0; i < 36; ++i) sum = static_cast<u8>(sum + rsdp[i]);
    rsdp[32] = static_cast<u8>(-sum);
    // Low memory, where the scan may find it too, or anywhere the EFI tables say.
    const u64 rsdp_at = in.chance(2) ? 0xE0000 + in.below(0x2000) * 16 : 0x6000'0000 + (in.take(2) << 4);
    if (rsdp_at >= 0xE0000 && rsdp_at < 0x10'0000) {
        memory.place(rsdp_at, rsdp, revision > 1 ? 36 : 20);
    } else if (!memory.place_apart(rsdp_at, rsdp, revision > 1 ? 36 : 20)) {
        return 0;
    }
    return rsdp_at;
}

// Returns where the configuration table lies, 0 when none was placed.
u64 build_efi_tables(input& in, u32 tag, u64 rsdp_at) {
    if (in.chance(8)) return 0;
    const bool wide = tag == loader_tag_efi64;
    const u64 system_at = 0x5000'0000 + (in.take(2) << 4);
    const u32 count = static_cast<u32>(in.below(6));
    const u64 config_at = 0x5100'0000 + (in.take(2) << 4);
    std::vector<u8> system(0x78, 0);
    if (wide) {
        std::memcpy(&system[0x68], &count, 4);
        std::memcpy(&system[0x70], &config_at, 8);
    } else {
        const u32 config32 = static_cast<u32>(config_at);
        std::memcpy(&system[0x40], &count, 4);
        std::memcpy(&system[0x44], &config32, 4);
    }
    if (!memory.place_apart(system_at, system.data(), system.size())) return 0;
    set_system_table_address(block, in.chance(16) ? 0 : system_at);
    const u64 stride = wide ? 24 : 20;
    std::vector<u8> config(count * stride, 0);
    for (u32 i = 0; i < count; ++i) {
        const EFI_GUID guid = in.chance(2) ? ACPI_20_TABLE_GUID : in.chance(2) ? ACPI_TABLE_GUID : EFI_GUID{};
        std::memcpy(&config[i * stride], &guid, 16);
        const u64 vendor = in.chance(3) ? 0 : rsdp_at;
        std::memcpy(&config[i * stride + 16], &vendor, wide ? 8 : 4);
    }
    if (!memory.place_apart(config_at, config.data(), config.size())) {
        // A table the system table names must be there: leave the count 0.
        const u32 none = 0;
        memory.place(system_at + (wide ? 0x68 : 0x40), &none, 4);
        return 0;
    }
    return config_at;
}

// Records anywhere, each where nothing else lies, linked in input order with
// loops now and then.
void build_chain(input& in, u64 config_table) {
    std::vector<u64> at;
    const u64 wanted = in.below(in.chance(3) ? 1024 : 24);
    input spawned{nullptr, nullptr};
    input& from = bulk_or(in, spawned);
    for (u64 n = wanted; n-- > 0;) {
        const u64 address = std::min<u64>(some_address(from), ~u64{0} - 0x100);
        const u32 kind = from.chance(3) ? 0x8000'0000 : from.chance(3) ? 4 : static_cast<u32>(from.below(12));
        const u32 payload = from.chance(3) ? static_cast<u32>(from.below(40)) : static_cast<u32>(from.take(4));
        const u64 provided = 16 + std::min<u64>(payload, 64);
        std::vector<u8> bytes(provided, 0);
        const extension_record header{0, kind, payload};
        std::memcpy(bytes.data(), &header, 16);
        const indirect_extension target{from.chance(4) ? 0x8000'0000u : 1u, 0, some_length(from), some_address(from)};
        std::memcpy(bytes.data() + 16, &target, std::min<u64>(sizeof target, provided - 16));
        if (kind == 4 && provided >= 16 + 0x18) {
            const u64 table = from.chance(2) ? 0 : config_table;
            std::memcpy(bytes.data() + 16 + 0x10, &table, 8);
        }
        if (memory.place_apart(address, bytes.data(), bytes.size())) at.push_back(address);
    }
    // One chain through all of them, perhaps cut short or looping back.
    const u64 last = at.empty() || !in.chance(4) ? at.size() : in.below(at.size()) + 1;
    const bool loops = in.chance(4);
    for (usize i = 0; i < last; ++i) {
        u64 next = i + 1 < last ? at[i + 1] : loops ? at[in.below(last)] : 0;
        memory.put(at[i], next);
    }
    block.boot_protocol_header.extension_chain = at.empty() ? 0 : at[0];
}

// Every range of the chain as the memory now holds it, each record once.
HARNESS std::vector<std::pair<u64, u64>> chain_ranges(bool with_targets) {
    std::vector<std::pair<u64, u64>> ranges;
    std::set<u64> seen;
    for (u64 a = block.boot_protocol_header.extension_chain; a != 0 && seen.insert(a).second;) {
        extension_record r{};
        if (!memory.peek(a, &r, sizeof r)) fail("the harness lost a record", a);
        ranges.push_back({a, saturating_add(a, 16 + u64{r.payload_bytes})});
        indirect_extension t{};
        if (with_targets && r.extension_kind == 0x8000'0000 && r.payload_bytes >= sizeof t &&
            memory.peek(a + 16, &t, sizeof t) && t.target_kind != 0x8000'0000) {
            ranges.push_back({t.target_address, saturating_add(t.target_address, t.target_length)});
        }
        a = r.next_extension;
    }
    return ranges;
}

// ---- Oracles -----------------------------------------------------------------

HARNESS void check_sanitised(const boot_parameter_block& before, const boot_parameter_block& after) {
    const auto* b = reinterpret_cast<const u8*>(&before);
    const auto* a = reinterpret_cast<const u8*>(&after);
    static const std::vector<bool> kept = [] {
        std::vector<bool> mask(boot_block_bytes, false);
        for (const boot_block_range& k : boot_block_keep_list)
            for (u32 i = 0; i < k.length; ++i) mask[k.offset + i] = true;
        return mask;
    }();
    for (usize i = 0; i < boot_block_bytes; ++i)
        if (a[i] != (kept[i] ? b[i] : 0)) fail("the clean-up kept or cleared the wrong byte", i);
}

void check_trampoline(u64 limit, u64 trampoline) {
    if (trampoline % 0x1000 != 0 || trampoline > limit || limit - trampoline < 0x2000)
        fail("trampoline outside low memory", trampoline);
    if (trampoline == limit - 0x2000) return;
    for (u32 i = 0; i < e820_valid_count(block); ++i) {
        const e820_range_descriptor r = block.e820_ranges[i];
        if (r.range_kind == 1 && trampoline >= r.range_base &&
            trampoline + 0x2000 <= saturating_add(r.range_base, r.range_length))
            return;
    }
    fail("trampoline outside usable RAM", trampoline);
}

HARNESS bool mapped(u64 address) {
    auto at = [](u64 entry) { return reinterpret_cast<const u64*>(entry & physical_address_mask & ~u64{0xFFF}); };
    const u64* table = reinterpret_cast<const u64*>(top_level_table);
    if (paging_5level_enabled) {
        const u64 e = table[(address >> 48) & 511];
        if (!(e & 1)) return false;
        table = at(e);
    }
    const u64 p4d = table[(address >> 39) & 511];
    if (!(p4d & 1)) return false;
    const u64 pud = at(p4d)[(address >> 30) & 511];
    if (!(pud & 1)) return false;
    const u64 pmd = at(pud)[(address >> 21) & 511];
    return (pmd & 1) != 0;
}

struct choice_facts {
    u64 minimum;
    u64 needed;
    u64 usable_end;
    std::vector<std::pair<u64, u64>> regions;   // [start, end), ends that wrap left out
    bool restricted;                            // an SRAT gave immovable ranges
    std::vector<std::pair<u64, u64>> immovable; // likewise
    std::vector<std::pair<u64, u64>> avoided;
};

bool overlaps_any(const std::vector<std::pair<u64, u64>>& areas, u64 start, u64 end) {
    for (const auto& a : areas)
        if (a.first < end && start < a.second) return true;
    return false;
}

// Whether [p, end) lies inside one region (and one immovable range when an
// SRAT restricts) and clear of every avoided area: a slot when end is
// p + needed, a whole run when end is its last slot's.
HARNESS bool legal_span(const choice_facts& f, u64 p, u64 end) {
    if (p % slot != 0 || p < f.minimum || end <= p || end > f.usable_end) return false;
    bool in_region = false;
    for (const auto& r : f.regions) in_region |= p >= r.first && end <= r.second;
    if (!in_region) return false;
    if (f.restricted) {
        bool in_range = false;
        for (const auto& r : f.immovable) in_range |= p >= r.first && end <= r.second;
        if (!in_range) return false;
    }
    return !overlaps_any(f.avoided, p, end);
}

HARNESS bool legal_slot(const choice_facts& f, u64 p) {
    return p + f.needed >= p && legal_span(f, p, p + f.needed);
}

// The slot starts each avoided area takes away, sorted and merged: slot p
// is lost to an area [a, b) when a < p + needed and p < b.
HARNESS std::vector<std::pair<u64, u64>> lost_slot_starts(const choice_facts& f) {
    std::vector<std::pair<u64, u64>> lost;  // [from, to)
    for (const auto& a : f.avoided) {
        const u64 from = a.first < f.needed ? 0 : a.first - f.needed + 1;
        if (from < a.second) lost.push_back({from, a.second});
    }
    std::sort(lost.begin(), lost.end());
    std::vector<std::pair<u64, u64>> merged;
    for (const auto& l : lost) {
        if (!merged.empty() && l.first <= merged.back().second)
            merged.back().second = std::max(merged.back().second, l.second);
        else
            merged.push_back(l);
    }
    return merged;
}

// The number of legal slots in [lo, hi).
HARNESS u64 legal_slots_in(const choice_facts& f, const std::vector<std::pair<u64, u64>>& lost, u64 lo, u64 hi) {
    lo = std::max(lo, f.minimum);
    hi = std::min(hi, f.usable_end);
    if (hi < lo || hi - lo < f.needed) return 0;
    const u64 first = (lo + slot - 1) / slot * slot;
    const u64 last = hi - f.needed;  // the highest start that fits
    if (last < first) return 0;
    auto aligned_in = [](u64 x, u64 y) -> u64 {  // slots in [x, y]
        if (x > y) return 0;
        const u64 up = x % slot == 0 ? x : x - x % slot + slot;
        return up < x || up > y ? 0 : (y - up) / slot + 1;
    };
    u64 count = 0;
    u64 at = first;
    auto l = std::upper_bound(lost.begin(), lost.end(), at,
                              [](u64 v, const std::pair<u64, u64>& r) { return v < r.second; });
    for (; l != lost.end() && at <= last; ++l) {
        if (l->first > at) count += aligned_in(at, std::min(last, l->first - 1));
        at = std::max(at, l->second);
    }
    if (at <= last) count += aligned_in(at, last);
    return count;
}

// Every legal slot the walk must offer, region by region and, with an SRAT,
// range by range within each: a slot two regions share counts twice.
HARNESS u64 legal_slot_count(const choice_facts& f) {
    const auto lost = lost_slot_starts(f);
    u64 total = 0;
    for (const auto& r : f.regions) {
        if (!f.restricted) {
            total += legal_slots_in(f, lost, r.first, r.second);
            continue;
        }
        for (const auto& m : f.immovable)
            if (m.first < r.second && r.first < m.second)
                total += legal_slots_in(f, lost, std::max(r.first, m.first), std::min(r.second, m.second));
    }
    return total;
}

// What the slot oracles saw, for whoever reads the crash.
void print_facts(const choice_facts& f, const std::string& console) {
    auto list = [](const char* name, const std::vector<std::pair<u64, u64>>& ranges) {
        std::fprintf(stderr, "%s:", name);
        for (const auto& r : ranges)
            std::fprintf(stderr, " [0x%llx, 0x%llx)", static_cast<unsigned long long>(r.first),
                         static_cast<unsigned long long>(r.second));
        std::fprintf(stderr, "\n");
    };
    std::fprintf(stderr, "minimum 0x%llx needed 0x%llx usable end 0x%llx\n", static_cast<unsigned long long>(f.minimum),
                 static_cast<unsigned long long>(f.needed), static_cast<unsigned long long>(f.usable_end));
    list("regions", f.regions);
    list("immovable", f.immovable);
    list("avoided", f.avoided);
    std::fprintf(stderr, "command line: %s\n", command_line);
    std::fprintf(stderr, "runs %u, console: %s\n", slot_run_count, console.c_str());
}

void add_region(std::vector<std::pair<u64, u64>>& to, u64 start, u64 size) {
    if (start + size >= start) to.push_back({start, start + size});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    input in{data, data + size};
    memory.clear();
    host_physical_read = read_through_window;
    fake::fake_cpu.reset();
    reset_sev_guest_state();
    std::string& console = fake::capture_console();
    reset_choice_state();
    std::memset(&block, 0, sizeof block);
    map_command_line();
    std::memset(command_line, 0, command_line_window);
    paging_5level_enabled = 0;
    top_level_index_shift = 39;
    p4d_entry_count = 1;
    active_boot_block = reinterpret_cast<uptr>(&block);

    // The header as a loader may leave it.
    auto& header = block.boot_protocol_header;
    header.load_alignment = static_cast<u32>(in.chance(2) ? 0x20'0000 : in.take(4));
    header.required_buffer_size = static_cast<u32>(in.chance(2) ? 0x450'0000 : in.take(4));
    const u32 tags[] = {0, loader_tag_efi32, loader_tag_efi64, 0x3436'4C45 ^ 1};
    const u32 tag = tags[in.below(4)];
    block.efi_loader_info.loader_tag = tag;
    block.stale_fields_marker = static_cast<u8>(in.chance(4) ? in.take(1) | 1 : 0);
    set_initrd_address(block, in.chance(2) ? 0 : some_address(in));
    set_initrd_size(block, in.chance(2) ? 0 : some_length(in));
    block.display_info.video_mode = static_cast<u8>(in.take(1));

    // Low memory as a PC has it: the BIOS data area, the EBDA, the BIOS area.
    const u16 base_kib = static_cast<u16>(in.chance(2) ? 639 : in.take(2));
    const u16 ebda_segment = static_cast<u16>(in.chance(2) ? 0x9FC0 : in.take(2));
    memory.provide_low(0x400, 0x500);
    memory.put(u64{0x40E}, ebda_segment);
    memory.put(u64{0x413}, base_kib);
    if (ebda_segment > 0x40) memory.provide_low(u64{ebda_segment} << 4, (u64{ebda_segment} << 4) + 0x400);
    memory.provide_low(0xE0000, low_memory_end);

    const u64 rsdp_at = build_acpi(in);
    block.rsdp_physical_address = in.chance(2) ? rsdp_at : 0;
    u64 config_table = 0;
    if (tag == loader_tag_efi32 || tag == loader_tag_efi64) config_table = build_efi_tables(in, tag, rsdp_at);

    memmap_model model;
    const std::string text = build_command_line(in, model, rsdp_at);
    std::memcpy(command_line, text.data(), text.size());
    set_command_line_address(block, in.chance(16) ? 0 : reinterpret_cast<uptr>(command_line));
    if (command_line_address(block) == 0) model = memmap_model{};

    // The E820 table with any count, and an EFI memory map of any stride.
    block.e820_count = static_cast<u8>(in.take(1));
    {
        input spawned{nullptr, nullptr};
        input& from = bulk_or(in, spawned);
        for (u32 i = 0; i < e820_table_slots && (from.p < from.end || from.state != 0) && !from.chance(32); ++i) {
            block.e820_ranges[i] = {some_address(from), some_length(from),
                                    static_cast<u32>(from.chance(3) ? from.below(5) : 1)};
        }
    }
    const u32 strides[] = {48, 40, 48, 0, 24, 56, 4096};
    const u32 stride = in.chance(8) ? static_cast<u32>(in.below(100)) : strides[in.below(7)];
    const u64 descriptors = in.below(in.chance(3) ? 3000 : 40);
    u32 map_bytes = static_cast<u32>(std::min<u64>(descriptors * stride + in.below(8), 0x4'0000));
    std::vector<u8> map(map_bytes, 0);
    input spawned{nullptr, nullptr};
    input& from = bulk_or(in, spawned);
    for (u64 i = 0; stride >= 40 && i < descriptors && (i + 1) * stride <= map_bytes; ++i) {
        const u32 types[] = {7, 15, 4, 1, 3};
        const EFI_MEMORY_DESCRIPTOR d{types[from.below(5)], 0, some_address(from), 0, from.take(3) << 4,
                                      from.chance(4) ? (from.chance(2) ? EFI_MEMORY_SP : EFI_MEMORY_MORE_RELIABLE) : 0};
        std::memcpy(&map[i * stride], &d, sizeof d);
    }
    memory_map_at = 0x4000'0000 + (in.take(2) << 12);
    if (!memory.place_apart(memory_map_at, map.data(), map.size())) map_bytes = 0;
    set_memory_map_address(block, memory_map_at);
    block.efi_loader_info.descriptor_size = stride;
    block.efi_loader_info.memory_map_bytes = map_bytes;
    build_chain(in, config_table);

    // The processor's answers for the paging depth.
    const bool la57 = in.chance(2);
    const u32 max_leaf = static_cast<u32>(in.chance(2) ? 0xD : in.below(8));
    fake::fake_cpu.set_cpuid(0, 0, {max_leaf, 0, 0, 0});
    fake::fake_cpu.set_cpuid(7, 0, {0, 0, la57 ? 1u << 16 : 0u, 0});

    try {
        // The 64-bit entry: clean-up of a stale block, then the depth.
        if (block.stale_fields_marker != 0) {
            const boot_parameter_block before = block;
            sanitize_boot_block(block, scratch);
            check_sanitised(before, block);
            if (command_line_address(block) == 0) model = memmap_model{};
        }
        const bool five = want_5level_paging();
        const bool five_expected = !model.no5lvl && command_line_address(block) != 0 && max_leaf > 6 && la57;
        if (five != five_expected) fail("wrong paging depth", five);
        if (five) {
            paging_5level_enabled = 1;
            top_level_index_shift = 48;
            p4d_entry_count = 512;
        }
        const u64 limit = trampoline_limit(block, base_kib, ebda_segment);
        check_trampoline(limit, trampoline_place(block, limit));

        // The relocated copy: the identity map, with the loader's tables in CR3.
        std::memset(loader_top_level, 0, sizeof loader_top_level);
        fake::fake_cpu.cr[3] = reinterpret_cast<uptr>(loader_top_level);
        const u64 area = reinterpret_cast<uptr>(page_table_area);
        bool pool_ran_dry = false;
        try {
            setup_identity_map(&block, {area, area + sizeof page_table_area, area});
        } catch (const fake::cpu_halted&) {
            if (console.find("Error: kernel_ident_mapping_init() failed") == std::string::npos)
                fail("the identity map halted for another reason");
            pool_ran_dry = true;
        }
        // A record that reaches into the topmost 2 MiB has no rounded end
        // to map to; reading it is a fault the handler reports.
        if (!pool_ran_dry) {
            for (const auto& r : chain_ranges(false))
                if (r.second <= ~u64{0} - slot + 1 && (!mapped(r.first) || !mapped(r.second - 1)))
                    fail("a record the map does not cover", r.first);
        }
        console.clear();

        // The extraction driver: the root pointer, then the choice.
        block.rsdp_physical_address = find_acpi_rsdp();
        heap_start = reinterpret_cast<uptr>(decompressor_heap);
        heap_limit = heap_start + decompressor_heap_bytes;
        const u64 output = 0x100'0000 + in.below(64) * slot;
        const u64 payload = output + in.below(0x400) * 0x1000;
        const u64 needed = (1 + in.below(40)) * slot;
        u64 chosen = output;
        u64 virtual_base = 0x100'0000;
        kaslr_pick_load_addresses(payload, 0, &chosen, needed, &virtual_base);
        if (heap_live_count != 0) fail("the choice left heap blocks live", heap_live_count);
        if (virtual_base % slot != 0 || virtual_base < 0x100'0000 || virtual_base + needed > GiB)
            fail("virtual base outside the kernel's window", virtual_base);

        if (model.nokaslr) {
            if (chosen != output) fail("nokaslr, yet the kernel moved", chosen);
            return 0;
        }
        choice_facts f{};
        f.needed = needed;
        f.minimum = std::min<u64>(output, 0x2000'0000);
        f.usable_end = std::min(paging_5level_enabled ? u64{1} << 52 : u64{1} << 46, model.limit_cut);
        if (usable_memory_end != f.usable_end) fail("memory limit differs from the command line's", usable_memory_end);
        if (tag == loader_tag_efi32 || tag == loader_tag_efi64) {
            bool mirror = false;
            const u32 count = stride == 0 ? 0 : map_bytes / stride;
            for (u32 i = 0; stride >= 40 && i < count; ++i) {
                EFI_MEMORY_DESCRIPTOR d{};
                if (memory.peek(memory_map_at + u64{i} * stride, &d, sizeof d))
                    mirror |= (d.Attribute & EFI_MEMORY_MORE_RELIABLE) != 0;
            }
            for (u32 i = 0; stride >= 40 && i < count; ++i) {
                EFI_MEMORY_DESCRIPTOR d{};
                if (!memory.peek(memory_map_at + u64{i} * stride, &d, sizeof d)) continue;
                if ((d.Type & ~8u) != 7 || (d.Attribute & EFI_MEMORY_SP) ||
                    (mirror && !(d.Attribute & EFI_MEMORY_MORE_RELIABLE)))
                    continue;
                add_region(f.regions, d.PhysicalStart, d.NumberOfPages * EFI_PAGE_SIZE);
            }
        } else {
            for (u32 i = 0; i < e820_valid_count(block); ++i) {
                const e820_range_descriptor r = block.e820_ranges[i];
                if (r.range_kind == 1) add_region(f.regions, r.range_base, r.range_length);
            }
        }
        f.restricted = immovable_range_count != 0;
        for (u32 i = 0; i < immovable_range_count; ++i)
            add_region(f.immovable, immovable_ranges[i].start, immovable_ranges[i].size);
        const u32 buffer = std::max<u32>(header.required_buffer_size, built_required_buffer_size);
        f.avoided.push_back({payload, saturating_add(payload, output + buffer - payload)});
        f.avoided.push_back({initrd_address(block), saturating_add(initrd_address(block), initrd_size(block))});
        if (command_line_address(block) != 0)
            f.avoided.push_back({command_line_address(block),
                                 command_line_address(block) + std::strlen(command_line) + 1});
        f.avoided.push_back({active_boot_block, active_boot_block + boot_block_bytes});
        for (usize i = 0; i < model.areas.size() && i < 4; ++i)
            f.avoided.push_back({model.areas[i].first, saturating_add(model.areas[i].first, model.areas[i].second)});
        for (const auto& r : chain_ranges(true)) f.avoided.push_back(r);

        const bool skipped = model.overflow || f.usable_end < f.minimum + needed;
        if (chosen != output && (skipped || !legal_slot(f, chosen))) {
            print_facts(f, console);
            fail("kernel placed on an illegal slot", chosen);
        }
        // Every run the draw could pick, not just the one it did, and the
        // slot count against the brute-force one (a full run table or a
        // huge-page budget leaves slots out on purpose).
        if (!skipped) {
            for (u32 i = 0; i < slot_run_count; ++i) {
                const slot_run r = slot_runs[i];
                if (r.slot_count == 0 || !legal_span(f, r.start, r.start + (r.slot_count - 1) * slot + needed)) {
                    print_facts(f, console);
                    fail("a run holds an illegal slot", r.start);
                }
            }
            if (!model.hugepages && slot_run_count < slot_run_slots && slot_total != legal_slot_count(f)) {
                print_facts(f, console);
                fail("slot count differs from the brute-force count", slot_total);
            }
        }
    } catch (const fake::cpu_halted&) {
        // Only the EFI lookups may stop the boot, with their own words.
        if (console.find("EFI support advertised, but unable to locate system table.") == std::string::npos &&
            console.find("EFI config table not found.") == std::string::npos)
            fail("halted for a reason the loader's input does not explain");
    }
    return 0;
}
