#pragma once
// Processor feature bits, read from CPUID once and asked bit by bit.
#include "arch/cpu_feature_words.hpp"
#include "image/types.hpp"

constexpr int cpu_feature_rdrand = 4 * 32 + 30;
constexpr int cpu_feature_tsc = 0 * 32 + 4;
// Fast byte-string copies and fills: for large sizes (ERMS) and for short
// ones as well (FSRM).
constexpr int cpu_feature_erms = 9 * 32 + 9;
constexpr int cpu_feature_fsrm = 18 * 32 + 4;

struct cpu_feature_record {
    u32 words[cpu_feature_word_count];
    u8 read_once;
};

extern cpu_feature_record cpu_feature_state;

void cpu_flags_read();
[[nodiscard]] bool cpu_flags_test(int bit);
void cpu_flags_read_once();
void cpuid_query(u32 leaf, u32 subleaf, u32* eax, u32* ebx, u32* ecx, u32* edx);
