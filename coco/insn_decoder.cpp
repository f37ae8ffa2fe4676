// Reads an x86 instruction part by part. The buffer is the only memory it
// touches: every byte is checked against buffer_end before it is read, and
// buffer_end never lies more than 15 bytes past the start.
#include "coco/insn_decoder.hpp"

namespace {

// UD2 and three letters: a hypervisor's test harness asks for emulation of
// the instruction that follows.
constexpr u8 signature_xen[5] = {0x0F, 0x0B, 'x', 'e', 'n'};
constexpr u8 signature_kvm[5] = {0x0F, 0x0B, 'k', 'v', 'm'};
constexpr usize signature_size = 5;

// The cursor moves only after a bounds check, so it does not pass buffer_end and the difference
// cannot wrap.
usize bytes_left(const insn_record* insn) {
    return static_cast<usize>(insn->buffer_end - insn->read_cursor);
}

// Looks ahead without moving the cursor; on false, the output byte is left unset.
bool peek_byte(const insn_record* insn, usize offset, u8* out) {
    if (offset >= bytes_left(insn)) return false;
    *out = insn->read_cursor[offset];
    return true;
}

bool take_byte(insn_record* insn, u8* out) {
    if (!peek_byte(insn, 0, out)) return false;
    ++insn->read_cursor;
    return true;
}

// n of 1, 2 or 4 little-endian bytes, sign-extended to 32 bits.
bool take_signed(insn_record* insn, usize n, u32* out) {
    // The whole length is checked first, so a failure consumes nothing and the caller can retry
    // from the same cursor.
    if (n > bytes_left(insn)) return false;
    u32 value = 0;
    for (usize i = 0; i < n; ++i) value |= static_cast<u32>(insn->read_cursor[i]) << (8 * i);
    // Flipping the sign bit and subtracting it extends the sign: byte 0xF0 becomes 0x70, and 0x70
    // - 0x80 is 0xFFFFFFF0. Four bytes already fill the value.
    if (n < 4) {
        u32 sign = 1u << (8 * n - 1);
        value = (value ^ sign) - sign;
    }
    insn->read_cursor += n;
    *out = value;
    return true;
}

bool matches(const u8* at, const u8 (&signature)[signature_size]) {
    for (usize i = 0; i < signature_size; ++i)
        if (at[i] != signature[i]) return false;
    return true;
}

// The kind is not stored; it is looked up again from the first prefix byte, so vex_part must be
// filled only when read_vex_like has accepted the prefix.
insn_prefix_kind vex_kind(const insn_record* insn) {
    if (insn->vex_part.byte_count == 0) return insn_prefix_kind::none;
    return insn_attr_kind(insn_attr_primary(insn->vex_part.bytes[0]));
}

bool has_vex_like(const insn_record* insn) { return insn->vex_part.byte_count != 0; }

// Gives 0 for none, 1 for 66, 2 for F3 and 3 for F2, whichever encoding is used. VEX-like prefixes
// hold this number in their low two pp bits, in byte 1 for C5 and byte 2 for the others; otherwise
// the last legacy prefix decides.
int mandatory_prefix_index(const insn_record* insn) {
    if (has_vex_like(insn)) {
        u8 carrier = vex_kind(insn) == insn_prefix_kind::vex2 ? insn->vex_part.bytes[1]
                                                               : insn->vex_part.bytes[2];
        return carrier & 3;
    }
    return insn_attr_prefix_id(insn->prefix_part.bytes[3]);
}

bool is_legacy_prefix(insn_prefix_kind kind) {
    auto k = static_cast<u8>(kind);
    // Kinds 1 to 11 run from operand_size to address_size in the enum. REX and the VEX-like kinds
    // lie above and end the prefix loop, so a new kind must be placed with this range in mind.
    return k >= 1 && k <= 11;
}

// Each call toggles the size, so it must run once per distinct prefix: 66 66 has to give operand
// size 2, and a second call would turn it back to 4.
void apply_legacy_prefix(insn_record* insn, insn_prefix_kind kind) {
    if (kind == insn_prefix_kind::operand_size) {
        insn->operand_size = insn->operand_size == 2 ? 4 : 2;
    } else if (kind == insn_prefix_kind::address_size) {
        if (insn->long_mode)
            insn->address_size = insn->address_size == 4 ? 8 : 4;
        else
            insn->address_size = insn->address_size == 2 ? 4 : 2;
    }
}

void read_legacy_prefixes_done(insn_record* insn, u8 last) {
    // Byte 3 always holds the last prefix, because that one decides the
    // mandatory-prefix variant of the opcode.
    if (last == 0) return;
    insn_part& p = insn->prefix_part;
    u8 old = p.bytes[3];
    // When byte 3 already holds another prefix, the two trade places so none is lost. After 66 F3
    // 2E 64 66 the last one is 66, and the bytes become 64 F3 2E 66. With fewer than four distinct
    // prefixes byte 3 is free and receives a copy.
    if (old != 0 && old != last) {
        for (u8& b : p.bytes)
            if (b == last) b = old;
    }
    p.bytes[3] = last;
}

// Reads the VEX, EVEX or XOP bytes when the next byte starts one. Returns 0
// also when it does not.
int read_vex_like(insn_record* insn) {
    u8 first;
    if (!peek_byte(insn, 0, &first)) return insn_error_truncated;
    insn_prefix_kind kind = insn_attr_kind(insn_attr_primary(first));
    usize size;
    switch (kind) {
    case insn_prefix_kind::vex2: size = 2; break;
    case insn_prefix_kind::vex3: size = 3; break;
    case insn_prefix_kind::xop: size = 3; break;
    case insn_prefix_kind::evex: size = 4; break;
    default: return 0;
    }
    // Whether the byte is a prefix can depend on the next one, so without it
    // there is no answer yet; every such byte takes a ModRM byte anyway.
    u8 second;
    if (!peek_byte(insn, 1, &second)) return insn_error_truncated;
    // Outside 64-bit code these bytes are also LES, LDS, BOUND and POP; only
    // a register-form ModRM makes them a prefix there.
    bool register_form = (second & 0xC0) == 0xC0;
    bool is_prefix;
    // 8F with a ModRM reg field of 0 is POP even in 64-bit code, so 8F C0 is not taken as a
    // prefix.
    if (kind == insn_prefix_kind::xop)
        is_prefix = (second & 0x38) != 0 && (insn->long_mode || register_form);
    else
        is_prefix = insn->long_mode || register_form;
    if (!is_prefix) return 0;
    // Checked before vex_part is touched, so a cut-off prefix leaves no partial bytes behind.
    if (size > bytes_left(insn)) return insn_error_truncated;

    insn_part& v = insn->vex_part;
    for (usize i = 0; i < size; ++i) v.bytes[i] = insn->read_cursor[i];
    v.byte_count = static_cast<u8>(size);
    insn->read_cursor += size;
    // Byte 2 of the longer forms has W in bit 7, while bit 7 of the C5 payload means something
    // else. Clearing it lets byte 2 read as W = 0: C5 F8 stores 0x78. For the other forms W
    // selects 8-byte operands, in 64-bit code only.
    if (kind == insn_prefix_kind::vex2)
        v.bytes[2] = v.bytes[1] & 0x7F;
    else if (insn->long_mode && (v.bytes[2] & 0x80))
        insn->operand_size = 8;
    return 0;
}

// A failed reader leaves the record as it found it, so that asking again
// gives the same answer and a caller that finds more bytes can go on. An
// invalid instruction also gives its opcode back: the attributes it would
// need to be read again are gone.
int fail_invalid(insn_record* insn) {
    // The ModRM byte counts too, because insn_read_modrm can reject a group member after taking
    // it; when the opcode itself is rejected that count is still 0.
    insn->read_cursor -= insn->opcode_part.byte_count + insn->modrm_part.byte_count;
    insn->opcode_part = insn_part{};
    insn->modrm_part = insn_part{};
    insn->attributes = 0;
    return insn_error_invalid;
}

// What prefix reading changes besides the parts, saved so that a truncated attempt can be undone.
struct prefix_start {
    const u8* cursor;
    u8 operand_size;
    u8 address_size;
};

// Undoes a whole prefix attempt. With just 66 in the buffer the operand size has gone from 4 to 2;
// unless it is put back, a retry would toggle it to 4 and decode the wrong length.
int prefixes_truncated(insn_record* insn, const prefix_start& start) {
    insn->read_cursor = start.cursor;
    insn->operand_size = start.operand_size;
    insn->address_size = start.address_size;
    insn->signature_length = 0;
    insn->prefix_part = insn_part{};
    insn->rex_part = insn_part{};
    insn->vex_part = insn_part{};
    return insn_error_truncated;
}

// Gives back the escape bytes already taken, so a buffer that ends after 0F leaves the cursor on
// 0F and the next call starts the opcode afresh.
int opcode_truncated(insn_record* insn) {
    insn->read_cursor -= insn->opcode_part.byte_count;
    insn->opcode_part = insn_part{};
    return insn_error_truncated;
}

}  // namespace

