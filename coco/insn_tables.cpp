// Attribute tables of the x86 opcode maps. The tables are integers built at
// compile time; the pointer arrays that reach them stay in zero-initialised
// data and are filled by insn_tables_init, because the image carries no
// relocations that could fill them at load time.
#include "coco/insn_decoder.hpp"

// Describes x86 instructions as 32-bit attribute words, one for each opcode byte of each opcode
// map, and looks those words up. Builder functions OR the rows together at compile time, and
// insn_tables_init stores pointers to the finished tables in the four arrays below. A lookup
// starts at insn_attr_primary; the escape bits of its result lead through insn_attr_escape, and
// group bits lead to insn_attr_group, which merges in the word of the ModRM-selected member. VEX,
// EVEX and XOP opcodes enter through insn_attr_vex and insn_attr_xop instead. Except for the
// primary map, lookups need insn_tables_init to have run. A zero word means no attributes, which
// fits a plain one-byte instruction as well as an undefined opcode.
const u32* insn_escape_tables[4][4];  // [escape 1..3][prefix index]
// Maps that insn_tables_init leaves alone, 0 and 8 to 31, stay null, and insn_attr_vex answers 0
// for them.
const u32* insn_vex_tables[32][4];    // [map][pp]
// Several group numbers used in the opcode tables, such as 1, 3 and 23, have no member table.
// Their pointers stay null, and the lookup then just drops the group bits and keeps the rest of
// the opcode's word.
const u32* insn_group_tables[32][4];  // [group][prefix index]
// XOP map numbers start at 8, so map 8 is element 0 and the 24 elements reach map 31.
const u32* insn_xop_tables[24];       // [map - 8]

