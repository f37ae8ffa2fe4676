// The decoder against an independent one. Zydis decodes the same bytes and
// every field that a caller of the decoder reads must agree with it: length,
// opcode, ModRM, SIB, displacement, immediates, operand and address size and
// the REP bit. Where our decoder's rules knowingly part from the processor,
// the place is named in `deliberate` with the reason; a disagreement that no
// entry explains fails the test, and so does an entry that nothing hits.
#include "coco/insn_decoder.hpp"

#include <Zydis/Zydis.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

constexpr usize window = insn_max_length;

// Bytes after the instruction proper: distinct values, so that a part read
// from the wrong place shows in its value, and none of them a prefix.
constexpr u8 filler[window] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x77, 0x88, 0x99,
                               0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0x01, 0x02};

struct sample {
    u8 bytes[window];
    bool long_mode;
};

sample make_sample(const std::vector<u8>& head, bool long_mode) {
    sample s{};
    usize n = 0;
    for (u8 b : head)
        if (n < window) s.bytes[n++] = b;
    for (usize i = 0; n < window; ++i) s.bytes[n++] = filler[i];
    s.long_mode = long_mode;
    return s;
}

// What both decoders say about one instruction, in one vocabulary.
struct facts {
    bool decoded;
    int length;
    int map;  // 0 one-byte, 1 0F, 2 0F 38, 3 0F 3A, VEX/EVEX map number, 8-10 XOP
    u8 opcode;
    bool has_modrm;
    u8 modrm;
    bool has_sib;
    u8 sib;
    int disp_bits;
    u64 disp;
    int imm_bits[2];
    u64 imm[2];
    int operand_bits;
    int address_bits;
    bool rep;
    int io_bits;  // port I/O forms: the access size the #VC handler derives
    const char* mnemonic;
    bool coprocessor_only;  // Zydis: a Knights Corner instruction
    bool bound_register;    // Zydis: an MPX instruction
};

bool is_port_io(u8 opcode) {
    return (opcode >= 0xE4 && opcode <= 0xE7) || (opcode >= 0xEC && opcode <= 0xEF) ||
           (opcode >= 0x6C && opcode <= 0x6F);
}

u64 low_bits(u64 value, int bits) { return bits >= 64 ? value : value & ((u64{1} << bits) - 1); }

facts our_facts(const sample& s) {
    facts f{};
    insn_record insn;
    f.decoded = insn_parse_buffer(&insn, s.bytes, window, s.long_mode ? 1 : 0) == 0;
    if (!f.decoded) return f;
    f.length = insn.insn_length;
    const insn_part& op = insn.opcode_part;
    f.opcode = op.bytes[op.byte_count - 1];
    if (insn.vex_part.byte_count != 0) {
        const u8* v = insn.vex_part.bytes;
        f.map = v[0] == 0xC5 ? 1 : v[0] == 0x62 ? (v[1] & 7) : (v[1] & 0x1F);
    } else {
        f.map = op.byte_count == 1 ? 0 : op.byte_count == 2 ? 1 : op.bytes[1] == 0x38 ? 2 : 3;
    }
    f.has_modrm = insn.modrm_part.byte_count != 0;
    f.modrm = insn.modrm_part.bytes[0];
    f.has_sib = insn.sib_part.byte_count != 0;
    f.sib = insn.sib_part.bytes[0];
    f.disp_bits = insn.disp_part.byte_count * 8;
    f.disp = low_bits(insn.disp_part.value, f.disp_bits);
    u64 low = insn.imm_part.value;
    u64 high = insn.imm2_part.value;
    if (insn.attributes & insn_attr_moffset) {
        // An absolute address in place of ModRM is a displacement to Zydis.
        f.disp_bits = insn.address_size * 8;
        f.disp = low_bits(low | high << 32, f.disp_bits);
    } else if (insn.imm_part.byte_count == 4 && insn.imm2_part.byte_count == 4) {
        f.imm_bits[0] = 64;
        f.imm[0] = low | high << 32;
    } else {
        f.imm_bits[0] = insn.imm_part.byte_count * 8;
        f.imm[0] = low_bits(low, f.imm_bits[0]);
        f.imm_bits[1] = insn.imm2_part.byte_count * 8;
        f.imm[1] = low_bits(high, f.imm_bits[1]);
    }
    f.operand_bits = insn.operand_size * 8;
    f.address_bits = insn.address_size * 8;
    f.rep = insn_rep_prefixed(&insn);
    if (f.map == 0 && is_port_io(f.opcode))
        f.io_bits = (f.opcode & 1) == 0 ? 8 : insn.operand_size == 2 ? 16 : 32;
    return f;
}

