// Times the load-address choice on the largest inputs a firmware or loader
// hands it: an EFI memory map of 10^2 to 10^5 descriptors, an extension
// chain of 10^3 records and an SRAT of 2,047 non-hot-pluggable ranges. Every
// region is large enough to be examined and the RAM disk covers them all, so
// no run is stored and the whole map is walked. The SRAT's ranges tile the
// regions, or with "overlapping" each covers all of them, as no firmware's
// would but a hostile table may. Not run by ctest.
//
//   load_address_bench [runs] [overlapping]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "efi/efi_types.hpp"
#include "extract/heap.hpp"
#include "image/boot_block.hpp"
#include "image/extension_chain.hpp"
#include "startup/kaslr.hpp"
#include "tests/fakes/fake_cpu.hpp"
#include "tests/fakes/fake_ports.hpp"
#include "tests/startup/choice_state.hpp"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr u64 MiB = 0x10'0000;
constexpr u64 GiB = 0x4000'0000;
constexpr u64 region_step = 128 * MiB;
constexpr u64 region_bytes = 96 * MiB;
constexpr u64 needed_size = 0x440'0000;
constexpr u32 chain_records = 1000;
constexpr u32 srat_ranges = 2047;

template <typename T>
void put(std::vector<u8>& bytes, usize offset, const T& value) {
    std::memcpy(bytes.data() + offset, &value, sizeof value);
}

u8 checksum(const std::vector<u8>& bytes, usize count) {
    u8 sum = 0;
    for (usize i = 0; i < count; ++i) sum = static_cast<u8>(sum + bytes[i]);
    return static_cast<u8>(-sum);
}

struct inputs {
    alignas(4096) boot_parameter_block block{};
    std::vector<u8> memory_map, chain, rsdp, xsdt, srat;
};

// Everything lives in host memory, at host addresses, as the image would
// find it identity-mapped.
void build(inputs& in, u64 descriptors, bool overlapping) {
    const u64 first = GiB;
    const u64 span = descriptors * region_step;

    in.memory_map.assign(descriptors * 48, 0);
    for (u64 i = 0; i < descriptors; ++i) {
        const EFI_MEMORY_DESCRIPTOR d{7, 0, first + i * region_step, 0, region_bytes / EFI_PAGE_SIZE, 0};
        put(in.memory_map, i * 48, d);
    }
    boot_parameter_block& b = in.block;
    b = {};
    b.efi_loader_info.loader_tag = loader_tag_efi64;
    set_memory_map_address(b, reinterpret_cast<uptr>(in.memory_map.data()));
    b.efi_loader_info.descriptor_size = 48;
    b.efi_loader_info.memory_map_bytes = static_cast<u32>(in.memory_map.size());
    b.boot_protocol_header.required_buffer_size = 0x450'0000;
    set_initrd_address(b, first);
    set_initrd_size(b, span);

    // Every other record points at data inside one of the regions.
    in.chain.assign(chain_records * 40, 0);
    const u64 base = reinterpret_cast<uptr>(in.chain.data());
    for (u32 i = 0; i < chain_records; ++i) {
        const u64 at = base + i * 40;
        const u64 next = i + 1 < chain_records ? at + 40 : 0;
        const bool indirect = i % 2 == 0;
        put(in.chain, i * 40, extension_record{next, indirect ? 0x8000'0000u : 2u, indirect ? 24u : 0u});
        put(in.chain, i * 40 + 16,
            indirect_extension{1, 0, 4 * MiB, first + (i * descriptors / chain_records) * region_step + 32 * MiB});
    }
    b.boot_protocol_header.extension_chain = base;

    // RSDP (revision 2) -> XSDT -> SRAT, the ranges tiling the regions.
    in.srat.assign(48 + srat_ranges * 40, 0);
    std::memcpy(in.srat.data(), "SRAT", 4);
    put(in.srat, 4, static_cast<u32>(in.srat.size()));
    const u64 piece = span / srat_ranges;
    for (u32 i = 0; i < srat_ranges; ++i) {
        const usize at = 48 + i * 40;
        in.srat[at] = 1;
        in.srat[at + 1] = 40;
        if (overlapping) {
            put(in.srat, at + 8, first);
            put(in.srat, at + 16, span);
        } else {
            put(in.srat, at + 8, first + i * piece);
            put(in.srat, at + 16, i + 1 < srat_ranges ? piece : span - i * piece);
        }
    }
    in.xsdt.assign(44, 0);
    std::memcpy(in.xsdt.data(), "XSDT", 4);
    put(in.xsdt, 4, u32{44});
    put(in.xsdt, 36, static_cast<u64>(reinterpret_cast<uptr>(in.srat.data())));
    in.rsdp.assign(36, 0);
    std::memcpy(in.rsdp.data(), "RSD PTR ", 8);
    in.rsdp[15] = 2;
    put(in.rsdp, 20, u32{36});
    put(in.rsdp, 24, static_cast<u64>(reinterpret_cast<uptr>(in.xsdt.data())));
    in.rsdp[8] = checksum(in.rsdp, 20);
    in.rsdp[32] = checksum(in.rsdp, 36);
    b.rsdp_physical_address = reinterpret_cast<uptr>(in.rsdp.data());
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
    const bool overlapping = argc > 2 && std::strcmp(argv[2], "overlapping") == 0;
    fake::fake_ports.install();
    static inputs in;
    std::printf("%12s %12s %12s %12s\n", "descriptors", "best ms", "median ms", "SRAT ranges");
    for (u64 descriptors : {u64{100}, u64{1'000}, u64{10'000}, u64{100'000}}) {
        build(in, descriptors, overlapping);
        active_boot_block = reinterpret_cast<uptr>(&in.block);
        std::vector<double> times;
        for (int run = 0; run < runs; ++run) {
            reset_choice_state();
            u64 output = 16 * MiB;
            u64 virtual_base = 16 * MiB;
            const auto start = clock_type::now();
            kaslr_pick_load_addresses(0x400'0000, 0, &output, needed_size, &virtual_base);
            times.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - start).count());
            if (slot_run_count != 0 || immovable_range_count != srat_ranges) {
                std::fprintf(stderr, "the inputs did not come out as intended\n");
                return 1;
            }
        }
        std::sort(times.begin(), times.end());
        std::printf("%12llu %12.3f %12.3f %12u\n", static_cast<unsigned long long>(descriptors), times.front(),
                    times[times.size() / 2], immovable_range_count);
    }
    return 0;
}