namespace {

// The struct wrapper lets a constexpr function return the array by value, which a bare array
// cannot do.
struct attr_table {
    u32 entry[256];
};
// Indexed by the three-bit reg field of ModRM, bits 3 to 5.
struct group_table {
    u32 entry[8];
};

constexpr u32 M = insn_attr_modrm;
// The immediate codes are numbers in one field, not separate flags, so a row may receive only one
// of them. Ib | Iw would be 1 | 2 = 3, which reads back as Id.
constexpr u32 Ib = 1u << insn_attr_imm_shift;
constexpr u32 Iw = 2u << insn_attr_imm_shift;
constexpr u32 Id = 3u << insn_attr_imm_shift;
constexpr u32 Ap = 5u << insn_attr_imm_shift;
constexpr u32 Iz = 6u << insn_attr_imm_shift;
constexpr u32 Iv = 7u << insn_attr_imm_shift;
constexpr u32 F64 = insn_attr_force64;
constexpr u32 I2 = insn_attr_imm2_byte;
constexpr u32 MO = insn_attr_moffset;
constexpr u32 V = insn_attr_prefix_variants;
constexpr u32 VX = insn_attr_vex_ok;
constexpr u32 VO = insn_attr_vex_ok | insn_attr_vex_only;
// Contains every bit of VO, so ORing EO onto a VX or VO row narrows that row further.
constexpr u32 EO = insn_attr_vex_ok | insn_attr_vex_only | insn_attr_evex_only;
constexpr u32 X = insn_attr_marked_row;
constexpr u32 W66 = insn_attr_vex_66_word;
constexpr u32 I64 = insn_attr_invalid64;

// The kind is a number in the low bits, without a shift. Two kinds ORed into one row would blend
// into a third.
constexpr u32 K(insn_prefix_kind kind) { return static_cast<u32>(kind); }
constexpr u32 E(u32 escape) { return escape << insn_attr_escape_shift; }
// The group field is five bits wide, so 31 is the highest group number that fits, and it is in
// use.
constexpr u32 G(u32 group) { return group << insn_attr_group_shift; }

// Rows are ORed in, so a later line may add a bit to a range set before.
struct table_builder {
    // Starts at zero because set ORs into it; a constant expression may not read an uninitialised
    // entry.
    attr_table t{};
    // Both ends are included. The counter is wider than a byte, so a range ending at 0xFF still
    // terminates, and an index above 0xFF fails the build because the tables are
    // constant-evaluated.
    constexpr void set(unsigned first, unsigned last, u32 attr) {
        for (unsigned i = first; i <= last; ++i) t.entry[i] |= attr;
    }
    constexpr void set(unsigned at, u32 attr) { set(at, at, attr); }
};

struct group_builder {
    group_table t{};
    constexpr void set(unsigned first, unsigned last, u32 attr) {
        for (unsigned i = first; i <= last; ++i) t.entry[i] |= attr;
    }
    constexpr void set(unsigned at, u32 attr) { set(at, at, attr); }
};

// Bit 16 marks what is 8 bytes wide in 64-bit code: near branches and
// returns, and the stack operations, as the 8F and FF /6 rows have it. PUSH
// imm goes without (66 68 takes a 2-byte immediate, which a size forced to 8
// would make 4), and so does ENTER, whose row is given as it stands.
constexpr attr_table make_primary() {
    table_builder b;
    // The eight arithmetic rows share one layout. With base 0x28, 28 to 2B take ModRM, 2C a byte
    // immediate and 2D an Iz immediate. Offsets 6 and 7 are not covered here and get their prefix
    // kinds and I64 marks below.
    for (unsigned base = 0x00; base < 0x40; base += 8) {
        b.set(base, base + 3, M);
        b.set(base + 4, Ib);
        b.set(base + 5, Iz);
    }
    b.set(0x06, 0x07, I64);
    b.set(0x0E, I64);
    b.set(0x0F, E(1));
    b.set(0x16, 0x17, I64);
    b.set(0x1E, 0x1F, I64);
    b.set(0x26, K(insn_prefix_kind::es));
    b.set(0x27, I64);
    b.set(0x2E, K(insn_prefix_kind::cs));
    b.set(0x2F, I64);
    b.set(0x36, K(insn_prefix_kind::ss));
    b.set(0x37, I64);
    b.set(0x3E, K(insn_prefix_kind::ds));
    b.set(0x3F, I64);
    // In 32-bit code these bytes are INC and DEC. The table does not know the mode, so whoever
    // reads the kind has to.
    b.set(0x40, 0x4F, K(insn_prefix_kind::rex));
    b.set(0x50, 0x5F, F64);
    b.set(0x60, 0x61, I64);
    // This byte is BOUND in 32-bit code, which takes a ModRM byte, so M stands beside the prefix
    // kind. C4 and C5 below are LES and LDS in the same way.
    b.set(0x62, M | K(insn_prefix_kind::evex));
    b.set(0x63, M);
    b.set(0x64, K(insn_prefix_kind::fs));
    b.set(0x65, K(insn_prefix_kind::gs));
    b.set(0x66, K(insn_prefix_kind::operand_size));
    b.set(0x67, K(insn_prefix_kind::address_size));
    b.set(0x68, Iz);
    b.set(0x69, M | Iz);
    // A byte immediate keeps its length whatever the operand size, so F64 does no harm here as it
    // would on 68.
    b.set(0x6A, Ib | F64);
    b.set(0x6B, M | Ib);
    b.set(0x70, 0x7F, Ib | F64 | X);
    b.set(0x80, M | Ib | G(1));
    b.set(0x81, M | Iz | G(1));
    b.set(0x82, M | Ib | G(1) | I64);
    b.set(0x83, M | Ib | G(1));
    b.set(0x84, 0x8E, M);
    // 8F is POP when the ModRM reg field is 0 and can open an XOP prefix otherwise, so the word
    // describes both.
    b.set(0x8F, M | F64 | G(2) | K(insn_prefix_kind::xop));
    b.set(0x9A, Ap | I64);
    b.set(0x9C, 0x9D, F64);
    b.set(0xA0, 0xA3, MO);
    b.set(0xA8, Ib);
    b.set(0xA9, Iz);
    // Adds X to the whole row on top of the words set above: A8 ends as Ib | X, while A4 holds X
    // alone.
    b.set(0xA0, 0xAF, X);
    b.set(0xB0, 0xB7, Ib);
    // MOV to a register takes a full 8-byte immediate under REX.W, whereas Iz operands stop at 4
    // bytes, hence the separate code.
    b.set(0xB8, 0xBF, Iv);
    b.set(0xC0, 0xC1, M | Ib | G(3));
    b.set(0xC2, Iw | F64);
    b.set(0xC3, F64);
    b.set(0xC4, M | K(insn_prefix_kind::vex3));
    b.set(0xC5, M | K(insn_prefix_kind::vex2));
    // The immediate is left to the member table, since only some members have one. Ib placed here
    // would survive the group merge and apply to all eight. The same holds for C7, F6 and F7.
    b.set(0xC6, M | G(4));
    b.set(0xC7, M | G(5));
    // ENTER has two immediates, a word and then a byte. The immediate field holds one code, so the
    // second needs its own flag.
    b.set(0xC8, Iw | I2);
    b.set(0xC9, F64);
    b.set(0xCA, Iw);
    b.set(0xCD, Ib);
    b.set(0xCE, I64);
    b.set(0xD0, 0xD3, M | G(3));
    b.set(0xD4, Ib | I64);
    // AAD with a byte immediate in 32-bit code, the REX2 prefix in 64-bit code. I64 is therefore
    // absent, unlike on D4.
    b.set(0xD5, Ib | K(insn_prefix_kind::rex2));
    b.set(0xD8, 0xDF, M);
    b.set(0xE0, 0xE3, Ib | F64);
    b.set(0xE4, 0xE7, Ib);
    b.set(0xE8, 0xE9, Iz | F64);
    b.set(0xEA, Ap | I64);
    b.set(0xEB, Ib | F64);
    b.set(0xE0, 0xEF, X);
    b.set(0xF0, K(insn_prefix_kind::lock));
    b.set(0xF2, K(insn_prefix_kind::repne));
    b.set(0xF3, K(insn_prefix_kind::rep));
    b.set(0xF6, M | G(6));
    b.set(0xF7, M | G(7));
    b.set(0xFE, M | G(8));
    b.set(0xFF, M | G(9));
    return b.t;
}

// The 0F map. Opcode bytes whose meaning changes with 66, F3 or F2 carry V
// in the no-prefix table; VX marks forms that also exist VEX-encoded.
constexpr attr_table make_0f_none() {
    table_builder b;
    b.set(0x00, M | G(10));
    b.set(0x01, M | G(11));
    b.set(0x02, 0x03, M);
    b.set(0x0D, M | G(12));
    b.set(0x0F, M | Ib);  // 3DNow!: the trailing byte selects the operation
    b.set(0x10, 0x17, M | V | VX);
    b.set(0x18, M | G(13));
    b.set(0x19, 0x1F, M);
    // ORed onto the M of the range above, giving M | G(14); 1E likewise becomes M | G(15).
    b.set(0x1C, G(14));
    b.set(0x1E, G(15));
    b.set(0x20, 0x23, M);
    b.set(0x28, 0x2F, M | V);
    b.set(0x28, 0x29, VX);
    b.set(0x2B, VX);
    b.set(0x2E, 0x2F, VX);
    b.set(0x30, 0x35, X);
    b.set(0x37, X);
    b.set(0x38, E(2));
    b.set(0x3A, E(3));
    b.set(0x40, 0x4F, M);
    // V stays off because 66 0F 41 is a CMOV with a 16-bit operand and must be answered from this
    // table. The VEX forms lose nothing, as insn_attr_vex goes to the pp table without looking at
    // V.
    b.set(0x41, 0x42, VX);  // mask-register forms under VEX
    b.set(0x44, 0x47, VX);
    b.set(0x4A, 0x4B, VX);
    b.set(0x50, 0x5F, M | V | VX);
    b.set(0x60, 0x6F, M | V);
    b.set(0x70, M | Ib | V);
    // Opcodes 71 to 73 carry a group but no V: the lookup stays on this entry under any prefix,
    // and the prefix is applied to the group member instead.
    b.set(0x71, M | G(16));
    b.set(0x72, M | G(17));
    b.set(0x73, M | G(18));
    b.set(0x74, 0x76, M | V);
    // EMMS and its VEX forms VZEROUPPER and VZEROALL have no ModRM byte, so M is absent.
    b.set(0x77, VX);
    b.set(0x78, 0x79, M | V | VX);  // VMREAD, VMWRITE; EVEX VCVT(T)PS2UDQ
    // Nothing is defined here without a prefix; V alone sends the lookup on to the other tables.
    b.set(0x7A, 0x7D, V);
    b.set(0x7E, 0x7F, M | V);
    b.set(0x80, 0x8F, Iz | F64 | X);
    b.set(0x90, 0x9F, M);
    b.set(0x90, 0x93, VX);
    b.set(0x98, 0x99, VX);
    b.set(0xA0, 0xA1, F64);  // PUSH FS, POP FS
    b.set(0xA3, M);
    b.set(0xA4, M | Ib);
    b.set(0xA5, M);
    b.set(0xA6, M | G(19));
    b.set(0xA7, M | G(20));
    b.set(0xA8, 0xA9, F64);  // PUSH GS, POP GS
    b.set(0xAB, M);
    b.set(0xAC, M | Ib);
    b.set(0xAD, M);
    b.set(0xAE, M | G(21));
    b.set(0xAF, 0xB7, M);
    b.set(0xB8, V);
    b.set(0xB9, M | G(22));
    b.set(0xBA, M | Ib | G(23));
    b.set(0xBB, M);
    // F3 turns these into TZCNT and LZCNT. V redirects 66 and F2 as well, so their tables have to
    // repeat the row; without it F2 0F BC would come back as 0.
    b.set(0xBC, 0xBD, M | V);
    b.set(0xBE, 0xC1, M);
    b.set(0xC2, M | Ib | V | VX);
    b.set(0xC3, M);
    b.set(0xC4, 0xC5, M | Ib | V);
    b.set(0xC6, M | Ib | V | VX);
    b.set(0xC7, M | G(24));
    b.set(0xD0, V);
    b.set(0xD1, 0xFE, M | V);
    b.set(0xFF, M);
    return b.t;
}

constexpr attr_table make_0f_66() {
    table_builder b;
    b.set(0x10, 0x17, M | VX);
    b.set(0x28, 0x2F, M);
    b.set(0x28, 0x29, VX);
    b.set(0x2B, VX);
    b.set(0x2E, 0x2F, VX);
    b.set(0x41, 0x42, M | VX);
    b.set(0x44, 0x47, M | VX);
    b.set(0x4A, 0x4B, M | VX);
    b.set(0x50, 0x6F, M | VX);
    b.set(0x70, M | Ib | VX);
    b.set(0x74, 0x76, M | VX);
    // EXTRQ; the EVEX form of 78 has no immediates and cannot share the row.
    b.set(0x78, M | Ib | I2);
    b.set(0x79, M | VX);
    b.set(0x7A, 0x7B, M | EO);
    b.set(0x7C, 0x7F, M | VX);
    b.set(0x90, 0x93, M | VX);
    b.set(0x98, 0x99, M | VX);
    b.set(0xBC, 0xBD, M);  // BSF and BSR take 66 as an operand size
    b.set(0xC2, M | Ib | VX);
    b.set(0xC4, 0xC6, M | Ib | VX);
    b.set(0xD0, 0xFE, M | VX);
    return b.t;
}

constexpr attr_table make_0f_f3() {
    table_builder b;
    b.set(0x10, 0x12, M | VX);
    b.set(0x16, M | VX);
    b.set(0x2A, M | VX);
    b.set(0x2B, M);  // MOVNTSS
    b.set(0x2C, 0x2D, M | VX);
    b.set(0x51, 0x53, M | VX);
    b.set(0x58, 0x5F, M | VX);
    b.set(0x6F, M | VX);
    b.set(0x70, M | Ib | VX);
    b.set(0x78, 0x7B, M | EO);
    b.set(0x7E, 0x7F, M | VX);
    b.set(0xB8, M);  // POPCNT
    b.set(0xBC, 0xBD, M);
    b.set(0xC2, M | Ib | VX);
    b.set(0xD6, M);
    b.set(0xE6, M | VX);
    return b.t;
}

constexpr attr_table make_0f_f2() {
    table_builder b;
    b.set(0x10, 0x12, M | VX);
    b.set(0x2A, M | VX);
    b.set(0x2B, M);  // MOVNTSD
    b.set(0x2C, 0x2D, M | VX);
    b.set(0x51, M | VX);
    b.set(0x58, 0x5A, M | VX);
    b.set(0x5C, 0x5F, M | VX);
    b.set(0x70, M | Ib | VX);
    // INSERTQ; the EVEX form of 78 has no immediates and cannot share the row.
    b.set(0x78, M | Ib | I2);
    b.set(0x79, M | VX);
    b.set(0x6F, M | EO);  // VMOVDQU8 and VMOVDQU16
    b.set(0x7A, 0x7B, M | EO);
    b.set(0x7C, 0x7D, M | VX);
    b.set(0x7F, M | EO);
    b.set(0x92, 0x93, M | VX);
    b.set(0xC2, M | Ib | VX);
    b.set(0xBC, 0xBD, M);  // BSF and BSR ignore F2
    b.set(0xD0, M | VX);
    b.set(0xD6, M);
    b.set(0xE6, M | VX);
    b.set(0xF0, M | VX);
    return b.t;
}

// Nearly every 0F 38 and 0F 3A opcode means something else after 66, F3 or
// F2, so every no-prefix entry sends the lookup on to the prefix's table.
constexpr attr_table make_0f38_none() {
    table_builder b;
    b.set(0x00, 0xFF, V);
    b.set(0x00, 0x0B, M | V);
    b.set(0x1C, 0x1E, M | V);
    b.set(0x49, M | V | VO);  // LDTILECFG, TILERELEASE
    b.set(0x5E, M | V | VO);  // TDPBUUD
    b.set(0xC8, 0xCD, M);
    b.set(0xF0, 0xF1, M | V);
    b.set(0xF2, M | VO);
    b.set(0xF3, M | G(27));
    b.set(0xF5, M | V | VO);
    b.set(0xF6, M | V);
    b.set(0xF7, M | V | VO);
    b.set(0xF8, M | V);
    b.set(0xF9, M);
    b.set(0xFC, M | V);
    return b.t;
}

constexpr attr_table make_0f38_66() {
    table_builder b;
    // A broad base that later lines only narrow, as bits can be added but not taken away: 11
    // starts as M | VX and ends as M | EO, while 10 stays M | VX.
    b.set(0x00, 0x4F, M | VX);
    b.set(0x0C, 0x0F, VO);
    // 10, 14 and 15 are SSE4.1 blends without VEX and AVX-512 shifts with
    // EVEX; one attribute word cannot refuse the VEX form alone.
    b.set(0x11, 0x12, EO);
    b.set(0x13, VO);
    b.set(0x16, VO);
    b.set(0x18, 0x1A, VO);
    b.set(0x1B, EO);
    b.set(0x1F, EO);
    b.set(0x26, 0x27, EO);
    b.set(0x2C, 0x2F, VO);
    b.set(0x36, VO);
    b.set(0x42, 0x44, EO);
    b.set(0x45, 0x47, VO);
    b.set(0x49, VO);  // STTILECFG
    b.set(0x4B, M | VO);  // TILELOADDT1
    b.set(0x4C, 0x4F, EO);
    b.set(0x50, 0x53, M | VO);
    b.set(0x54, 0x55, M | EO);
    b.set(0x58, 0x5A, M | VO);
    b.set(0x5B, M | EO);
    b.set(0x5E, M | VO);  // TDPBUSD
    b.set(0x62, 0x66, M | EO);
    b.set(0x68, M | EO);
    b.set(0x70, 0x73, M | EO);
    b.set(0x75, 0x77, M | EO);
    b.set(0x78, 0x79, M | VO);
    b.set(0x7A, 0x7F, M | EO);
    b.set(0x80, 0x82, M);
    b.set(0x83, M | EO);
    b.set(0x88, 0x89, M | EO);
    b.set(0x8A, 0x8B, M | EO);
    b.set(0x8C, M | VO);
    b.set(0x8D, M | EO);
    b.set(0x8E, M | VO);
    b.set(0x8F, M | EO);
    b.set(0x90, 0x9F, M | VO);
    b.set(0xA0, 0xA3, M | EO);
    b.set(0xA6, 0xAF, M | VO);
    b.set(0xB4, 0xB5, M | VO);
    b.set(0xB6, 0xBF, M | VO);
    b.set(0xC4, M | EO);
    b.set(0xC6, M | G(25));
    b.set(0xC7, M | G(26));
    b.set(0xC8, 0xCD, M | EO);
    b.set(0xCF, M | VX);
    b.set(0xDB, 0xDF, M | VX);
    b.set(0xF0, 0xF1, M);  // MOVBE with a 16-bit operand
    b.set(0xF5, 0xF6, M);
    b.set(0xF7, M | VO);
    b.set(0xF8, M);
    b.set(0xFC, M);
    return b.t;
}

constexpr attr_table make_0f38_f3() {
    table_builder b;
    b.set(0x10, 0x15, M | EO);
    b.set(0x20, 0x35, M | EO);
    b.set(0x38, 0x3A, M | EO);
    b.set(0x4B, M | VO);  // TILESTORED
    b.set(0x52, M | EO);
    b.set(0x5C, M | VO);  // TDPBF16PS
    b.set(0x5E, M | VO);  // TDPBSUD
    b.set(0x72, M | EO);
    b.set(0xD8, 0xDF, M);
    b.set(0xF5, M | VO);
    b.set(0xF6, M);
    b.set(0xF7, M | VO);
    b.set(0xF8, M);
    b.set(0xFA, 0xFB, M);
    b.set(0xFC, M);
    return b.t;
}

constexpr attr_table make_0f38_f2() {
    table_builder b;
    b.set(0x49, M | VO);  // TILEZERO
    b.set(0x4B, M | VO);  // TILELOADD
    b.set(0x52, 0x53, M | EO);
    b.set(0x5E, M | VO);  // TDPBSSD
    b.set(0x68, M | EO);
    b.set(0x72, M | EO);
    b.set(0x9A, 0x9B, M | EO);  // the four-iteration FMAs
    b.set(0xAA, 0xAB, M | EO);
    b.set(0xF0, 0xF1, M);  // CRC32
    b.set(0xF5, 0xF7, M | VO);
    b.set(0xF8, M);
    b.set(0xFC, M);
    return b.t;
}

constexpr attr_table make_0f3a_none() {
    table_builder b;
    b.set(0x00, 0xFF, V);
    b.set(0x0F, M | Ib | V);
    // Half-precision forms, EVEX without a prefix.
    b.set(0x08, M | Ib | EO);
    b.set(0x0A, M | Ib | EO);
    b.set(0x26, 0x27, M | Ib | EO);
    b.set(0x56, 0x57, M | Ib | EO);
    b.set(0x66, 0x67, M | Ib | EO);
    b.set(0xC2, M | Ib | EO);
    b.set(0xCC, M | Ib);
    return b.t;
}

constexpr attr_table make_0f3a_66() {
    table_builder b;
    b.set(0x00, 0x02, M | Ib | VO);
    b.set(0x03, M | Ib | EO);
    b.set(0x04, 0x06, M | Ib | VO);
    b.set(0x08, 0x0F, M | Ib | VX);
    b.set(0x14, 0x17, M | Ib | VX);
    b.set(0x18, 0x19, M | Ib | VO);
    b.set(0x1A, 0x1B, M | Ib | EO);
    b.set(0x1D, M | Ib | VO);
    b.set(0x1E, 0x1F, M | Ib | EO);
    b.set(0x20, 0x22, M | Ib | VX);
    b.set(0x23, M | Ib | EO);
    b.set(0x25, 0x27, M | Ib | EO);
    b.set(0x30, 0x33, M | Ib | VO);
    b.set(0x38, 0x39, M | Ib | VO);
    b.set(0x3A, 0x3B, M | Ib | EO);
    b.set(0x3E, 0x3F, M | Ib | EO);
    b.set(0x40, 0x42, M | Ib | VX);
    b.set(0x43, M | Ib | EO);
    b.set(0x44, M | Ib | VX);
    b.set(0x46, M | Ib | VO);
    b.set(0x48, 0x49, M | Ib | VO);  // VPERMIL2PS and VPERMIL2PD
    b.set(0x4A, 0x4C, M | Ib | VO);
    b.set(0x50, 0x51, M | Ib | EO);
    b.set(0x54, 0x57, M | Ib | EO);
    // FMA4 names its fourth register in the high half of a trailing byte, which counts as a byte
    // immediate for the length.
    b.set(0x5C, 0x5F, M | Ib | VO);  // FMA4, like 68-6F and 78-7F
    b.set(0x60, 0x63, M | Ib | VX);
    b.set(0x66, 0x67, M | Ib | EO);
    b.set(0x68, 0x6F, M | Ib | VO);
    b.set(0x70, 0x73, M | Ib | EO);
    b.set(0x78, 0x7F, M | Ib | VO);
    b.set(0xCE, 0xCF, M | Ib | VX);
    b.set(0xDF, M | Ib | VX);
    return b.t;
}

constexpr attr_table make_0f3a_f3() {
    table_builder b;
    b.set(0xC2, M | Ib | EO);  // VCMPSH
    b.set(0xF0, M | Ib);       // HRESET
    return b.t;
}

constexpr attr_table make_0f3a_f2() {
    table_builder b;
    b.set(0xF0, M | Ib | VO);  // RORX
    return b.t;
}

// EVEX map 4: the legacy integer instructions promoted by APX. With pp = 66
// they keep their 16-bit operand size.
constexpr attr_table make_map4(unsigned pp) {
    table_builder b;
    // W66 is set for each pp value, which matters for group rows: they are read from the pp 0
    // table even when pp is 1.
    constexpr u32 L = M | EO | W66;
    for (unsigned base = 0x00; base < 0x38; base += 8) b.set(base, base + 3, L);
    // In this map 24 and 2C are SHLD and SHRD with a byte count, not the accumulator forms that
    // the primary map has at these places.
    b.set(0x24, L | Ib);
    b.set(0x2C, L | Ib);
    b.set(0x40, 0x4F, L);
    b.set(0x60, 0x61, L);
    b.set(0x69, L | Iz);
    b.set(0x6B, L | Ib);
    b.set(0x88, L);
    b.set(0x8F, L);  // POP2
    b.set(0xA5, L);
    b.set(0xAD, L);
    b.set(0xAF, L);
    b.set(0xF0, 0xF1, L);
    b.set(0xF2, L);
    b.set(0xF4, 0xF5, L);
    // Group opcodes are needed in the pp 0 table only. For map 4, opcode 81, pp 1, insn_attr_vex
    // finds G(1) in the pp 0 entry and returns it without opening the pp 1 table.
    if (pp == 0) {
        b.set(0x80, L | Ib | G(1));
        b.set(0x81, L | Iz | G(1));
        b.set(0x83, L | Ib | G(1));
        b.set(0xC0, 0xC1, L | Ib | G(3));
        b.set(0xD0, 0xD3, L | G(3));
        b.set(0xF6, L | G(6));
        b.set(0xF7, L | G(7));
        b.set(0xFE, L | G(8));
        b.set(0xFF, L | G(9));
        b.set(0x66, L);  // WRSS
    }
    if (pp == 1) b.set(0x65, 0x66, L);
    if (pp == 2 || pp == 3) {
        b.set(0x66, L);
        b.set(0xF8, L);
    }
    return b.t;
}

// EVEX maps 5 and 6: the half-precision floating-point instructions.
constexpr attr_table make_map5() {
    table_builder b;
    b.set(0x10, 0x11, M | EO);
    b.set(0x1D, M | EO);
    b.set(0x2A, M | EO);
    b.set(0x2C, 0x2F, M | EO);
    b.set(0x51, M | EO);
    b.set(0x58, 0x5F, M | EO);
    b.set(0x6E, M | EO);
    b.set(0x74, M | EO);
    b.set(0x78, 0x7E, M | EO);
    return b.t;
}

constexpr attr_table make_map6() {
    table_builder b;
    b.set(0x13, M | EO);
    b.set(0x2C, 0x2D, M | EO);
    b.set(0x42, 0x43, M | EO);
    b.set(0x4C, 0x4F, M | EO);
    b.set(0x56, 0x57, M | EO);
    b.set(0x96, 0xBF, M | EO);
    b.set(0xD6, 0xD7, M | EO);
    return b.t;
}

// VEX map 7: the MSR accesses with a 32-bit immediate MSR number.
constexpr attr_table make_map7(unsigned pp) {
    table_builder b;
    if (pp == 2 || pp == 3) b.set(0xF8, M | Id | VO);
    return b.t;
}

constexpr attr_table make_xop8() {
    table_builder b;
    constexpr u32 A = M | Ib | VX;
    b.set(0x85, 0x87, A);
    b.set(0x8E, 0x8F, A);
    b.set(0x95, 0x97, A);
    b.set(0x9E, 0x9F, A);
    b.set(0xA2, 0xA3, A);
    b.set(0xA6, A);
    b.set(0xB6, A);
    b.set(0xC0, 0xC3, A);
    b.set(0xCC, 0xCF, A);
    b.set(0xEC, 0xEF, A);
    return b.t;
}

constexpr attr_table make_xop9() {
    table_builder b;
    constexpr u32 A = M | VX;
    b.set(0x01, A | G(28));
    b.set(0x02, A | G(29));
    b.set(0x12, A | G(30));
    b.set(0x80, 0x83, A);
    b.set(0x90, 0x9B, A);
    b.set(0xC1, 0xC3, A);
    b.set(0xC6, 0xC7, A);
    b.set(0xCB, A);
    b.set(0xD1, 0xD3, A);
    b.set(0xD6, 0xD7, A);
    b.set(0xDB, A);
    b.set(0xE1, 0xE3, A);
    return b.t;
}

constexpr attr_table make_xop10() {
    table_builder b;
    b.set(0x10, M | Id | VX);
    // Id is missing here because the member table for group 31 supplies it.
    b.set(0x12, M | VX | G(31));
    return b.t;
}

constexpr attr_table primary_table = make_primary();
// The order none, 66, F3, F2 equals the VEX pp encoding 0 to 3, so one array serves both the
// legacy prefix index and pp. Any reordering would break both lookups.
constexpr attr_table escape_0f[4] = {make_0f_none(), make_0f_66(), make_0f_f3(), make_0f_f2()};
constexpr attr_table escape_0f38[4] = {make_0f38_none(), make_0f38_66(), make_0f38_f3(),
                                       make_0f38_f2()};
constexpr attr_table escape_0f3a[4] = {make_0f3a_none(), make_0f3a_66(), make_0f3a_f3(),
                                       make_0f3a_f2()};
constexpr attr_table vex_map4[4] = {make_map4(0), make_map4(1), make_map4(2), make_map4(3)};
// The same table stands behind each pp, so an opcode defined under just one pp gets its attributes
// under the others too. Map 6 works the same way.
constexpr attr_table vex_map5[4] = {make_map5(), make_map5(), make_map5(), make_map5()};
constexpr attr_table vex_map6[4] = {make_map6(), make_map6(), make_map6(), make_map6()};
constexpr attr_table vex_map7[4] = {make_map7(0), attr_table{}, make_map7(2), make_map7(3)};
constexpr attr_table xop_maps[3] = {make_xop8(), make_xop9(), make_xop10()};

// Group members: the entry replaces the group bits of the opcode's attribute.
constexpr group_table group_c6 = {{M | Ib, 0, 0, 0, 0, 0, 0, M | Ib}};
constexpr group_table group_c7 = {{M | Iz, 0, 0, 0, 0, 0, 0, M | Iz}};
// Only members 0 and 1, both TEST, have an immediate: F6 /0 yields M | Ib, F6 /3 (NEG) yields M.
constexpr group_table group_f6 = {{M | Ib, M | Ib, M, M, M, M, M, M}};
constexpr group_table group_f7 = {{M | Iz, M | Iz, M, M, M, M, M, M}};
constexpr group_table group_fe = {{M, M, 0, 0, 0, 0, 0, 0}};
// Members 2, 4 and 6 are the near call, near jump and push, which default to 64 bits; the far
// forms 3 and 5 do not.
constexpr group_table group_ff = {{M, M, M | F64, M, M | F64, M, M | F64, 0}};
constexpr group_table group_0f00[4] = {
    {{M, M, M, M, M, M, M | V, 0}}, {}, {}, {{0, 0, 0, 0, 0, 0, M, 0}}};
constexpr group_table group_0f01[4] = {
    {{M, M, M, M, M, M | V, M, M | V}}, {}, {{0, 0, 0, 0, 0, M, 0, M}}, {}};
constexpr group_table group_0f18 = {{M, M, M, M, M, M, M, M}};
constexpr group_table group_0f1c = {{M, M, M, M, M, M, M, M}};
constexpr group_table group_0f1e[4] = {
    {{M, M, M, M, M, M, M, M | V}}, {}, {{0, M, 0, 0, 0, 0, 0, M}}, {}};
// VX sits in the 66 table alone, as the unprefixed forms are MMX. VEX map 1, opcode 71, pp 1, reg
// 2 first reads M | Ib | V, follows V to index 1 and gets M | Ib | VX; with pp 0 it stays without
// VX.
constexpr group_table group_0f71[4] = {
    {{0, 0, M | Ib | V, 0, M | Ib | V, 0, M | Ib | V, 0}},
    {{0, 0, M | Ib | VX, 0, M | Ib | VX, 0, M | Ib | VX, 0}}, {}, {}};
// Members 0 and 1 exist only with 66 under EVEX. Their bare V is what leads the lookup to the EO
// entries.
constexpr group_table group_0f72[4] = {
    {{V, V, M | Ib | V, 0, M | Ib | V, 0, M | Ib | V, 0}},
    {{M | Ib | EO, M | Ib | EO, M | Ib | VX, 0, M | Ib | VX, 0, M | Ib | VX, 0}}, {}, {}};
constexpr group_table group_0f73[4] = {
    {{0, 0, M | Ib | V, V, 0, 0, M | Ib | V, V}},
    {{0, 0, M | Ib | VX, M | Ib | VX, 0, 0, M | Ib | VX, M | Ib | VX}}, {}, {}};
constexpr group_table group_0fae[4] = {
    {{M | V, M | V, M | V | VX, M | V | VX, M | V, M | V, M | V, M | V}},
    {{0, 0, 0, 0, 0, 0, M, M}},
    {{M, M, M, M, M, M, M, 0}},
    {{0, 0, 0, 0, 0, 0, M, 0}}};
constexpr group_table group_0fc7[4] = {
    {{0, M, 0, M, M, M, M | V, M | V}},
    {{0, 0, 0, 0, 0, 0, M, 0}},
    {{0, 0, 0, 0, 0, 0, M, M}}, {}};
// The first table only redirects. Reg 1 reads V there and moves to M | EO at index 1; reg 0 reads
// 0 and never leaves the first table.
constexpr group_table group_0f38c6[4] = {
    {{0, V, V, 0, 0, V, V, 0}}, {{0, M | EO, M | EO, 0, 0, M | EO, M | EO, 0}}, {}, {}};
constexpr group_table group_0f38f3 = {{0, M | VO, M | VO, M | VO, 0, 0, 0, 0}};
constexpr group_table group_xop9_01 = {{0, M | VX, M | VX, M | VX, M | VX, M | VX, M | VX, M | VX}};
constexpr group_table group_xop9_02 = {{0, M | VX, 0, 0, 0, 0, M | VX, 0}};
constexpr group_table group_xop9_12 = {{M | VX, M | VX, 0, 0, 0, 0, 0, 0}};
constexpr group_table group_xop10_12 = {{M | Id | VX, M | Id | VX, 0, 0, 0, 0, 0, 0}};

// Anything outside 1 to 3, such as -1 or 4, counts as no prefix, so a caller's value cannot index
// past the four tables.
int valid_prefix_index(int prefix_index) {
    return prefix_index > 0 && prefix_index < 4 ? prefix_index : 0;
}

}  // namespace

