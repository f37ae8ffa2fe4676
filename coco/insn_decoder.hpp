#pragma once
// The x86 instruction decoder behind the #VC handler: it finds the length and
// the parts of the faulting instruction from attribute tables of the opcode
// maps. Every reader remembers that its part is read and first calls the
// reader before it, so a caller may ask for any part in any order.
//
// Results: 0; -61 when the buffer ends inside a part; -22 when the bytes are
// not an instruction the tables allow.
#include "image/types.hpp"

// One decoded part: the value (also reachable byte by byte), whether it has
// been read, and how many instruction bytes it took.
struct insn_part {
    union {
        u32 value;
        u8 bytes[4];
    };
    u8 is_read;
    u8 byte_count;
};

struct insn_record {
    insn_part prefix_part;  // distinct legacy prefixes; the last one read in byte 3
    insn_part rex_part;     // REX, or D5 and its payload (REX2)
    insn_part vex_part;     // VEX / EVEX / XOP bytes; for C5 byte 2 = byte 1 without bit 7
    insn_part opcode_part;  // up to 3 opcode bytes, escapes included
    insn_part modrm_part;
    insn_part sib_part;
    insn_part disp_part;    // sign-extended to 32 bits
    insn_part imm_part;     // first immediate, or the low half of a 64-bit one
    insn_part imm2_part;    // high half, far selector, or the second byte immediate
    i32 signature_length;   // 5 after a forced-emulation signature
    u32 attributes;
    u8 operand_size;        // bytes: 2, 4, 8
    u8 address_size;        // bytes: 2, 4, 8
    u8 insn_length;
    u8 long_mode;
    const u8* buffer_start;
    const u8* buffer_end;   // one past the last byte that may be read
    const u8* read_cursor;
};

// No x86 instruction is longer; the decoder never reads past this.
constexpr usize insn_max_length = 15;

constexpr int insn_error_invalid = -22;
constexpr int insn_error_truncated = -61;

// Bits 4:0 of an attribute: what kind of prefix the byte is. Kinds 1 to 3
// double as the mandatory-prefix index (0 = none).
enum class insn_prefix_kind : u8 {
    none = 0,
    operand_size = 1,  // 66
    rep = 2,           // F3
    repne = 3,         // F2
    lock = 4,          // F0
    cs = 5,            // 2E
    ds = 6,            // 3E
    es = 7,            // 26
    fs = 8,            // 64
    gs = 9,            // 65
    ss = 10,           // 36
    address_size = 11, // 67
    rex = 12,          // 40-4F
    vex2 = 13,         // C5
    vex3 = 14,         // C4
    evex = 15,         // 62
    rex2 = 16,         // D5
    xop = 17,          // 8F
};

constexpr u32 insn_attr_kind_mask = 0x1F;
constexpr u32 insn_attr_escape_shift = 5;  // 1 = 0F, 2 = 0F 38, 3 = 0F 3A
constexpr u32 insn_attr_escape_mask = 0x3u << insn_attr_escape_shift;
constexpr u32 insn_attr_group_shift = 7;   // ModRM.reg picks the member
constexpr u32 insn_attr_group_mask = 0x1Fu << insn_attr_group_shift;
constexpr u32 insn_attr_imm_shift = 12;
constexpr u32 insn_attr_imm_mask = 0x7u << insn_attr_imm_shift;
constexpr u32 insn_attr_modrm = 1u << 15;
constexpr u32 insn_attr_force64 = 1u << 16;       // operand size 8 in 64-bit code
constexpr u32 insn_attr_imm2_byte = 1u << 17;     // a second byte immediate follows
constexpr u32 insn_attr_moffset = 1u << 18;       // offset of address size, no ModRM
constexpr u32 insn_attr_prefix_variants = 1u << 19;
constexpr u32 insn_attr_vex_ok = 1u << 20;
constexpr u32 insn_attr_vex_only = 1u << 21;
constexpr u32 insn_attr_evex_only = 1u << 22;
// Marks the I/O, string, MSR and branch rows; kept for the users of the
// attribute word, nothing in the decoder looks at it.
constexpr u32 insn_attr_marked_row = 1u << 23;
constexpr u32 insn_attr_vex_66_word = 1u << 25;  // VEX/EVEX pp = 66: 16-bit unless W
constexpr u32 insn_attr_invalid64 = 1u << 26;

// Immediate kinds (bits 14:12).
enum class insn_imm_kind : u8 {
    none = 0,
    byte1 = 1,
    byte2 = 2,
    byte4 = 3,
    byte8 = 4,
    far_pointer = 5,  // offset of operand size 2 or 4, then a 2-byte selector
    word_or_dword = 6,
    operand_sized = 7,
};

constexpr insn_prefix_kind insn_attr_kind(u32 attr) {
    return static_cast<insn_prefix_kind>(attr & insn_attr_kind_mask);
}
constexpr u32 insn_attr_escape_of(u32 attr) {
    return (attr & insn_attr_escape_mask) >> insn_attr_escape_shift;
}
constexpr u32 insn_attr_group_of(u32 attr) {
    return (attr & insn_attr_group_mask) >> insn_attr_group_shift;
}
constexpr insn_imm_kind insn_attr_imm_of(u32 attr) {
    return static_cast<insn_imm_kind>((attr & insn_attr_imm_mask) >> insn_attr_imm_shift);
}

// Fills the table pointers; must run before the first decode (the image has
// no relocations, so the addresses can only be taken at run time). Until
// then every escape, VEX, XOP and group lookup reads as no attribute.
void insn_tables_init();

u32 insn_attr_primary(u8 opcode);
// The byte's kind when it is 66, F3 or F2, else 0.
int insn_attr_prefix_id(u8 byte);
u32 insn_attr_escape(u8 opcode, int prefix_index, u32 previous_attr);
u32 insn_attr_group(u8 modrm, int prefix_index, u32 attr);
u32 insn_attr_vex(u8 opcode, u8 map, u8 pp);
u32 insn_attr_xop(u8 opcode, u8 map);

// Zeroes the record and points it at the first min(length, 15) bytes.
void insn_setup(insn_record* insn, const void* buffer, usize length, bool x86_64);

[[nodiscard]] int insn_read_prefixes(insn_record* insn);
[[nodiscard]] int insn_read_opcode(insn_record* insn);
[[nodiscard]] int insn_read_modrm(insn_record* insn);
[[nodiscard]] int insn_read_sib(insn_record* insn);
[[nodiscard]] int insn_read_displacement(insn_record* insn);
[[nodiscard]] int insn_read_immediates(insn_record* insn);
// Decodes through the immediates and sets insn_length, unless it is set.
[[nodiscard]] int insn_read_length(insn_record* insn);
// mode 0: 32-bit code, 1 and 2: 64-bit code. -22 also when some part of the
// instruction was left unread.
[[nodiscard]] int insn_parse_buffer(insn_record* insn, const void* buffer, usize length, int mode);

// 64-bit code addressing memory relative to RIP.
[[nodiscard]] bool insn_modrm_rip_relative(insn_record* insn);
// F2 or F3 among the legacy prefixes.
[[nodiscard]] bool insn_rep_prefixed(const insn_record* insn);