void insn_setup(insn_record* insn, const void* buffer, usize length, bool x86_64) {
    *insn = insn_record{};
    const u8* start = static_cast<const u8*>(buffer);
    insn->buffer_start = start;
    insn->read_cursor = start;
    // Capping here lets the readers test against buffer_end alone and still respect the 15-byte
    // limit.
    insn->buffer_end = start + (length < insn_max_length ? length : insn_max_length);
    insn->long_mode = x86_64 ? 1 : 0;
    // Defaults before prefixes: 4-byte operands in both modes, with 8-byte addresses in 64-bit
    // code and 4-byte ones in 32-bit code.
    insn->operand_size = 4;
    insn->address_size = x86_64 ? 8 : 4;
}

// Takes an optional signature, then legacy prefixes, then either REX/REX2 or a VEX-like prefix.
// Nothing is marked read before the end, so each early return must go through prefixes_truncated.
int insn_read_prefixes(insn_record* insn) {
    insn_part& p = insn->prefix_part;
    if (p.is_read) return 0;
    const prefix_start start{insn->read_cursor, insn->operand_size, insn->address_size};

    if (bytes_left(insn) >= signature_size &&
        (matches(insn->read_cursor, signature_xen) || matches(insn->read_cursor, signature_kvm))) {
        // buffer_start stays put, so the signature counts towards insn_length and the 15-byte
        // limit: a 2-byte instruction behind it has length 7.
        insn->read_cursor += signature_size;
        insn->signature_length = static_cast<i32>(signature_size);
    }

    usize stored = 0;
    u8 last = 0;
    for (;;) {
        u8 b;
        // An opcode must follow the prefixes, so a buffer holding nothing else is truncated. This
        // check also guarantees that a byte is at the cursor when the loop ends.
        if (!peek_byte(insn, 0, &b)) return prefixes_truncated(insn, start);
        insn_prefix_kind kind = insn_attr_kind(insn_attr_primary(b));
        if (!is_legacy_prefix(kind)) break;
        bool seen = false;
        for (usize i = 0; i < stored; ++i)
            if (p.bytes[i] == b) seen = true;
        // A repeated prefix is consumed and counted but neither stored nor applied again; 66 66 90
        // gives byte_count 2 with one stored byte.
        if (!seen) {
            if (stored == 4) break;  // a fifth distinct byte is the opcode
            p.bytes[stored++] = b;
            apply_legacy_prefix(insn, kind);
        }
        ++insn->read_cursor;
        ++p.byte_count;
        // Updated for repeats too, since the last prefix in the byte stream, not the last new one,
        // goes into byte 3.
        last = b;
    }
    read_legacy_prefixes_done(insn, last);

    bool took_rex = false;
    if (insn->long_mode) {
        u8 b = insn->read_cursor[0];  // the prefix loop has seen it
        insn_prefix_kind kind = insn_attr_kind(insn_attr_primary(b));
        insn_part& r = insn->rex_part;
        if (kind == insn_prefix_kind::rex) {
            r.bytes[0] = b;
            r.byte_count = 1;
            ++insn->read_cursor;
            // Runs after the legacy prefixes, so W wins over 66: 66 48 ends with operand size 8.
            if (b & 0x08) insn->operand_size = 8;
            if (bytes_left(insn) == 0) return prefixes_truncated(insn, start);
            took_rex = true;
        } else if (kind == insn_prefix_kind::rex2) {
            // D5 and its payload must both be there before either is taken. A missing opcode after
            // them is noticed later by insn_read_opcode.
            if (bytes_left(insn) < 2) return prefixes_truncated(insn, start);
            r.bytes[0] = b;
            r.bytes[1] = insn->read_cursor[1];
            r.byte_count = 2;
            insn->read_cursor += 2;
            if (r.bytes[1] & 0x08) insn->operand_size = 8;
            took_rex = true;
        }
    }
    // A VEX-like prefix after REX is no prefix: its byte is the opcode.
    if (!took_rex) {
        if (read_vex_like(insn) != 0) return prefixes_truncated(insn, start);
    }

    // Marked even when a prefix is absent; byte_count 0 tells a caller that there was none.
    p.is_read = 1;
    insn->rex_part.is_read = 1;
    insn->vex_part.is_read = 1;
    return 0;
}