// Has to run before the escape, group, VEX and XOP lookups, which until then find null pointers.
// Running it again stores the same pointers.
void insn_tables_init() {
    for (int p = 0; p < 4; ++p) {
        insn_escape_tables[1][p] = escape_0f[p].entry;
        insn_escape_tables[2][p] = escape_0f38[p].entry;
        insn_escape_tables[3][p] = escape_0f3a[p].entry;
        // VEX maps 1 to 3 are the escape maps themselves.
        insn_vex_tables[1][p] = escape_0f[p].entry;
        insn_vex_tables[2][p] = escape_0f38[p].entry;
        insn_vex_tables[3][p] = escape_0f3a[p].entry;
        insn_vex_tables[4][p] = vex_map4[p].entry;
        insn_vex_tables[5][p] = vex_map5[p].entry;
        insn_vex_tables[6][p] = vex_map6[p].entry;
        // The pp 0 pointer must be set although its table is all zero: insn_attr_vex tests it
        // first and would otherwise return 0 for pp 2 and 3 as well.
        insn_vex_tables[7][p] = p == 1 ? nullptr : vex_map7[p].entry;
    }
    for (int m = 0; m < 3; ++m) insn_xop_tables[m] = xop_maps[m].entry;

    // Groups given only index 0 have no V in any member, so their other pointers are never
    // followed.
    insn_group_tables[4][0] = group_c6.entry;
    insn_group_tables[5][0] = group_c7.entry;
    insn_group_tables[6][0] = group_f6.entry;
    insn_group_tables[7][0] = group_f7.entry;
    insn_group_tables[8][0] = group_fe.entry;
    insn_group_tables[9][0] = group_ff.entry;
    insn_group_tables[10][0] = group_0f00[0].entry;
    insn_group_tables[10][3] = group_0f00[3].entry;
    insn_group_tables[11][0] = group_0f01[0].entry;
    insn_group_tables[11][2] = group_0f01[2].entry;
    insn_group_tables[13][0] = group_0f18.entry;
    insn_group_tables[14][0] = group_0f1c.entry;
    insn_group_tables[15][0] = group_0f1e[0].entry;
    insn_group_tables[15][2] = group_0f1e[2].entry;
    // Index 2 and 3 stay null for these groups, so a V member under F3 or F2 gives an entry of 0.
    // Groups 25 and 26 share one set of member tables.
    for (int p = 0; p < 2; ++p) {
        insn_group_tables[16][p] = group_0f71[p].entry;
        insn_group_tables[17][p] = group_0f72[p].entry;
        insn_group_tables[18][p] = group_0f73[p].entry;
        insn_group_tables[25][p] = group_0f38c6[p].entry;
        insn_group_tables[26][p] = group_0f38c6[p].entry;
    }
    for (int p = 0; p < 4; ++p) insn_group_tables[21][p] = group_0fae[p].entry;
    for (int p = 0; p < 3; ++p) insn_group_tables[24][p] = group_0fc7[p].entry;
    insn_group_tables[27][0] = group_0f38f3.entry;
    insn_group_tables[28][0] = group_xop9_01.entry;
    insn_group_tables[29][0] = group_xop9_02.entry;
    insn_group_tables[30][0] = group_xop9_12.entry;
    insn_group_tables[31][0] = group_xop10_12.entry;
}

