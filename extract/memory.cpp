// Built with loop-pattern recognition off: these loops must not turn into
// calls of the very routines they implement.
#include "extract/memory.hpp"

#include "arch/cpu.hpp"
#include "extract/cpu_flags.hpp"
#include "extract/messages.hpp"

namespace {

using unaligned_u64 [[gnu::may_alias, gnu::aligned(1)]] = u64;
using unaligned_u32 [[gnu::may_alias, gnu::aligned(1)]] = u32;

u64 load64(const u8* p) { return *reinterpret_cast<const unaligned_u64*>(p); }
u32 load32(const u8* p) { return *reinterpret_cast<const unaligned_u32*>(p); }
void store64(u8* p, u64 v) { *reinterpret_cast<unaligned_u64*>(p) = v; }
void store32(u8* p, u32 v) { *reinterpret_cast<unaligned_u32*>(p) = v; }

// Up to this many bytes a copy is a few register moves.
constexpr u64 short_block = 32;
// From here on the string instructions beat the word loops, once the
// processor reports them fast: for short sizes too (FSRM), or only for
// large ones (ERMS), where their start-up cost has paid off.
constexpr u64 fsrm_string_threshold = 64;
constexpr u64 erms_string_threshold = 512;

bool destination_overlaps_above(const void* dst, const void* src, u64 n) {
    const uptr d = reinterpret_cast<uptr>(dst);
    const uptr s = reinterpret_cast<uptr>(src);
    return s < d && d - s < n;
}

// Only flags already read count: CPUID may trap (SEV-ES) or be slow, and a
// copy is no place to run it. Until then the word loops serve.
bool strings_pay_off(u64 n) {
    if (!cpu_feature_state.read_once) return false;
    const u32* words = cpu_feature_state.words;
    const auto has = [words](int bit) { return (words[bit / 32] >> (bit % 32)) & 1; };
    if (has(cpu_feature_fsrm)) return n >= fsrm_string_threshold;
    return has(cpu_feature_erms) && n >= erms_string_threshold;
}

// 0 to 32 bytes. Every load comes before the first store, so any overlap is
// copied right.
void copy_short(u8* d, const u8* s, u64 n) {
    if (n >= 16) {
        const u64 a = load64(s), b = load64(s + 8), c = load64(s + n - 16), e = load64(s + n - 8);
        store64(d, a);
        store64(d + 8, b);
        store64(d + n - 16, c);
        store64(d + n - 8, e);
    } else if (n >= 8) {
        const u64 a = load64(s), b = load64(s + n - 8);
        store64(d, a);
        store64(d + n - 8, b);
    } else if (n >= 4) {
        const u32 a = load32(s), b = load32(s + n - 4);
        store32(d, a);
        store32(d + n - 4, b);
    } else if (n > 0) {
        const u8 a = s[0], b = s[n / 2], c = s[n - 1];
        d[0] = a;
        d[n / 2] = b;
        d[n - 1] = c;
    }
}

// More than 32 bytes, the destination not above an overlapping source. Each
// step reads its 32 bytes before it writes any, and writes only below what
// later steps read.
void copy_forward(u8* d, const u8* s, u64 n) {
    if (strings_pay_off(n)) {
        arch::rep_movsb(d, s, n);
        return;
    }
    // Aligned stores, unless the source lies so close above that the first
    // word's store would reach bytes not read yet.
    if (reinterpret_cast<uptr>(s) - reinterpret_cast<uptr>(d) >= 8) {
        const u64 skip = (0 - reinterpret_cast<uptr>(d)) & 7;
        store64(d, load64(s));
        d += skip;
        s += skip;
        n -= skip;
    }
    for (; n > short_block; n -= 32, d += 32, s += 32) {
        const u64 a = load64(s), b = load64(s + 8), c = load64(s + 16), e = load64(s + 24);
        store64(d, a);
        store64(d + 8, b);
        store64(d + 16, c);
        store64(d + 24, e);
    }
    copy_short(d, s, n);
}

// The destination above an overlapping source: from the top down, each step
// reading before it writes, and writing only above what later steps read.
// Rare enough (nothing on a boot path moves memory upwards in bulk) to need
// no string or alignment tricks.
void copy_backward(u8* d, const u8* s, u64 n) {
    while (n > short_block) {
        n -= 32;
        const u64 a = load64(s + n), b = load64(s + n + 8), c = load64(s + n + 16), e = load64(s + n + 24);
        store64(d + n + 24, e);
        store64(d + n + 16, c);
        store64(d + n + 8, b);
        store64(d + n, a);
    }
    copy_short(d, s, n);
}

void copy(void* dst, const void* src, u64 n) {
    u8* d = static_cast<u8*>(dst);
    const u8* s = static_cast<const u8*>(src);
    if (n <= short_block) {
        copy_short(d, s, n);
    } else if (destination_overlaps_above(dst, src, n)) {
        copy_backward(d, s, n);
    } else {
        copy_forward(d, s, n);
    }
}

}  // namespace

namespace runtime {

void* memset(void* dst, int value, u64 n) {
    u8* d = static_cast<u8*>(dst);
    const u8 b = static_cast<u8>(value);
    const u64 w = b * u64{0x0101'0101'0101'0101};
    if (n > short_block && strings_pay_off(n)) {
        arch::rep_stosb(d, b, n);
    } else if (n > short_block) {
        store64(d, w);
        const u64 skip = (0 - reinterpret_cast<uptr>(d)) & 7;
        d += skip;
        n -= skip;
        for (; n > short_block; n -= 32, d += 32) {
            store64(d, w);
            store64(d + 8, w);
            store64(d + 16, w);
            store64(d + 24, w);
        }
        // The last 32 bytes, some of them a second time.
        d += n;
        store64(d - 32, w);
        store64(d - 24, w);
        store64(d - 16, w);
        store64(d - 8, w);
    } else if (n >= 16) {
        store64(d, w);
        store64(d + 8, w);
        store64(d + n - 16, w);
        store64(d + n - 8, w);
    } else if (n >= 8) {
        store64(d, w);
        store64(d + n - 8, w);
    } else if (n >= 4) {
        store32(d, static_cast<u32>(w));
        store32(d + n - 4, static_cast<u32>(w));
    } else if (n > 0) {
        d[0] = b;
        d[n / 2] = b;
        d[n - 1] = b;
    }
    return dst;
}

void* memmove(void* dst, const void* src, u64 n) {
    copy(dst, src, n);
    return dst;
}

void* memcpy(void* dst, const void* src, u64 n) {
    if (destination_overlaps_above(dst, src, n)) {
        report_warning("Avoiding potentially unsafe overlapping memcpy()!");
    }
    copy(dst, src, n);
    return dst;
}

}  // namespace runtime