int insn_read_opcode(insn_record* insn) {
    insn_part& op = insn->opcode_part;
    if (op.is_read) return 0;
    int result = insn_read_prefixes(insn);
    if (result != 0) return result;

    u8 b;
    // Stays 0 until the opcode is accepted, so a failed read leaves no attributes from an earlier
    // attempt.
    insn->attributes = 0;
    if (!take_byte(insn, &b)) return insn_error_truncated;
    op.bytes[0] = b;
    op.byte_count = 1;
    // Taken before any table lookup, because the same opcode byte can have different attributes
    // under 66, F3 and F2.
    int prefix_index = mandatory_prefix_index(insn);
    insn_prefix_kind vex = vex_kind(insn);
    u32 attr;

    if (vex == insn_prefix_kind::xop) {
        if (insn->vex_part.byte_count != 3) return fail_invalid(insn);
        u8 map = insn->vex_part.bytes[1] & 0x1F;
        // XOP maps start at 8, so a smaller number cannot be an XOP opcode.
        if (map < 8) return fail_invalid(insn);
        attr = insn_attr_xop(b, map);
        if (!(attr & insn_attr_vex_ok)) return fail_invalid(insn);
    } else if (vex != insn_prefix_kind::none) {
        const insn_part& v = insn->vex_part;
        // C5 has no map field and implies map 1, the 0F map. The C4 form has five map bits, EVEX
        // three.
        u8 map = vex == insn_prefix_kind::vex2   ? 1
                 : vex == insn_prefix_kind::vex3 ? v.bytes[1] & 0x1F
                                                 : v.bytes[1] & 0x07;
        u8 pp = static_cast<u8>(prefix_index);
        attr = insn_attr_vex(b, map, pp);
        if ((attr & insn_attr_evex_only) && vex != insn_prefix_kind::evex) return fail_invalid(insn);
        // A group opcode passes without the VEX flag because its members differ; insn_read_modrm
        // tests the flag once the reg field has picked one.
        if (!(attr & insn_attr_vex_ok) && insn_attr_group_of(attr) == 0) return fail_invalid(insn);
        bool w = vex != insn_prefix_kind::vex2 && (v.bytes[2] & 0x80);
        // pp = 1 stands for 66 and asks for 16-bit operands, but W takes precedence, so size 2 is
        // set only without it.
        if ((attr & insn_attr_vex_66_word) && pp == 1 && !w) insn->operand_size = 2;
    } else if (insn->rex_part.byte_count == 2) {
        // REX2 names the map itself; no escape bytes follow it.
        if (insn->rex_part.bytes[1] & 0x80)
            attr = insn_attr_escape(b, prefix_index, 1u << insn_attr_escape_shift);
        else
            attr = insn_attr_primary(b);
    } else {
        attr = insn_attr_primary(b);
        // Not an error: the opcode counts as read and the sole attribute is the invalid64 mark.
        // With no ModRM or immediate bits set, the later readers add nothing and the length ends
        // after this byte. Users of the record must look at the attribute to tell.
        if (insn->long_mode && (attr & insn_attr_invalid64)) {
            insn->attributes = insn_attr_invalid64;
            op.is_read = 1;
            return 0;
        }
        // The escape tables carry no escape bits, so this stops at 3 bytes.
        while (insn_attr_escape_of(attr) != 0 && op.byte_count < 3) {
            // Each lookup uses the attribute of the byte before it to choose the table: in 0F 38
            // xx the first byte leads to the 0F table, 38 to the next one, and xx gives the final
            // attributes.
            if (!take_byte(insn, &b)) return opcode_truncated(insn);
            op.bytes[op.byte_count++] = b;
            attr = insn_attr_escape(b, prefix_index, attr);
        }
        // These opcodes exist only behind a VEX or EVEX prefix, and this branch has neither.
        if (attr & (insn_attr_vex_only | insn_attr_evex_only)) return fail_invalid(insn);
    }

    insn->attributes = attr;
    op.is_read = 1;
    return 0;
}