struct zydis_oracle {
    const ZydisDecoder& mode(bool long_mode) const { return long_mode ? long64 : legacy32; }

    ZydisDecoder long64;
    ZydisDecoder legacy32;
    ZydisDecoder amd_branches64;

    zydis_oracle() {
        ZydisDecoderInit(&long64, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
        ZydisDecoderInit(&legacy32, ZYDIS_MACHINE_MODE_LEGACY_32, ZYDIS_STACK_WIDTH_32);
        ZydisDecoderInit(&amd_branches64, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
        ZydisDecoderEnableMode(&amd_branches64, ZYDIS_DECODER_MODE_AMD_BRANCHES, ZYAN_TRUE);
    }
};

facts zydis_facts(const ZydisDecoder& decoder, const sample& s) {
    facts f{};
    ZydisDecodedInstruction z;
    f.decoded = ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(&decoder, nullptr, s.bytes, window, &z));
    if (!f.decoded) return f;
    f.length = z.length;
    f.mnemonic = ZydisMnemonicGetString(z.mnemonic);
    switch (z.opcode_map) {
    case ZYDIS_OPCODE_MAP_DEFAULT: f.map = 0; break;
    case ZYDIS_OPCODE_MAP_0F: f.map = 1; break;
    case ZYDIS_OPCODE_MAP_0F38: f.map = 2; break;
    case ZYDIS_OPCODE_MAP_0F3A: f.map = 3; break;
    case ZYDIS_OPCODE_MAP_MAP5: f.map = 5; break;
    case ZYDIS_OPCODE_MAP_MAP6: f.map = 6; break;
    case ZYDIS_OPCODE_MAP_XOP8: f.map = 8; break;
    case ZYDIS_OPCODE_MAP_XOP9: f.map = 9; break;
    case ZYDIS_OPCODE_MAP_XOPA: f.map = 10; break;
    default: f.map = -1; break;
    }
    f.opcode = z.opcode;
    if (z.encoding == ZYDIS_INSTRUCTION_ENCODING_3DNOW) {
        // Zydis names the trailing byte as the opcode; to us it is the
        // immediate of 0F 0F.
        f.map = 1;
        f.opcode = 0x0F;
        f.imm_bits[0] = 8;
        f.imm[0] = z.opcode;
    }
    f.has_modrm = z.attributes & ZYDIS_ATTRIB_HAS_MODRM;
    f.modrm = s.bytes[z.raw.modrm.offset];
    f.has_sib = z.attributes & ZYDIS_ATTRIB_HAS_SIB;
    f.sib = s.bytes[z.raw.sib.offset];
    f.disp_bits = z.raw.disp.size;
    f.disp = low_bits(static_cast<u64>(z.raw.disp.value), f.disp_bits);
    for (int i = 0; i < 2; ++i) {
        if (z.raw.imm[i].size == 0) continue;
        f.imm_bits[i] = z.raw.imm[i].size;
        f.imm[i] = low_bits(z.raw.imm[i].value.u, f.imm_bits[i]);
    }
    f.operand_bits = z.operand_width;
    f.address_bits = z.address_width;
    for (u8 i = 0; i < z.raw.prefix_count; ++i) {
        u8 b = z.raw.prefixes[i].value;
        f.rep |= b == 0xF2 || b == 0xF3;
    }
    if (f.map == 0 && is_port_io(f.opcode)) {
        // The size of the data operand (the one that is not the port): for
        // INS and OUTS with REX.W Zydis's operand width says 64 although the
        // element stays 4 bytes.
        ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
        if (ZYAN_SUCCESS(ZydisDecoderDecodeFull(&decoder, s.bytes, window, &z, operands)))
            f.io_bits = operands[(f.opcode & 2) == 0 ? 0 : 1].size;
    }
    f.coprocessor_only = z.meta.isa_ext == ZYDIS_ISA_EXT_KNC ||
                         z.meta.isa_ext == ZYDIS_ISA_EXT_KNCE || z.meta.isa_ext == ZYDIS_ISA_EXT_KNCV;
    f.bound_register = z.meta.isa_ext == ZYDIS_ISA_EXT_MPX;
    return f;
}

const zydis_oracle oracle;

int zydis_width(const std::vector<u8>& head, bool long_mode) {
    facts f = zydis_facts(oracle.mode(long_mode), make_sample(head, long_mode));
    return f.decoded ? f.operand_bits : 0;
}

bool is_legacy_prefix(u8 b) {
    switch (b) {
    case 0x66: case 0x67: case 0xF0: case 0xF2: case 0xF3:
    case 0x26: case 0x2E: case 0x36: case 0x3E: case 0x64: case 0x65:
        return true;
    }
    return false;
}

bool is_rex(const sample& s, u8 b) { return s.long_mode && (b & 0xF0) == 0x40; }

// The leading run of legacy prefixes and REX bytes, as the processor sees it.
usize prefix_run(const sample& s) {
    usize n = 0;
    while (n < window && (is_legacy_prefix(s.bytes[n]) || is_rex(s, s.bytes[n]))) ++n;
    return n;
}

// Zydis's operand width is the instruction's own (8 for byte forms, 64 for
// MOV CR in 64-bit code, 32 for CPUID whatever the prefixes); ours is what
// the prefixes make of the default size. They speak of the same thing where
// the instruction's width is 32 bare, 16 after 66 and 64 after REX.W, and a
// stack operation is the one kind that is 64 bare.
enum class width_kind { fixed, by_prefixes, stack_default_64 };

width_kind how_zydis_sizes(const sample& s) {
    usize run = prefix_run(s);
    std::vector<u8> bare;
    for (usize i = 0; i < run; ++i) {
        u8 b = s.bytes[i];
        if (b == 0x66) continue;
        bare.push_back(is_rex(s, b) ? static_cast<u8>(b & ~0x08) : b);
    }
    std::vector<u8> rest(s.bytes + run, s.bytes + window);
    auto with = [&](std::initializer_list<u8> before, std::initializer_list<u8> after) {
        std::vector<u8> head(before);
        head.insert(head.end(), bare.begin(), bare.end());
        head.insert(head.end(), after);
        head.insert(head.end(), rest.begin(), rest.end());
        return zydis_width(head, s.long_mode);
    };
    int plain = with({}, {});
    int with_66 = with({0x66}, {});
    int with_w = s.long_mode ? with({}, {0x48}) : 64;
    if (with_66 != 16 || with_w != 64) return width_kind::fixed;
    if (plain == 32) return width_kind::by_prefixes;
    if (plain == 64 && s.long_mode) return width_kind::stack_default_64;
    return width_kind::fixed;
}

enum field : unsigned {
    f_decoded = 1u << 0,
    f_length = 1u << 1,
    f_opcode = 1u << 2,
    f_modrm = 1u << 3,
    f_sib = 1u << 4,
    f_disp = 1u << 5,
    f_imm = 1u << 6,
    f_operand = 1u << 7,
    f_address = 1u << 8,
    f_rep = 1u << 9,
    f_io = 1u << 10,
};

const char* field_name(unsigned f) {
    switch (f) {
    case f_decoded: return "decodes";
    case f_length: return "length";
    case f_opcode: return "opcode";
    case f_modrm: return "ModRM";
    case f_sib: return "SIB";
    case f_disp: return "displacement";
    case f_imm: return "immediate";
    case f_operand: return "operand size";
    case f_address: return "address size";
    case f_rep: return "REP";
    case f_io: return "port access size";
    }
    return "?";
}

// The first field on which the two disagree; a later field read after a
// different length says nothing more.
unsigned first_difference(const facts& ours, const facts& theirs) {
    if (ours.decoded != theirs.decoded) return f_decoded;
    if (ours.length != theirs.length) return f_length;
    if (ours.map != theirs.map || ours.opcode != theirs.opcode) return f_opcode;
    if (ours.has_modrm != theirs.has_modrm || (ours.has_modrm && ours.modrm != theirs.modrm))
        return f_modrm;
    if (ours.has_sib != theirs.has_sib || (ours.has_sib && ours.sib != theirs.sib)) return f_sib;
    if (ours.disp_bits != theirs.disp_bits || ours.disp != theirs.disp) return f_disp;
    for (int i = 0; i < 2; ++i)
        if (ours.imm_bits[i] != theirs.imm_bits[i] || ours.imm[i] != theirs.imm[i]) return f_imm;
    if (ours.address_bits != theirs.address_bits) return f_address;
    if (ours.rep != theirs.rep) return f_rep;
    if (ours.io_bits != theirs.io_bits) return f_io;
    if (ours.operand_bits != theirs.operand_bits) return f_operand;
    return 0;
}

// ---- The places where the decoder's rules part from the processor ----

bool rex_before_another_prefix(const sample& s, const facts&) {
    usize run = prefix_run(s);
    for (usize i = 0; i + 1 < run; ++i)
        if (is_rex(s, s.bytes[i])) return true;
    return false;
}

bool five_distinct_prefixes(const sample& s, const facts&) {
    u8 seen[window];
    usize distinct = 0;
    for (usize i = 0; i < prefix_run(s); ++i) {
        u8 b = s.bytes[i];
        if (is_rex(s, b)) break;  // ours stops reading legacy prefixes at REX
        bool known = false;
        for (usize j = 0; j < distinct; ++j) known |= seen[j] == b;
        if (!known) seen[distinct++] = b;
    }
    return distinct >= 5;
}

// The processor lets F2 or F3 (the later of the two) pick the variant of a
// 0F-map opcode, else 66; our decoder asks the last legacy prefix alone.
bool last_prefix_is_not_the_mandatory_one(const sample& s, const facts&) {
    usize run = prefix_run(s);
    if (run >= window || s.bytes[run] != 0x0F) return false;
    u8 last = 0, rep = 0;
    bool has_66 = false;
    for (usize i = 0; i < run; ++i) {
        u8 b = s.bytes[i];
        if (is_rex(s, b)) continue;
        last = b;
        if (b == 0xF2 || b == 0xF3) rep = b;
        has_66 |= b == 0x66;
    }
    u8 hardware = rep ? rep : has_66 ? 0x66 : 0;
    u8 ours = last == 0x66 || last == 0xF2 || last == 0xF3 ? last : 0;
    return hardware != ours;
}

bool mov_control_or_debug_register_memory_form(const sample& s, const facts&) {
    usize at = prefix_run(s);
    if (at + 2 >= window || s.bytes[at] != 0x0F) return false;
    u8 op = s.bytes[at + 1];
    return op >= 0x20 && op <= 0x23 && (s.bytes[at + 2] >> 6) != 3;
}

bool has_prefix(const sample& s, u8 prefix) {
    for (usize i = 0; i < prefix_run(s); ++i)
        if (s.bytes[i] == prefix) return true;
    return false;
}

// Pushes, pops and the other stack operations default to 8 bytes in 64-bit
// code but still take 66; our attribute has one bit, "forced to 8".
bool stack_operation(const sample& s, const facts&) {
    return how_zydis_sizes(s) == width_kind::stack_default_64;
}

struct deliberate {
    const char* name;
    const char* reason;
    unsigned fields;  // the disagreements it explains
    bool (*applies)(const sample&, const facts& zydis);
    long hits;
};

deliberate deliberate_differences[] = {
    {"REX before another prefix",
     "REX is read once, after the legacy prefixes, and no VEX may follow it, so a prefix byte "
     "after REX is taken as the opcode; the processor ignores such a REX. The #VC handler knows "
     "no prefix byte as an opcode and stops the guest instead of emulating",
     f_decoded | f_length | f_opcode | f_modrm | f_sib | f_disp | f_imm | f_operand | f_address |
         f_rep,
     rex_before_another_prefix, 0},
    {"five distinct legacy prefixes",
     "four prefix slots: the fifth distinct prefix byte is taken as the opcode, where the "
     "processor reads prefixes up to the 15-byte limit; again an opcode the #VC handler refuses",
     f_decoded | f_length | f_opcode | f_modrm | f_sib | f_disp | f_imm | f_operand | f_address |
         f_rep,
     five_distinct_prefixes, 0},
    {"last prefix picks the variant",
     "the mandatory-prefix variant of an escape-map opcode comes from the last legacy prefix "
     "(F3 66 0F B8 is the 66 variant), where the processor lets F2/F3 win over 66 in any order "
     "and ignores segment prefixes; no form the #VC handler emulates has such variants",
     f_decoded | f_length | f_modrm | f_sib | f_disp | f_imm | f_operand,
     last_prefix_is_not_the_mandatory_one, 0},
    {"MOV CR/DR with mod not 3",
     "the processor takes the ModRM of MOV to and from control and debug registers as a register "
     "form whatever its mod; our rules read SIB and displacement by mod and rm alone. Assemblers "
     "only emit mod 3 and the #VC handler does not emulate these moves",
     f_length | f_sib | f_disp | f_imm, mov_control_or_debug_register_memory_form, 0},
    {"operand size of 64-bit stack operations",
     "one attribute bit says forced to 8: pushes, pops and LEAVE report 8 even after 66; PUSH "
     "imm carries no such bit so that 66 68 keeps its 2-byte immediate, and ENTER keeps its "
     "row as given, so both report 4 bare",
     f_operand, stack_operation, 0},
    {"LOCK not checked",
     "the decoder does not refuse LOCK before a form that takes none; the processor raises #UD "
     "there, so no such instruction ever reaches the #VC handler",
     f_decoded,
     [](const sample& s, const facts& z) { return !z.decoded && has_prefix(s, 0xF0); }, 0},
    {"MPX ignores 67",
     "the bound-register instructions keep 64-bit addresses after 67 in 64-bit code; the "
     "decoder reports what the prefix says, and the SIB and displacement shapes are the same "
     "for both sizes",
     f_address, [](const sample&, const facts& z) { return z.bound_register; }, 0},
    {"EVEX forms of the SSE4a rows",
     "EVEX 66 0F 78 and F2 0F 78 (conversions without an immediate) fall on the rows of EXTRQ "
     "and INSERTQ, which carry two byte immediates; maps 1 to 3 are the escape maps' own "
     "tables, so the decoder refuses these EVEX forms rather than give them a wrong length",
     f_decoded,
     [](const sample& s, const facts&) {
         return s.bytes[0] == 0x62 && (s.bytes[1] & 7) == 1 && (s.bytes[2] & 1) == 1 &&
                s.bytes[4] == 0x78;
     },
     0},
    {"Knights Corner",
     "Zydis also knows the VEX-encoded instructions of the Knights Corner coprocessor, which "
     "runs no code of ours; the published map of the processors we boot on has no such rows",
     f_decoded, [](const sample&, const facts& z) { return z.coprocessor_only; }, 0},
};

const deliberate* explanation(const sample& s, const facts& zydis, unsigned field) {
    for (deliberate& d : deliberate_differences) {
        if ((d.fields & field) && d.applies(s, zydis)) {
            ++d.hits;
            return &d;
        }
    }
    return nullptr;
}

std::string hex(const sample& s) {
    std::string out;
    char byte[4];
    for (u8 b : s.bytes) {
        std::snprintf(byte, sizeof byte, "%02X ", b);
        out += byte;
    }
    return out + (s.long_mode ? "(64-bit)" : "(32-bit)");
}

class InsnAgainstZydis : public ::testing::Test {
protected:
    static void SetUpTestSuite() { insn_tables_init(); }
    void SetUp() override {
        for (deliberate& d : deliberate_differences) d.hits = 0;
    }