// Reads the constant table directly and so works before insn_tables_init.
u32 insn_attr_primary(u8 opcode) { return primary_table.entry[opcode]; }

int insn_attr_prefix_id(u8 byte) {
    u32 kind = insn_attr_primary(byte) & insn_attr_kind_mask;
    // Kinds 1 to 3 are the range valid_prefix_index accepts; other prefixes and ordinary opcodes
    // all give 0.
    return kind >= 1 && kind <= 3 ? static_cast<int>(kind) : 0;
}

// Takes one escape step per call. For 0F 38 F1 the primary word of 0F holds escape 1, the entry
// for 38 in that map holds escape 2, and a second call with that word reads F1 from the 0F 38
// table.
u32 insn_attr_escape(u8 opcode, int prefix_index, u32 previous_attr) {
    unsigned escape = insn_attr_escape_of(previous_attr);
    const u32* table = escape ? insn_escape_tables[escape][0] : nullptr;
    if (!table) return 0;
    u32 attr = table[opcode];
    int index = valid_prefix_index(prefix_index);
    if ((attr & insn_attr_prefix_variants) && index != 0) {
        table = insn_escape_tables[escape][index];
        // The prefixed word replaces the first one entirely, so each prefix table must repeat M
        // and any immediate.
        attr = table ? table[opcode] : 0;
    }
    return attr;
}