int insn_read_modrm(insn_record* insn) {
    insn_part& modrm = insn->modrm_part;
    if (modrm.is_read) return 0;
    int result = insn_read_opcode(insn);
    if (result != 0) return result;

    u32 attr = insn->attributes;
    if (attr & insn_attr_modrm) {
        u8 b;
        // Nothing was taken, and the opcode stays marked read, so a retry resumes at the ModRM
        // byte.
        if (!take_byte(insn, &b)) return insn_error_truncated;
        modrm.value = b;
        modrm.byte_count = 1;
        if (insn_attr_group_of(attr) != 0) {
            // For a group opcode the reg field and mandatory prefix select the member, whose
            // attributes replace the opcode's. Immediates can differ between members, so the later
            // readers must see the new value.
            attr = insn_attr_group(b, mandatory_prefix_index(insn), attr);
            if (has_vex_like(insn) && !(attr & insn_attr_vex_ok)) return fail_invalid(insn);
            insn->attributes = attr;
        }
    }
    // Tested after the group lookup so that the flag can come from the chosen member.
    if (insn->long_mode && (attr & insn_attr_force64)) insn->operand_size = 8;
    modrm.is_read = 1;
    return 0;
}

int insn_read_sib(insn_record* insn) {
    insn_part& sib = insn->sib_part;
    if (sib.is_read) return 0;
    int result = insn_read_modrm(insn);
    if (result != 0) return result;

    const insn_part& modrm = insn->modrm_part;
    // 16-bit addressing has no SIB byte; there rm = 4 is an ordinary form.
    if (modrm.byte_count != 0 && insn->address_size != 2) {
        u8 mod = modrm.bytes[0] >> 6;
        u8 rm = modrm.bytes[0] & 7;
        // rm = 4 means a SIB byte follows unless mod = 3 names a register: ModRM 44 has mod 1 and
        // rm 4, so one is read.
        if (mod != 3 && rm == 4) {
            u8 b;
            if (!take_byte(insn, &b)) return insn_error_truncated;
            sib.value = b;
            sib.byte_count = 1;
        }
    }
    sib.is_read = 1;
    return 0;
}

