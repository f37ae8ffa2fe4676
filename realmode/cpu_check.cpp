// The setup refuses a processor that cannot run the 64-bit kernel before it
// asks the BIOS for anything.
#include "realmode/cpu_check.hpp"

#include "realmode/cmdline.hpp"
#include "realmode/console.hpp"
#include "realmode/machine.hpp"
#include "realmode/steps.hpp"

// cpu_flags_read fills this record and vendor_fixups may patch word 0 of its feature words.
// cpu_flags_missing then compares those words with the required ones.
cpu_feature_state cpu_state;
u32 cpu_missing_features[cpu_feature_word_count];

namespace {

// Word 0 asks for bits 0, 3, 5, 6, 8, 13, 15 and 24 to 26, which the name table lists as fpu up to
// sse2. Word 1 asks for bit 29, lm. The remaining words are zero and require nothing.
constexpr u32 required_cpu_features[cpu_feature_word_count] = {0x0700'A169, 0x2000'0000};
constexpr int required_level = 64;

// {word, bit, name} entries sorted by word and bit, ended by {21, 31, ""}.
constexpr char cpu_feature_names[] =
    "\x00\x00" "fpu\0"
    "\x00\x03" "pse\0"
    "\x00\x05" "msr\0"
    "\x00\x06" "pae\0"
    "\x00\x08" "cx8\0"
    "\x00\x0D" "pge\0"
    "\x00\x0F" "cmov\0"
    "\x00\x18" "fxsr\0"
    "\x00\x19" "sse\0"
    "\x00\x1A" "sse2\0"
    "\x01\x1D" "lm\0"
    "\x03\x14" "nopl\0"
    "\x03\x19" "cpuid\0"
    "\x15\x1F" "";

constexpr u32 amd_msr_hwcr = 0xC001'0015;
constexpr u32 centaur_msr_fcr = 0x1107;
constexpr u32 transmeta_msr_cpuid_mask = 0x8086'0004;

// The stored vendor has no terminator, so exactly 12 bytes are compared and the literal's closing
// zero is left out.
bool vendor_is(const char (&name)[13]) { return bytes_differ(cpu_state.vendor, name, 12) == 0; }

u32 cpuid_edx(u32 leaf) {
    u32 r[4];
    cpuid_raw(leaf, 0, r);
    return r[3];
}

// Both words start as all ones, so a probe that nothing answers fails the test below. EM and TS
// are cleared first because x87 instructions trap while either is set. After FNINIT the status is
// 0 and the control word 0x037F, and 0x037F & 0x103F gives the expected 0x3F.
void fpu_detect() {
    u16 status = 0xFFFF;
    u16 control = 0xFFFF;
    const u32 cr0 = cr0_read();
    constexpr u32 cr0_em_ts = (1u << 2) | (1u << 3);
    if (cr0 & cr0_em_ts) cr0_write(cr0 & ~cr0_em_ts);
    fpu_probe(&status, &control);
    if (status == 0 && (control & 0x103F) == 0x3F) cpu_state.feature_words[0] |= 1;
}

// Three vendors can switch on features that the processor hides: AMD and
// Transmeta through their CPUID masks, Centaur through its feature register.
u32 vendor_fixups(u32 mask) {
    const u32 word0 = cpu_missing_features[0];
    // Only bits 25 and 26, sse and sse2, may be missing here: 0x0600'0000 qualifies, 0x0700'0000
    // does not because fxsr is missing too. Clearing bit 15 of the register changes what CPUID
    // reports, so the word is read again and the mask recomputed.
    if (vendor_is("AuthenticAMD") && (word0 & ~((1u << 25) | (1u << 26))) == 0) {
        const u64 v = msr_read(amd_msr_hwcr);
        msr_write(amd_msr_hwcr, static_cast<u32>(v) & ~(1u << 15), static_cast<u32>(v >> 32));
        cpu_state.feature_words[0] = cpuid_edx(1);
        return cpu_flags_missing();
    }
    // This applies when cx8 is the sole missing bit of word 0. The feature bit is set by hand
    // after the register write instead of being read back through CPUID.
    if (vendor_is("CentaurHauls") && word0 == (1u << 8) && cpu_state.model >= 6) {
        const u64 v = msr_read(centaur_msr_fcr);
        msr_write(centaur_msr_fcr, static_cast<u32>(v) | 0x82, static_cast<u32>(v >> 32));
        cpu_state.feature_words[0] |= 1u << 8;
        return cpu_flags_missing();
    }
    if (vendor_is("GenuineTMx86")) {
        // The mask is opened just long enough to read the full feature word, then put back.
        // cpu_state keeps the uncovered features while CPUID returns to its earlier answers.
        const u64 saved = msr_read(transmeta_msr_cpuid_mask);
        msr_write(transmeta_msr_cpuid_mask, 0xFFFF'FFFF, static_cast<u32>(saved >> 32));
        cpu_state.feature_words[0] = cpuid_edx(1);
        msr_write(transmeta_msr_cpuid_mask, static_cast<u32>(saved), static_cast<u32>(saved >> 32));
        return cpu_flags_missing();
    }
    return mask;
}

// Family 15 is shown as i686 and other families by their number, so 4 gives i486. The buffer is
// left untouched for level 64.
const char* level_name(int level, char* buffer) {
    if (level == 64) return "x86-64";
    format_to_buffer(buffer, "i%d86", level == 15 ? 6 : level);
    return buffer;
}

}  // namespace

void cpu_flags_read() {
    // The hardware is read once; later calls leave the record as it stands.
    if (cpu_state.flags_read) return;
    cpu_state.flags_read = 1;
    fpu_detect();

    u32 r[4];
    cpuid_raw(0, 0, r);
    const u32 max_leaf = r[0];
    // CPUID leaf 0 spells the vendor in the order EBX, EDX, ECX, hence r[1], r[3], r[2].
    __builtin_memcpy(cpu_state.vendor + 0, &r[1], 4);
    __builtin_memcpy(cpu_state.vendor + 4, &r[3], 4);
    __builtin_memcpy(cpu_state.vendor + 8, &r[2], 4);

    if (max_leaf >= 1 && max_leaf <= 0xFFFF) {
        cpuid_raw(1, 0, r);
        cpu_state.feature_words[4] = r[2];
        cpu_state.feature_words[0] = r[3];
        const int family = static_cast<int>((r[0] >> 8) & 0xF);
        cpu_state.family = family;
        cpu_state.level = family;
        cpu_state.model = static_cast<int>((r[0] >> 4) & 0xF);
        // From family 6 on, the extended model supplies the high digit. EAX 0x000306A9 gives
        // family 6 and model 10 + 3 * 16 = 58.
        if (family >= 6) cpu_state.model += static_cast<int>(((r[0] >> 16) & 0xF) * 16);
    }
    if (max_leaf >= 7) {
        cpuid_raw(7, 0, r);
        cpu_state.feature_words[16] = r[2];
    }
    cpuid_raw(0x8000'0000, 0, r);
    // The extended leaves count as present only if the answer lies in their own range. Otherwise
    // word 1 stays zero, lm is reported missing and the level never becomes 64.
    if (r[0] >= 0x8000'0001 && r[0] <= 0x8000'FFFF) {
        cpuid_raw(0x8000'0001, 0, r);
        cpu_state.feature_words[6] = r[2];
        cpu_state.feature_words[1] = r[3];
    }
}

// Bit i of the result says that word i lacks something. With only sse2 absent, word 0 holds
// 0x0400'0000 and the result is 1; with only lm absent the result is 2.
u32 cpu_flags_missing() {
    u32 mask = 0;
    for (int i = 0; i < cpu_feature_word_count; ++i) {
        cpu_missing_features[i] = required_cpu_features[i] & ~cpu_state.feature_words[i];
        if (cpu_missing_features[i] != 0) mask |= 1u << i;
    }
    return mask;
}

int cpu_erratum_check() { return 0; }

void cpuid_query(u32 leaf, u32 subleaf, u32* eax, u32* ebx, u32* ecx, u32* edx) {
    u32 r[4];
    cpuid_raw(leaf, subleaf, r);
    *eax = r[0];
    *ebx = r[1];
    *ecx = r[2];
    *edx = r[3];
}

// Words are zeroed first so that a leaf that cannot be read counts as missing features, and level
// 4 stands if leaf 1 gives no family. Any of the three output pointers may be null. *missing
// becomes null when nothing is missing, otherwise it points at the shared cpu_missing_features.
int cpu_requirements_check(int* level, int* req_level, const u32** missing) {
    for (u32& word : cpu_state.feature_words) word = 0;
    cpu_state.level = 4;
    cpu_flags_read();
    u32 mask = cpu_flags_missing();
    if (cpu_state.feature_words[1] & (1u << 29)) cpu_state.level = 64;
    // A mask of 1 means that word 0 alone falls short. A processor without lm has bit 1 set as
    // well and skips the fixups, which can repair word 0 only.
    if (mask == 1) mask = vendor_fixups(mask);
    if (missing != nullptr) *missing = mask != 0 ? cpu_missing_features : nullptr;
    if (level != nullptr) *level = cpu_state.level;
    if (req_level != nullptr) *req_level = required_level;
    return cpu_state.level < required_level || mask != 0 ? -1 : 0;
}

int cpu_requirements_verify() {
    int level;
    int req_level;
    const u32* missing;
    (void)cpu_requirements_check(&level, &req_level, &missing);

    static char level_buffer[16];
    // The level is judged before the feature list, so a processor without lm gets the two-line
    // level message and no list. One buffer serves both names because each line is printed before
    // the next name is built.
    if (level < req_level) {
        print_formatted("This kernel requires an %s CPU, ", level_name(req_level, level_buffer));
        print_formatted("but only detected an %s CPU.\n", level_name(level, level_buffer));
        return -1;
    }
    if (missing != nullptr) {
        console_put_string("This kernel requires the following features not present on the CPU:\n");
        const char* entry = cpu_feature_names;
        for (int word = 0; word < cpu_feature_word_count; ++word) {
            for (int bit = 0; bit < 32; ++bit) {
                const int ew = static_cast<u8>(entry[0]);
                const int eb = static_cast<u8>(entry[1]);
                // Entries are sorted and distinct, so one step per bit position keeps up: at 0:1
                // the pointer leaves fpu for pse and waits there until 0:4. The length is taken
                // from entry + 2 because the word and bit bytes may themselves be zero. The empty
                // end entry at 21:31 stops the walk as long as there are at most 22 words.
                if (ew < word || (ew == word && eb < bit)) entry += 2 + string_length(entry + 2) + 1;
                if (!(missing[word] & (1u << bit))) continue;
                const char* name = entry + 2;
                if (static_cast<u8>(entry[0]) == word && static_cast<u8>(entry[1]) == bit && *name != '\0')
                    print_formatted("%s ", name);
                else
                    print_formatted("%d:%d ", word, bit);
            }
        }
        console_put_char('\n');
        return -1;
    }
    return cpu_erratum_check() ? -1 : 0;
}