    // Compares one sample; failures are reported once per kind of fault
    // (field and opcode) so that one missing table row does not print
    // thousands of lines.
    void compare(const sample& s, bool only_ours_allowed = true) {
        ++compared;
        facts ours = our_facts(s);
        facts theirs = zydis_facts(oracle.mode(s.long_mode), s);
        if (!ours.decoded && !theirs.decoded) return;
        // Our tables accept encodings that the processor refuses: an opcode
        // the map leaves empty is a one-byte instruction to us, LOCK is not
        // checked, nor are the L and W bits of a VEX form. The #VC handler
        // only meets instructions that ran, so these are counted, not
        // compared (except for the handler's own forms).
        if (ours.decoded && !theirs.decoded && only_ours_allowed) {
            ++only_ours;
            return;
        }
        unsigned field = first_difference(ours, theirs);
        if (field == f_operand && how_zydis_sizes(s) == width_kind::fixed) field = 0;
        if (field == 0) {
            ++agreed;
            return;
        }
        if (explanation(s, theirs, field)) {
            ++explained;
            return;
        }
        const facts& named = theirs.decoded ? theirs : ours;
        std::string key = std::string(field_name(field)) + " " + std::to_string(named.map) + " " +
                          std::to_string(named.opcode);
        for (usize i = 0; i < 3; ++i) key += " " + std::to_string(s.bytes[i]);
        for (const std::string& k : reported)
            if (k == key) return;
        reported.push_back(key);
        ADD_FAILURE() << field_name(field) << " differs for " << hex(s) << ": ours decoded="
                      << ours.decoded << " length=" << ours.length << " operand=" << ours.operand_bits
                      << ", Zydis decoded=" << theirs.decoded << " length=" << theirs.length
                      << " operand=" << theirs.operand_bits << " (" << theirs.mnemonic << ")";
    }