int insn_read_displacement(insn_record* insn) {
    insn_part& disp = insn->disp_part;
    if (disp.is_read) return 0;
    int result = insn_read_sib(insn);
    if (result != 0) return result;

    const insn_part& modrm = insn->modrm_part;
    usize size = 0;
    if (modrm.byte_count != 0) {
        u8 mod = modrm.bytes[0] >> 6;
        u8 rm = modrm.bytes[0] & 7;
        // SIB base 5 matters with mod 0, where it means no base register but a 4-byte
        // displacement. Mod 1 is settled before this is used, and mod 2 takes four bytes anyway.
        bool sib_base5 = insn->sib_part.byte_count != 0 && (insn->sib_part.bytes[0] & 7) == 5;
        if (mod == 3)
            size = 0;
        else if (mod == 1)
            size = 1;
        else if (insn->address_size == 2)
            size = (mod == 2 || (mod == 0 && rm == 6)) ? 2 : 0;
        else
            size = (mod == 2 || sib_base5 || (mod == 0 && rm == 5)) ? 4 : 0;
    }
    if (size != 0) {
        u32 value;
        // Size 1 covers disp8, which is sign-extended: byte F8 is stored as 0xFFFFFFF8, or -8.
        if (!take_signed(insn, size, &value)) return insn_error_truncated;
        disp.value = value;
        disp.byte_count = static_cast<u8>(size);
    }
    disp.is_read = 1;
    return 0;
}

