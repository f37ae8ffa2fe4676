/*
 * Hashes the start of the banner and the active boot block into 64 bits, XORs in RDRAND and the
 * time-stamp counter where present, and spreads the result by multiplication. The interval timer
 * is read only when neither contributed; port_io_table must be filled by then.
 */
#include "extract/random.hpp"

#include "arch/cpu.hpp"
#include "extract/cpu_flags.hpp"
#include "extract/port_io.hpp"
#include "image/boot_block.hpp"

// Two levels, because # does not expand its argument: __cplusplus must become its number first.
#define ORVAN_STRINGIFY2(x) #x
#define ORVAN_STRINGIFY(x) ORVAN_STRINGIFY2(x)

const char build_banner[] =
    "Orvan boot image for x86-64: 64-bit and mixed-mode UEFI, BIOS and the "
    "32/64-bit boot protocol, carrying its kernel proper as one zstd frame; "
    "built as C++ " ORVAN_STRINGIFY(__cplusplus) " by compiler " __VERSION__;
static_assert(sizeof build_banner > build_banner_hashed_bytes);

namespace {

constexpr u64 mixing_constant = 0x5D60'08CB'F384'8DD3;
constexpr int rdrand_attempts = 10;

constexpr u8 pit_read_back_counter0 = 0xC2;
constexpr u16 pit_command_port = 0x43;
constexpr u16 pit_counter0_port = 0x40;
constexpr u8 pit_status_null_count = 0x40;
// A real timer loads its count within one input clock, so a few reads do;
// an absent one reads all ones (null count set) for ever.
constexpr int pit_read_attempts = 1000;

u64 load_le64(const u8* p) {
    u64 v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

// Rotating right by 7 before each XOR makes a word's position count.
u64 mix_words(u64 h, const u8* bytes, u64 words) {
    for (u64 i = 0; i < words; ++i) h = (h >> 7 | h << 57) ^ load_le64(bytes + 8 * i);
    return h;
}

u64 pit_counter0() {
    u8 low = 0;
    u8 high = 0;
    for (int attempt = 0; attempt < pit_read_attempts; ++attempt) {
        // The command latches status and count together, so the reads must stay in this order:
        // status, low byte, high byte.
        port_io_table.write_byte(pit_read_back_counter0, pit_command_port);
        const u8 status = port_io_table.read_byte(pit_counter0_port);
        low = port_io_table.read_byte(pit_counter0_port);
        high = port_io_table.read_byte(pit_counter0_port);
        if (!(status & pit_status_null_count)) break;
    }
    return static_cast<u64>(high) << 8 | low;
}

}  // namespace

// The high half carries upper bits of h down: for h = 2^63 the low half is just 2^63, the high
// half the constant shifted right by one. Zero stays zero.
u64 random_fold(u64 h) {
    const unsigned __int128 product = static_cast<unsigned __int128>(h) * mixing_constant;
    return static_cast<u64>(product) + static_cast<u64>(product >> 64);
}

u64 kaslr_random_value(const char*) {
    u64 h = 0;
    h = mix_words(h, reinterpret_cast<const u8*>(build_banner), build_banner_hashed_bytes / 8);
    h = mix_words(h, reinterpret_cast<const u8*>(boot_block_at(active_boot_block)),
                  boot_block_bytes / 8);

    bool have_random = false;
    if (cpu_flags_test(cpu_feature_rdrand)) {
        // RDRAND can fail for a moment, hence the retries; if all ten fail, h is unchanged.
        for (int attempt = 0; attempt < rdrand_attempts; ++attempt) {
            u64 value;
            if (arch::rdrand64(&value)) {
                h ^= value;
                have_random = true;
                break;
            }
        }
    }
    const bool have_tsc = cpu_flags_test(cpu_feature_tsc);
    if (have_tsc) h ^= arch::rdtsc();
    if (!have_random && !have_tsc) h ^= pit_counter0();

    return random_fold(h);
}