    void expect_hit(const char* name) {
        for (const deliberate& d : deliberate_differences)
            if (std::string(d.name) == name) {
                EXPECT_GT(d.hits, 0) << "the listed difference \"" << name << "\" no longer occurs";
                return;
            }
        ADD_FAILURE() << "no listed difference named " << name;
    }

    void report(const char* what) {
        std::printf("[ %s ] %ld encodings: %ld agree, %ld differ as listed, %ld decoded only by "
                    "ours, %ld refused by both\n",
                    what, compared, agreed, explained, only_ours,
                    compared - agreed - explained - only_ours);
    }

    long compared = 0, agreed = 0, explained = 0, only_ours = 0;
    std::vector<std::string> reported;
};

const u8 legacy_prefixes[] = {0x66, 0x67, 0xF0, 0xF2, 0xF3, 0x26, 0x2E, 0x36, 0x3E, 0x64, 0x65};

// Every prefix sequence of up to three bytes (legacy prefixes and a REX with
// and without W, in any position), then each REX or none right before the
// opcode: the forms the #VC handler emulates must come out as the processor
// runs them.
TEST_F(InsnAgainstZydis, HandlerFormsWithEveryPrefixCombination) {
    const std::vector<u8> forms[] = {
        {0xE4, 0x80}, {0xE5, 0x80}, {0xE6, 0x80}, {0xE7, 0x80}, {0xEC}, {0xED}, {0xEE},
        {0xEF},       {0x6C},       {0x6D},       {0x6E},       {0x6F}, {0x0F, 0xA2},
        {0x0F, 0x31}, {0x0F, 0x01, 0xF9}};
    std::vector<u8> symbols(std::begin(legacy_prefixes), std::end(legacy_prefixes));
    for (bool long_mode : {true, false}) {
        std::vector<u8> alphabet = symbols;
        if (long_mode) alphabet.insert(alphabet.end(), {0x40, 0x48});
        std::vector<std::vector<u8>> sequences = {{}};
        for (usize length = 1; length <= 3; ++length) {
            std::vector<std::vector<u8>> longer;
            for (const auto& seq : sequences)
                if (seq.size() == length - 1)
                    for (u8 b : alphabet) {
                        longer.push_back(seq);
                        longer.back().push_back(b);
                    }
            sequences.insert(sequences.end(), longer.begin(), longer.end());
        }
        for (const auto& form : forms)
            for (const auto& seq : sequences)
                for (int rex = -1; rex < (long_mode ? 16 : 0); ++rex) {
                    std::vector<u8> head = seq;
                    if (rex >= 0) head.push_back(static_cast<u8>(0x40 | rex));
                    head.insert(head.end(), form.begin(), form.end());
                    compare(make_sample(head, long_mode), false);
                }
    }
    report("#VC handler forms");
    expect_hit("REX before another prefix");
    expect_hit("LOCK not checked");
}

// The ModRM and SIB bytes that decide the shape: every ModRM, and for each
// one that takes a SIB byte a plain base, base 5 with and without scale, a
// stack base and a scaled index.
const u8 sib_shapes[] = {0x00, 0x25, 0xE5, 0x24, 0x8C};

void push_escape(std::vector<u8>& head, int map) {
    if (map >= 1) head.push_back(0x0F);
    if (map == 2) head.push_back(0x38);
    if (map == 3) head.push_back(0x3A);
}

// Every opcode of the one-byte, 0F, 0F 38 and 0F 3A maps under each
// mandatory prefix, with every ModRM and the SIB shapes, bare and (in 64-bit
// code) behind REX.W and REX.B.
TEST_F(InsnAgainstZydis, EveryOpcodeOfTheLegacyMaps) {
    const u8 mandatory[] = {0, 0x66, 0xF3, 0xF2};
    for (bool long_mode : {true, false})
        for (int map = 0; map < 4; ++map)
            for (u8 prefix : mandatory)
                for (int rex : {0, 0x48, 0x41}) {
                    if (rex && !long_mode) continue;
                    for (int opcode = 0; opcode < 256; ++opcode)
                        for (int modrm = 0; modrm < 256; ++modrm) {
                            bool sib = (modrm >> 6) != 3 && (modrm & 7) == 4;
                            for (u8 shape : sib_shapes) {
                                std::vector<u8> head;
                                if (prefix) head.push_back(prefix);
                                if (rex) head.push_back(static_cast<u8>(rex));
                                push_escape(head, map);
                                head.push_back(static_cast<u8>(opcode));
                                head.push_back(static_cast<u8>(modrm));
                                if (sib) head.push_back(shape);
                                compare(make_sample(head, long_mode));
                                if (!sib) break;
                            }
                        }
                }
    report("one-byte, 0F, 0F 38 and 0F 3A maps");
    expect_hit("MOV CR/DR with mod not 3");
    expect_hit("operand size of 64-bit stack operations");
}

// A small deterministic generator, so that a failure names the same bytes
// on every run.
struct sequence_generator {
    u64 state;
    u32 next() {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<u32>(state >> 33);
    }
    u8 byte() { return static_cast<u8>(next()); }
};

// Zero to six prefixes drawn from the legacy ones and REX, in any order and
// with repeats, before every opcode of every map.
TEST_F(InsnAgainstZydis, EveryOpcodeBehindZeroToSixPrefixes) {
    sequence_generator gen{0x6f7276616e};
    for (bool long_mode : {true, false})
        for (int map = 0; map < 4; ++map)
            for (int opcode = 0; opcode < 256; ++opcode)
                for (int round = 0; round < 96; ++round) {
                    std::vector<u8> head;
                    int count = round % 7;
                    for (int i = 0; i < count; ++i) {
                        u32 pick = gen.next() % (std::size(legacy_prefixes) + (long_mode ? 3 : 0));
                        head.push_back(pick < std::size(legacy_prefixes)
                                           ? legacy_prefixes[pick]
                                           : static_cast<u8>(0x40 | (gen.next() & 15)));
                    }
                    push_escape(head, map);
                    head.push_back(static_cast<u8>(opcode));
                    u8 modrm = gen.byte();
                    head.push_back(modrm);
                    if ((modrm >> 6) != 3 && (modrm & 7) == 4)
                        head.push_back(sib_shapes[gen.next() % std::size(sib_shapes)]);
                    compare(make_sample(head, long_mode));
                }
    report("prefixed opcodes");
    expect_hit("five distinct legacy prefixes");
    expect_hit("last prefix picks the variant");
    expect_hit("MPX ignores 67");
}

// ModRM bytes for the VEX, EVEX and XOP maps: every reg field (the groups)
// with a register form, a plain memory form, SIB with base 5, disp8,
// disp32 with SIB, and RIP-relative or absolute disp32.
std::vector<u8> modrm_shapes() {
    std::vector<u8> shapes;
    for (u8 reg = 0; reg < 8; ++reg)
        for (u8 mod_rm : {0xC1, 0x01, 0x04, 0x45, 0x84, 0x05})
            shapes.push_back(static_cast<u8>(mod_rm | reg << 3));
    return shapes;
}

void push_modrm(std::vector<u8>& head, u8 modrm) {
    head.push_back(modrm);
    if ((modrm >> 6) != 3 && (modrm & 7) == 4) head.push_back((modrm >> 6) == 0 ? 0x25 : 0x8C);
}

TEST_F(InsnAgainstZydis, EveryOpcodeOfTheVexMaps) {
    const std::vector<u8> shapes = modrm_shapes();
    for (bool long_mode : {true, false})
        for (int opcode = 0; opcode < 256; ++opcode)
            for (u8 pp = 0; pp < 4; ++pp)
                for (u8 l = 0; l < 2; ++l)
                    for (u8 modrm : shapes) {
                        // C5: map 1, R and vvvv inverted as unused.
                        std::vector<u8> head = {0xC5, static_cast<u8>(0xF8 | l << 2 | pp)};
                        head.push_back(static_cast<u8>(opcode));
                        push_modrm(head, modrm);
                        compare(make_sample(head, long_mode));
                        for (u8 map = 1; map <= 3; ++map)
                            for (u8 w = 0; w < 2; ++w) {
                                std::vector<u8> head3 = {0xC4, static_cast<u8>(0xE0 | map),
                                                         static_cast<u8>(w << 7 | 0x78 | l << 2 | pp)};
                                head3.push_back(static_cast<u8>(opcode));
                                push_modrm(head3, modrm);
                                compare(make_sample(head3, long_mode));
                            }
                    }
    report("VEX maps 1 to 3");
    expect_hit("Knights Corner");
}

TEST_F(InsnAgainstZydis, EveryOpcodeOfTheEvexMaps) {
    const std::vector<u8> shapes = modrm_shapes();
    for (bool long_mode : {true, false})
        for (u8 map : {1, 2, 3, 5, 6})
            for (int opcode = 0; opcode < 256; ++opcode)
                for (u8 pp = 0; pp < 4; ++pp)
                    for (u8 w = 0; w < 2; ++w)
                        for (u8 ll : {0, 2})
                            for (u8 modrm : shapes) {
                                std::vector<u8> head = {0x62, static_cast<u8>(0xF0 | map),
                                                        static_cast<u8>(w << 7 | 0x7C | pp),
                                                        static_cast<u8>(ll << 5 | 0x08)};
                                head.push_back(static_cast<u8>(opcode));
                                push_modrm(head, modrm);
                                compare(make_sample(head, long_mode));
                            }
    report("EVEX maps 1, 2, 3, 5 and 6");
    expect_hit("EVEX forms of the SSE4a rows");
}

TEST_F(InsnAgainstZydis, EveryOpcodeOfTheXopMaps) {
    const std::vector<u8> shapes = modrm_shapes();
    for (bool long_mode : {true, false})
        for (u8 map : {8, 9, 10})
            for (int opcode = 0; opcode < 256; ++opcode)
                for (u8 w = 0; w < 2; ++w)
                    for (u8 l = 0; l < 2; ++l)
                        for (u8 modrm : shapes) {
                            std::vector<u8> head = {0x8F, static_cast<u8>(0xE0 | map),
                                                    static_cast<u8>(w << 7 | 0x78 | l << 2)};
                            head.push_back(static_cast<u8>(opcode));
                            push_modrm(head, modrm);
                            compare(make_sample(head, long_mode));
                        }
    report("XOP maps 8 to 10");
}

// 66 before a near branch in 64-bit code: our tables force the operand size
// to 8 (E8 carries that bit), so the displacement stays 4 bytes as Intel
// processors read it; AMD processors take 66 and a 2-byte displacement.
// Zydis knows both readings, so the difference is shown, not assumed.
TEST_F(InsnAgainstZydis, NearBranchesAfter66TakeRel32) {
    const std::vector<u8> branches[] = {{0x66, 0xE8}, {0x66, 0xE9}, {0x66, 0x0F, 0x84},
                                        {0x66, 0x0F, 0x8F}};
    for (const auto& head : branches) {
        sample s = make_sample(head, true);
        SCOPED_TRACE(hex(s));
        facts ours = our_facts(s);
        facts intel = zydis_facts(oracle.long64, s);
        facts amd = zydis_facts(oracle.amd_branches64, s);
        EXPECT_EQ(first_difference(ours, intel), 0u);
        EXPECT_EQ(ours.imm_bits[0], 32);
        EXPECT_EQ(amd.imm_bits[0], 16);
    }
}

}  // namespace