namespace {

bool read_imm(insn_record* insn, insn_part& part, usize size) {
    u32 value;
    if (!take_signed(insn, size, &value)) return false;
    part.value = value;
    part.byte_count = static_cast<u8>(size);
    return true;
}

// Eight bytes land as two 4-byte halves, the high one in imm2_part.
bool read_imm64(insn_record* insn) {
    // If the low half succeeds and the high half does not, the cursor has already moved by 4;
    // insn_read_immediates puts it back.
    return read_imm(insn, insn->imm_part, 4) && read_imm(insn, insn->imm2_part, 4);
}

int read_imm_by_kind(insn_record* insn) {
    u32 attr = insn->attributes;
    u8 opsize = insn->operand_size;
    bool ok = true;
    // These forms hold a bare memory offset, so the address size sets the width and the operand
    // size plays no part: in 64-bit code it is 8 bytes, or 4 after a 67 prefix.
    if (attr & insn_attr_moffset) {
        switch (insn->address_size) {
        case 2: ok = read_imm(insn, insn->imm_part, 2); break;
        case 4: ok = read_imm(insn, insn->imm_part, 4); break;
        case 8: ok = read_imm64(insn); break;
        default: return insn_error_truncated;
        }
        return ok ? 0 : insn_error_truncated;
    }
    switch (insn_attr_imm_of(attr)) {
    case insn_imm_kind::none: break;
    case insn_imm_kind::byte1: ok = read_imm(insn, insn->imm_part, 1); break;
    case insn_imm_kind::byte2: ok = read_imm(insn, insn->imm_part, 2); break;
    case insn_imm_kind::byte4: ok = read_imm(insn, insn->imm_part, 4); break;
    case insn_imm_kind::byte8: ok = read_imm64(insn); break;
    case insn_imm_kind::far_pointer:
        if (opsize != 2 && opsize != 4) return insn_error_truncated;
        ok = read_imm(insn, insn->imm_part, opsize) && read_imm(insn, insn->imm2_part, 2);
        if (ok) insn->imm2_part.value &= 0xFFFF;  // a selector, not a signed number
        break;
    case insn_imm_kind::word_or_dword:
        if (opsize != 2 && opsize != 4 && opsize != 8) return insn_error_truncated;
        // Stops at 4 bytes even for 8-byte operands, unlike operand_sized below, which then takes
        // a full 8.
        ok = read_imm(insn, insn->imm_part, opsize == 2 ? 2 : 4);
        break;
    case insn_imm_kind::operand_sized:
        if (opsize == 2 || opsize == 4)
            ok = read_imm(insn, insn->imm_part, opsize);
        else if (opsize == 8)
            ok = read_imm64(insn);
        else
            return insn_error_truncated;
        break;
    }
    return ok ? 0 : insn_error_truncated;
}

}  // namespace

// Last reader in the chain. The displacement must be done first, because immediates follow it in
// the byte stream.
int insn_read_immediates(insn_record* insn) {
    insn_part& imm = insn->imm_part;
    if (imm.is_read) return 0;
    int result = insn_read_displacement(insn);
    if (result != 0) return result;

    // Both halves or nothing: a part marked read after its first half would
    // make the next call end the instruction early.
    const u8* start = insn->read_cursor;
    result = read_imm_by_kind(insn);
    // The second byte comes after the first immediate, as in ENTER with its 2-byte size and 1-byte
    // level. It is stored without sign extension.
    if (result == 0 && (insn->attributes & insn_attr_imm2_byte)) {
        u8 b;
        if (take_byte(insn, &b)) {
            insn->imm2_part.value = b;
            insn->imm2_part.byte_count = 1;
        } else {
            result = insn_error_truncated;
        }
    }
    if (result != 0) {
        insn->read_cursor = start;
        insn->imm_part = insn_part{};
        insn->imm2_part = insn_part{};
        return result;
    }
    // Marked only when a second part exists, while imm_part is marked even for an instruction
    // without an immediate.
    if (insn->imm2_part.byte_count != 0) insn->imm2_part.is_read = 1;
    imm.is_read = 1;
    return 0;
}

int insn_read_length(insn_record* insn) {
    // Length 0 doubles as not yet decoded, which works because a decoded instruction takes at
    // least its opcode byte.
    if (insn->insn_length != 0) return 0;
    int result = insn_read_immediates(insn);
    if (result != 0) return result;
    insn->insn_length = static_cast<u8>(insn->read_cursor - insn->buffer_start);
    return 0;
}

int insn_parse_buffer(insn_record* insn, const void* buffer, usize length, int mode) {
    // A bad mode is refused before insn_setup, so the record keeps its previous contents.
    if (mode < 0 || mode > 2) return insn_error_invalid;
    insn_setup(insn, buffer, length, mode != 0);
    int result = insn_read_length(insn);
    if (result != 0) return result;
    bool complete = insn->opcode_part.is_read && insn->modrm_part.is_read &&
                    insn->sib_part.is_read && insn->disp_part.is_read && insn->imm_part.is_read;
    return complete ? 0 : insn_error_invalid;
}

bool insn_modrm_rip_relative(insn_record* insn) {
    if (!insn->long_mode || insn_read_modrm(insn) != 0) return false;
    // The mask drops the reg field and keeps mod and rm, which must be 0 and 5: ModRM 0D gives 05
    // and matches, 45 has mod 1 and does not.
    return insn->modrm_part.byte_count != 0 && (insn->modrm_part.bytes[0] & 0xC7) == 0x05;
}

bool insn_rep_prefixed(const insn_record* insn) {
    // Unused slots are 0, and byte 3 may repeat an earlier slot, which does no harm to a search.
    // The prefixes must have been read first; this function does not trigger decoding.
    for (u8 b : insn->prefix_part.bytes)
        if (b == 0xF2 || b == 0xF3) return true;
    return false;
}
