#pragma once
// The processor's feature bits as the 16-bit setup and the decompressor
// both keep them: feature bit n is bit n % 32 of word n / 32, and each word
// holds one CPUID register of a fixed leaf.
constexpr int cpu_feature_word_count = 22;