u32 insn_attr_group(u8 modrm, int prefix_index, u32 attr) {
    unsigned group = insn_attr_group_of(attr);
    unsigned member = (modrm >> 3) & 7;
    const u32* table = insn_group_tables[group][0];  // five bits: always inside
    u32 entry = table ? table[member] : 0;
    int index = valid_prefix_index(prefix_index);
    if ((entry & insn_attr_prefix_variants) && index != 0) {
        table = insn_group_tables[group][index];
        entry = table ? table[member] : 0;
    }
    // A word without group bits comes back unchanged, because group 0 has no table and the entry
    // is 0.
    return (attr & ~insn_attr_group_mask) | entry;
}

u32 insn_attr_vex(u8 opcode, u8 map, u8 pp) {
    // Keeps both indexes inside the array; values beyond the range get the same 0 as an undefined
    // opcode.
    if (map > 31 || pp > 3) return 0;
    const u32* table = insn_vex_tables[map][0];
    if (!table) return 0;
    u32 attr = table[opcode];
    // An entry with group bits is kept whatever pp says, since the member tables do the prefix
    // selection. Other opcodes are read again from the pp table, even where the pp 0 entry is 0.
    if (insn_attr_group_of(attr) == 0 && pp != 0) {
        table = insn_vex_tables[map][pp];
        attr = table ? table[opcode] : 0;
    }
    return attr;
}

u32 insn_attr_xop(u8 opcode, u8 map) {
    // The lower bound must be checked before 8 is subtracted, or a smaller map would give a
    // negative index.
    if (map < 8 || map > 31) return 0;
    const u32* table = insn_xop_tables[map - 8];
    return table ? table[opcode] : 0;
}
