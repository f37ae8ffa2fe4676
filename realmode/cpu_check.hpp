/*
 * Shares the processor record and missing-feature words between the check, which fills them by way
 * of cpu_flags_read and cpu_flags_missing, and its callers.
 */
#pragma once
// The setup's processor check and the feature words it reads.
#include "arch/cpu_feature_words.hpp"
#include "image/types.hpp"

struct cpu_feature_state {
    // Holds exactly 12 characters with no terminator, so it cannot be printed as a string.
    char vendor[12];
    int level;
    int family;
    int model;
    u32 feature_words[cpu_feature_word_count];
    u8 flags_read;
};

extern cpu_feature_state cpu_state;
extern u32 cpu_missing_features[cpu_feature_word_count];

void cpu_flags_read();
u32 cpu_flags_missing();
int cpu_erratum_check();
void cpuid_query(u32 leaf, u32 subleaf, u32* eax, u32* ebx, u32* ecx, u32* edx);
int cpu_requirements_check(int* level, int* required_level, const u32** missing);
