/*
 * Feeds hand-written byte sequences to the instruction decoder and compares the record it fills
 * in. Tables of cases cover lengths, sizes and refusals; single tests look at how prefixes,
 * immediates and signatures are stored, at readers called in different orders, at decoding resumed
 * after bytes ran out, and at the attribute tables themselves. A parse gives 0 for a decoded
 * instruction, -61 when the bytes ran out and -22 for bytes or a mode it refuses. The tables must
 * be initialised before any decode or lookup, which the fixture does.
 */
#include "coco/insn_decoder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using bytes = std::vector<u8>;

// Keeps one record and one byte buffer for all parses of a test. Each parse() replaces both, so
// checks on the record belong right after the parse they are about.
class InsnDecoder : public ::testing::Test {
protected:
    void SetUp() override { insn_tables_init(); }

    // The instruction sits at the end of an exact-size heap block, so that a
    // read past it is a sanitizer report and not a quiet pass.
    int parse(const bytes& code, bool long_mode) {
        storage.assign(code.begin(), code.end());
        // An empty case passes a null pointer with size 0, so the decoder must compare against the
        // end before it reads.
        return insn_parse_buffer(&insn, storage.empty() ? nullptr : storage.data(), storage.size(),
                                 long_mode ? 1 : 0);
    }

    insn_record insn{};
    // The record keeps pointers into this buffer, and reading on with insn_read_length() after a
    // parse works only while the buffer is left alone.
    std::vector<u8> storage;
};

// One sequence with the record expected from it. The sizes are in bytes.
struct Case {
    const char* name;
    bool long_mode;
    bytes code;
    // Counts everything taken, signature included: the kvm signature before cpuid gives 5 + 2 = 7.
    int length;
    // The size that mode, prefixes and opcode select, not the width of the data moved: "in al, dx"
    // moves one byte and still has 4 here. A 66 prefix makes it 2, REX.W makes it 8.
    int operand_size;
    int address_size;
};

// What the #VC handler meets, and the forms that decide a length.
const Case decoded_cases[] = {
    {"in al, dx", true, {0xEC}, 1, 4, 8},
    {"in ax, dx", true, {0x66, 0xED}, 2, 2, 8},
    {"in al, imm8", true, {0xE4, 0x80}, 2, 4, 8},
    {"out imm8, eax", true, {0xE7, 0x80}, 2, 4, 8},
    {"out dx, al", true, {0xEE}, 1, 4, 8},
    {"insb", true, {0x6C}, 1, 4, 8},
    {"rep insd", true, {0xF3, 0x6D}, 2, 4, 8},
    {"rep outsw", true, {0xF3, 0x66, 0x6F}, 3, 2, 8},
    {"rep outsb, 32-bit addresses", true, {0x67, 0xF3, 0x6E}, 3, 4, 4},
    {"rep movsq", true, {0xF3, 0x48, 0xA5}, 3, 8, 8},
    {"cpuid", true, {0x0F, 0xA2}, 2, 4, 8},
    {"cpuid with 66", true, {0x66, 0x0F, 0xA2}, 3, 2, 8},
    {"rdtsc", true, {0x0F, 0x31}, 2, 4, 8},
    {"rdtscp", true, {0x0F, 0x01, 0xF9}, 3, 4, 8},
    {"rdmsr", true, {0x0F, 0x32}, 2, 4, 8},
    {"wrmsr", true, {0x0F, 0x30}, 2, 4, 8},
    {"vmmcall", true, {0x0F, 0x01, 0xD9}, 3, 4, 8},
    {"monitor", true, {0x0F, 0x01, 0xC8}, 3, 4, 8},
    {"mwait", true, {0x0F, 0x01, 0xC9}, 3, 4, 8},
    {"wbinvd", true, {0x0F, 0x09}, 2, 4, 8},
    {"mov eax, [rip+disp32]", true, {0x8B, 0x05, 0x00, 0x10, 0x00, 0x00}, 6, 4, 8},
    {"mov [rsp], eax: SIB", true, {0x89, 0x04, 0x24}, 3, 4, 8},
    {"mov eax, [rsp+8]: SIB disp8", true, {0x8B, 0x44, 0x24, 0x08}, 4, 4, 8},
    {"mov eax, [0x1000]: SIB base 5", true, {0x8B, 0x04, 0x25, 0x00, 0x10, 0x00, 0x00}, 7, 4, 8},
    {"mov eax, [rbp+rax*1+8]: SIB base 5 with disp8", true, {0x8B, 0x44, 0x05, 0x08}, 4, 4, 8},
    {"mov rax, [rax+disp32]", true, {0x48, 0x8B, 0x80, 0x78, 0x56, 0x34, 0x12}, 7, 8, 8},
    {"mov [rdi], al", true, {0x88, 0x07}, 2, 4, 8},
    {"mov dword [rax], imm32", true, {0xC7, 0x00, 0x78, 0x56, 0x34, 0x12}, 6, 4, 8},
    {"mov word [rax], imm16", true, {0x66, 0xC7, 0x00, 0x34, 0x12}, 5, 2, 8},
    {"mov rax, imm32 sign-extended", true, {0x48, 0xC7, 0xC0, 0xFF, 0xFF, 0xFF, 0xFF}, 7, 8, 8},
    {"mov byte [rax], imm8", true, {0xC6, 0x00, 0x01}, 3, 4, 8},
    {"movzx eax, byte [rdi]", true, {0x0F, 0xB6, 0x07}, 3, 4, 8},
    {"movzx eax, word [rdi]", true, {0x0F, 0xB7, 0x07}, 3, 4, 8},
    {"movsx rax, byte [rdi]", true, {0x48, 0x0F, 0xBE, 0x07}, 4, 8, 8},
    {"movsx eax, word [rdi+16]", true, {0x0F, 0xBF, 0x47, 0x10}, 4, 4, 8},
    {"mov eax, moffs64", true, {0xA1, 1, 2, 3, 4, 5, 6, 7, 8}, 9, 4, 8},
    {"mov eax, moffs32", true, {0x67, 0xA1, 1, 2, 3, 4}, 6, 4, 4},
    {"call rel32: forced 64", true, {0xE8, 0, 0, 0, 0}, 5, 8, 8},
    {"call rax", true, {0xFF, 0xD0}, 2, 8, 8},
    {"inc dword [rax]: FF /0 keeps 32 bits", true, {0xFF, 0x00}, 2, 4, 8},
    {"test al, imm8: F6 /0", true, {0xF6, 0xC0, 0x01}, 3, 4, 8},
    {"not al: F6 /2 has no immediate", true, {0xF6, 0xD0}, 2, 4, 8},
    {"test ax, imm16: F7 /0", true, {0x66, 0xF7, 0xC0, 0x34, 0x12}, 5, 2, 8},
    {"enter imm16, imm8", true, {0xC8, 0x10, 0x00, 0x01}, 4, 4, 8},
    {"push es is invalid in 64-bit code", true, {0x06}, 1, 4, 8},
    {"endbr64", true, {0xF3, 0x0F, 0x1E, 0xFA}, 4, 4, 8},
    {"nopw with disp32", true, {0x66, 0x0F, 0x1F, 0x84, 0x00, 0, 0, 0, 0}, 9, 2, 8},
    {"popcnt", true, {0xF3, 0x0F, 0xB8, 0xC0}, 4, 4, 8},
    {"F3 66 0F B8: the last prefix picks the 66 variant", true, {0xF3, 0x66, 0x0F, 0xB8, 0xC0},
     4, 2, 8},
    {"pshufd: 66 0F 70 with imm8", true, {0x66, 0x0F, 0x70, 0xC1, 0x1B}, 5, 2, 8},
    {"pextrd: 0F 3A", true, {0x66, 0x0F, 0x3A, 0x16, 0xC0, 0x01}, 6, 2, 8},
    {"vzeroupper: C5", true, {0xC5, 0xF8, 0x77}, 3, 4, 8},
    {"vbroadcastss: C4 map 2", true, {0xC4, 0xE2, 0x79, 0x18, 0x07}, 5, 4, 8},
    {"vpsrlw imm: VEX group 66 member", true, {0xC5, 0xF1, 0x71, 0xD0, 0x05}, 5, 4, 8},
    {"vmovups zmm: EVEX", true, {0x62, 0xF1, 0x7C, 0x48, 0x10, 0x07}, 6, 4, 8},
    {"vprotb imm: XOP map 8", true, {0x8F, 0xE8, 0x78, 0xC0, 0xC1, 0x05}, 6, 4, 8},
    {"pop rax: 8F with reg 0 is no XOP", true, {0x8F, 0xC0}, 2, 8, 8},
    {"mov eax, [rax]: REX2", true, {0xD5, 0x10, 0x8B, 0x00}, 4, 4, 8},
    {"movzx: REX2 0F map", true, {0xD5, 0x80, 0xB6, 0xC0}, 4, 4, 8},
    {"mov r64, imm64: REX2.W", true, {0xD5, 0x08, 0xB8, 1, 2, 3, 4, 5, 6, 7, 8}, 11, 8, 8},
    {"EVEX map 4 add", true, {0x62, 0xF4, 0x7C, 0x18, 0x01, 0xC8}, 6, 4, 8},
    {"EVEX map 4 add with pp 66: 16-bit", true, {0x62, 0xF4, 0x7D, 0x18, 0x01, 0xC8}, 6, 2, 8},
    {"EVEX map 4 add with pp 66 and W: 64-bit", true, {0x62, 0xF4, 0xFD, 0x18, 0x01, 0xC8}, 6, 8,
     8},
    {"EVEX map 4 add imm32: group 1", true, {0x62, 0xF4, 0x7C, 0x18, 0x81, 0xC0, 1, 2, 3, 4}, 10,
     4, 8},
    {"EVEX map 4 add imm16 under pp 66", true, {0x62, 0xF4, 0x7D, 0x18, 0x81, 0xC0, 1, 2}, 8, 2, 8},
    {"EVEX map 4 neg: group 7", true, {0x62, 0xF4, 0x7C, 0x18, 0xF7, 0xD8}, 6, 4, 8},
    {"kvm signature then cpuid", true, {0x0F, 0x0B, 'k', 'v', 'm', 0x0F, 0xA2}, 7, 4, 8},
    {"xen signature then in al, dx", true, {0x0F, 0x0B, 'x', 'e', 'n', 0xEC}, 6, 4, 8},
    {"15 bytes of prefixes and opcode", true,
     {0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x90},
     15, 2, 8},
    // 32-bit code
    {"32: les eax, [eax]: C4 00", false, {0xC4, 0x00}, 2, 4, 4},
    {"32: C4 before a register-form byte is VEX", false, {0xC4, 0xE2, 0x79, 0x18, 0xC0}, 5, 4, 4},
    {"32: pop [eax]: 8F 00", false, {0x8F, 0x00}, 2, 4, 4},
    {"32: push es", false, {0x06}, 1, 4, 4},
    {"32: inc eax is no REX", false, {0x40}, 1, 4, 4},
    {"32: mov ax, imm16", false, {0x66, 0xB8, 0x34, 0x12}, 4, 2, 4},
    {"32: mov eax, [bp+2]: 16-bit addressing", false, {0x67, 0x8B, 0x46, 0x02}, 4, 4, 2},
    {"32: mov eax, [0x1234]: 16-bit direct", false, {0x67, 0x8B, 0x06, 0x34, 0x12}, 5, 4, 2},
    {"32: mov eax, [esp]: SIB", false, {0x8B, 0x04, 0x24}, 3, 4, 4},
    {"32: mov eax, moffs32", false, {0xA1, 1, 2, 3, 4}, 5, 4, 4},
    {"32: call far ptr16:32", false, {0x9A, 0x78, 0x56, 0x34, 0x12, 0x08, 0x00}, 7, 4, 4},
    {"32: call far ptr16:16", false, {0x66, 0x9A, 0x34, 0x12, 0x08, 0x00}, 6, 2, 4},
    {"32: aad imm8", false, {0xD5, 0x0A}, 2, 4, 4},
};

TEST_F(InsnDecoder, DecodesLengthsAndSizes) {
    for (const Case& c : decoded_cases) {
        SCOPED_TRACE(c.name);
        // Ends the test at the first case that doesn't decode, since the sizes of a failed parse
        // say nothing.
        ASSERT_EQ(parse(c.code, c.long_mode), 0);
        EXPECT_EQ(insn.insn_length, c.length);
        EXPECT_EQ(insn.operand_size, c.operand_size);
        EXPECT_EQ(insn.address_size, c.address_size);
    }
}

// A sequence that must not decode, with the code the parse has to return.
struct ErrorCase {
    const char* name;
    bool long_mode;
    bytes code;
    int result;
};

// The two codes must not be mixed up, because -61 can be cured by more bytes and -22 can't. For
// "displacement cut", ModRM 0x80 asks for a four-byte displacement and two bytes are there, so the
// result is -61. With fifteen 66 bytes the opcode is present in the buffer but lies past the
// length limit, and it counts as missing in the same way.
const ErrorCase error_cases[] = {
    {"empty buffer", true, {}, -61},
    {"mov eax, imm32 cut after one byte", true, {0xB8, 0x01}, -61},
    {"escape alone", true, {0x0F}, -61},
    {"prefix alone", true, {0x66}, -61},
    {"REX alone", true, {0x48}, -61},
    {"VEX cut inside the prefix", true, {0xC4, 0xE2}, -61},
    {"REX2 without payload", true, {0xD5}, -61},
    {"ModRM missing", true, {0x8B}, -61},
    {"SIB missing", true, {0x8B, 0x04}, -61},
    {"displacement cut", true, {0x8B, 0x80, 0x00, 0x00}, -61},
    {"signature with nothing after it", true, {0x0F, 0x0B, 'k', 'v', 'm'}, -61},
    {"moffs64 cut", true, {0xA1, 1, 2, 3, 4, 5, 6, 7}, -61},
    {"enter without its second immediate", true, {0xC8, 0x10, 0x00}, -61},
    {"16 bytes: the 15-byte limit cuts the opcode off", true,
     {0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
      0x90},
     -61},
    {"MMX-only opcode under VEX", true, {0xC5, 0xF8, 0x60, 0xC0}, -22},
    {"VEX-only opcode without VEX", true, {0x0F, 0x38, 0xF2, 0xC0}, -22},
    {"EVEX-only opcode under VEX", true, {0xC4, 0xE2, 0x79, 0x11, 0xC0}, -22},
    {"XOP with a map below 8", true, {0x8F, 0x21, 0x78, 0xC0, 0xC1}, -22},
    {"EVEX map 4 opcode that does not exist", true, {0x62, 0xF4, 0x7C, 0x18, 0x04, 0x00}, -22},
    {"EVEX map 4 reached through VEX", true, {0xC4, 0xE4, 0x78, 0x01, 0xC8}, -22},
    {"VEX map 0", true, {0xC4, 0xE0, 0x78, 0x10, 0xC0}, -22},
    {"VEX group member without a VEX form", true, {0xC5, 0xF8, 0x71, 0xD0, 0x05}, -22},
};

TEST_F(InsnDecoder, ReportsTruncatedAndInvalidBytes) {
    for (const ErrorCase& c : error_cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse(c.code, c.long_mode), c.result);
        // Refused bytes must leave no attributes behind that a caller could act on.
        if (c.result == -22) {
            EXPECT_EQ(insn.attributes, 0u);
        }
        // The verdict stands when asked again; a failed reader takes nothing.
        EXPECT_EQ(insn_read_length(&insn), c.result);
        EXPECT_EQ(insn.insn_length, 0);
    }
}

TEST_F(InsnDecoder, RejectsAnUnknownMode) {
    const u8 nop = 0x90;
    // The byte is a valid one-byte instruction, so the refusal can only come from the mode.
    EXPECT_EQ(insn_parse_buffer(&insn, &nop, 1, 3), -22);
}

TEST_F(InsnDecoder, RepeatedPrefixIsCountedOnce) {
    ASSERT_EQ(parse({0x66, 0x66, 0x90}, true), 0);
    // Both bytes were consumed and both count, but the repeated value fills a single slot:
    // bytes[1] stays 0. bytes[3] holds the prefix that came last.
    EXPECT_EQ(insn.prefix_part.byte_count, 2);
    EXPECT_EQ(insn.prefix_part.bytes[0], 0x66);
    EXPECT_EQ(insn.prefix_part.bytes[1], 0x00);
    EXPECT_EQ(insn.prefix_part.bytes[3], 0x66);
    // A second 66 doesn't switch the size back.
    EXPECT_EQ(insn.operand_size, 2);
}

TEST_F(InsnDecoder, LastPrefixMovesToByteThree) {
    // Four distinct prefixes, then the first again: it becomes the last.
    ASSERT_EQ(parse({0x66, 0xF3, 0x2E, 0x3E, 0x66, 0x90}, true), 0);
    // The four distinct prefixes first fill the slots as 66, F3, 2E, 3E. The repeated 66 then
    // trades places with the last slot, giving 3E, F3, 2E, 66, which reads as 0x662EF33E with the
    // lowest byte first.
    EXPECT_EQ(insn.prefix_part.value, 0x662EF33Eu);
    EXPECT_EQ(insn.prefix_part.byte_count, 5);
    EXPECT_EQ(insn.operand_size, 2);
    // F3 is found although it is not the last prefix.
    EXPECT_TRUE(insn_rep_prefixed(&insn));
}

TEST_F(InsnDecoder, FifthDistinctPrefixIsTheOpcode) {
    ASSERT_EQ(parse({0x26, 0x2E, 0x36, 0x3E, 0x64, 0x90}, true), 0);
    EXPECT_EQ(insn.prefix_part.byte_count, 4);
    // The four slots are taken by 26, 2E, 36 and 3E. 64 would be a prefix too, but with no slot
    // left it is read as the opcode, and the 90 after it is not part of the instruction: 4 + 1 = 5
    // bytes.
    EXPECT_EQ(insn.opcode_part.bytes[0], 0x64);
    EXPECT_EQ(insn.insn_length, 5);
}

TEST_F(InsnDecoder, InvalidIn64BitModeStillDecodes) {
    ASSERT_EQ(parse({0x06}, true), 0);
    // The parse succeeds and only leaves this mark, so a caller that cares about validity has to
    // look at the attributes as well as at the result.
    EXPECT_EQ(insn.attributes, 0x04000000u);
}

TEST_F(InsnDecoder, SplitsA64BitImmediate) {
    ASSERT_EQ(parse({0x48, 0xB8, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}, true), 0);
    EXPECT_EQ(insn.insn_length, 10);
    // The eight bytes are stored lowest first, so the first part gets the low half and the second
    // part the high half. The length is 1 for REX, 1 for the opcode and 8 for the immediate.
    EXPECT_EQ(insn.imm_part.value, 0x55667788u);
    EXPECT_EQ(insn.imm2_part.value, 0x11223344u);
    EXPECT_EQ(insn.rex_part.bytes[0], 0x48);
}

TEST_F(InsnDecoder, SignExtendsShortValues) {
    ASSERT_EQ(parse({0x66, 0xC7, 0x40, 0xF0, 0x00, 0x80}, true), 0);  // mov word [rax-16], 0x8000
    // The single byte F0 is -16 and is widened to 32 bits, while byte_count still gives the one
    // byte that was taken. The 16-bit immediate 0x8000 is widened in the same way.
    EXPECT_EQ(insn.disp_part.value, 0xFFFFFFF0u);
    EXPECT_EQ(insn.disp_part.byte_count, 1);
    EXPECT_EQ(insn.imm_part.value, 0xFFFF8000u);
    EXPECT_EQ(insn.imm_part.byte_count, 2);

    ASSERT_EQ(parse({0xC8, 0x10, 0x00, 0xFF}, true), 0);  // enter 16, 255
    EXPECT_EQ(insn.imm_part.value, 0x10u);
    // The second immediate is not sign-extended: FF stays 255.
    EXPECT_EQ(insn.imm2_part.value, 0xFFu);

    ASSERT_EQ(parse({0x9A, 0x78, 0x56, 0x34, 0x12, 0x08, 0x80}, false), 0);  // far call
    EXPECT_EQ(insn.imm_part.value, 0x12345678u);
    // The selector has its top bit set and still reads as 0x8008, unlike the 16-bit immediate
    // above.
    EXPECT_EQ(insn.imm2_part.value, 0x8008u);
}

TEST_F(InsnDecoder, KeepsThePrefixBytes) {
    // C5: byte 2 repeats byte 1 without bit 7, where C4 keeps vvvv, L, pp.
    ASSERT_EQ(parse({0xC5, 0xF9, 0x6F, 0x07}, true), 0);
    // Only the two bytes really taken count, although bytes[2] is filled in as well: F9 without
    // bit 7 is 79. Code that needs the fields of the last prefix byte can then look in the same
    // place for C5 and C4.
    EXPECT_EQ(insn.vex_part.byte_count, 2);
    EXPECT_EQ(insn.vex_part.bytes[1], 0xF9);
    EXPECT_EQ(insn.vex_part.bytes[2], 0x79);

    ASSERT_EQ(parse({0x62, 0xF1, 0xFD, 0x48, 0x6F, 0x07}, true), 0);  // EVEX.W1
    EXPECT_EQ(insn.vex_part.byte_count, 4);
    // Bit 7 of FD, the third EVEX byte, is W and selects 64 bits.
    EXPECT_EQ(insn.operand_size, 8);

    ASSERT_EQ(parse({0x0F, 0x0B, 'k', 'v', 'm', 0x0F, 0xA2}, true), 0);
    // The five signature bytes are counted on their own and stay out of the opcode, which starts
    // at the 0F of cpuid.
    EXPECT_EQ(insn.signature_length, 5);
    EXPECT_EQ(insn.opcode_part.bytes[0], 0x0F);
    EXPECT_EQ(insn.opcode_part.bytes[1], 0xA2);
    EXPECT_EQ(insn.opcode_part.byte_count, 2);
}

TEST_F(InsnDecoder, RipRelativeAddressing) {
    // ModRM 05 has mod 0 and rm 5, which is RIP-relative in 64-bit code only. In 45 further down
    // mod is 1, which makes it RBP plus a one-byte displacement.
    ASSERT_EQ(parse({0x8B, 0x05, 0, 0, 0, 0}, true), 0);
    EXPECT_TRUE(insn_modrm_rip_relative(&insn));
    ASSERT_EQ(parse({0x8B, 0x05, 0, 0, 0, 0}, false), 0);  // plain disp32 in 32-bit code
    EXPECT_FALSE(insn_modrm_rip_relative(&insn));
    ASSERT_EQ(parse({0x8B, 0x45, 0x00}, true), 0);
    EXPECT_FALSE(insn_modrm_rip_relative(&insn));
}

// Any reader may come first; each one reads what it needs and the rest of
// the instruction later continues from where it stopped.
TEST_F(InsnDecoder, ReadersCallTheirPredecessors) {
    // Prefix 66, opcode C7, ModRM 84 (which asks for a SIB byte and a four-byte displacement), SIB
    // 24, displacement 0x10, and a two-byte immediate because of the prefix: 1 + 1 + 1 + 1 + 4 + 2
    // = 10 bytes.
    const u8 code[] = {0x66, 0xC7, 0x84, 0x24, 0x10, 0x00, 0x00, 0x00, 0x34, 0x12};
    insn_setup(&insn, code, sizeof code, true);
    ASSERT_EQ(insn_read_modrm(&insn), 0);
    EXPECT_TRUE(insn.prefix_part.is_read);
    EXPECT_TRUE(insn.opcode_part.is_read);
    EXPECT_FALSE(insn.sib_part.is_read);
    // Prefix, opcode and ModRM are taken, one byte each; the SIB byte is not touched yet.
    EXPECT_EQ(insn.read_cursor - code, 3);
    ASSERT_EQ(insn_read_modrm(&insn), 0);  // already read: nothing more taken
    EXPECT_EQ(insn.read_cursor - code, 3);
    // Skips two readers on purpose: asking for the immediates has to read the SIB byte and the
    // displacement on the way.
    ASSERT_EQ(insn_read_immediates(&insn), 0);
    EXPECT_EQ(insn.sib_part.value, 0x24u);
    EXPECT_EQ(insn.disp_part.value, 0x10u);
    EXPECT_EQ(insn.imm_part.value, 0x1234u);
    ASSERT_EQ(insn_read_length(&insn), 0);
    EXPECT_EQ(insn.insn_length, 10);
}

// Bytes that ran out are no verdict: asking again must give -61 again, not a
// shorter instruction, and once the rest of the bytes is there the decode
// must end exactly as if they had all been there from the start.
TEST_F(InsnDecoder, RunningOutOfBytesCanBeResumed) {
    const struct {
        const char* name;
        bool long_mode;
        bytes code;
        // The shortest first piece to try. The signature case starts at 5, because a shorter piece
        // such as 0F 0B alone is an ordinary opcode and may decode to the end instead of running
        // out.
        usize first_cut = 0;
    } cases[] = {
        {"mov rax, imm64: both halves", true, {0x48, 0xB8, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"movabs eax, moffs64", true, {0xA1, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"enter: second immediate", true, {0xC8, 0x10, 0x00, 0x01}},
        {"prefixes, escapes, SIB, disp32, imm16", true,
         {0x66, 0xF3, 0x2E, 0xC7, 0x84, 0x24, 0x10, 0x00, 0x00, 0x00, 0x34, 0x12}},
        {"REX before a three-byte opcode", true, {0x66, 0x48, 0x0F, 0x3A, 0x16, 0xC0, 0x01}},
        // A signature counts only when all five of its bytes are there.
        {"kvm signature then cpuid", true, {0x0F, 0x0B, 'k', 'v', 'm', 0x0F, 0xA2}, 5},
        {"EVEX with imm8", true, {0x62, 0xF3, 0x7D, 0x48, 0x25, 0xC0, 0xFF}},
        {"REX2 mov r64, imm64", true, {0xD5, 0x08, 0xB8, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"32: far call ptr16:32", false, {0x9A, 0x78, 0x56, 0x34, 0x12, 0x08, 0x00}},
        {"32: C4 as VEX", false, {0xC4, 0xE2, 0x79, 0x18, 0xC0}},
        {"32: 16-bit addressing with disp16", false, {0x67, 0x66, 0x8B, 0x86, 0x34, 0x12}},
    };
    for (const auto& c : cases) {
        insn_record whole;
        ASSERT_EQ(insn_parse_buffer(&whole, c.code.data(), c.code.size(), c.long_mode ? 1 : 0), 0)
            << c.name;
        // The case has to use all its bytes; otherwise a cut near the end would leave a complete
        // instruction and -61 would be wrong.
        ASSERT_EQ(whole.insn_length, c.code.size()) << c.name;
        for (usize cut = c.first_cut; cut < c.code.size(); ++cut) {
            SCOPED_TRACE(std::string(c.name) + ", bytes given first: " + std::to_string(cut));
            storage.assign(c.code.begin(), c.code.end());
            // All the bytes are in the buffer already, but the record is told that they end at the
            // cut.
            insn_setup(&insn, storage.data(), cut, c.long_mode);
            ASSERT_EQ(insn_read_length(&insn), -61);
            // The second call must not treat a half-read part as finished, which would turn the
            // missing bytes into a short but successful decode.
            ASSERT_EQ(insn_read_length(&insn), -61);
            // Only the end moves. The record is not set up again and the buffer is not
            // reallocated, so the next call continues from the cursor and the parts it already
            // has.
            insn.buffer_end = storage.data() + storage.size();
            ASSERT_EQ(insn_read_length(&insn), 0);
            EXPECT_EQ(insn.insn_length, whole.insn_length);
            EXPECT_EQ(insn.operand_size, whole.operand_size);
            EXPECT_EQ(insn.address_size, whole.address_size);
            EXPECT_EQ(insn.attributes, whole.attributes);
            EXPECT_EQ(insn.signature_length, whole.signature_length);
            // The parts are compared one by one because a total length could match even if a byte
            // had been credited to the wrong part.
            const insn_part insn_record::*parts[] = {
                &insn_record::prefix_part, &insn_record::rex_part,  &insn_record::vex_part,
                &insn_record::opcode_part, &insn_record::modrm_part, &insn_record::sib_part,
                &insn_record::disp_part,   &insn_record::imm_part,  &insn_record::imm2_part};
            for (auto part : parts) {
                EXPECT_EQ((insn.*part).value, (whole.*part).value);
                EXPECT_EQ((insn.*part).byte_count, (whole.*part).byte_count);
                EXPECT_EQ((insn.*part).is_read, (whole.*part).is_read);
            }
        }
    }
}

// One opcode with the whole attribute word its table row must hold.
struct AttrCase {
    const char* name;
    u8 opcode;
    u32 attr;
};

// Compared as whole words, so a change to any bit of these rows shows up. 40 and 4F are the two
// ends of the REX range and must read the same; 06 holds the mark that
// InvalidIn64BitModeStillDecodes expects.
const AttrCase primary_rows[] = {
    {"0F", 0x0F, 0x00000020}, {"66", 0x66, 0x00000001}, {"40", 0x40, 0x0000000C},
    {"4F", 0x4F, 0x0000000C}, {"C4", 0xC4, 0x0000800E}, {"62", 0x62, 0x0000800F},
    {"D5", 0xD5, 0x00001010}, {"8F", 0x8F, 0x00018111}, {"06", 0x06, 0x04000000},
    {"A0", 0xA0, 0x00840000}, {"C8", 0xC8, 0x00022000}, {"E8", 0xE8, 0x00816000},
    {"B8", 0xB8, 0x00007000},
};

TEST_F(InsnDecoder, PrimaryTableRows) {
    for (const AttrCase& c : primary_rows) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(insn_attr_primary(c.opcode), c.attr);
    }
    // The numbers are those of the pp field in a VEX prefix, so 66, F3 and F2 select the same
    // variant in either form. F0 selects none.
    EXPECT_EQ(insn_attr_prefix_id(0x66), 1);
    EXPECT_EQ(insn_attr_prefix_id(0xF3), 2);
    EXPECT_EQ(insn_attr_prefix_id(0xF2), 3);
    EXPECT_EQ(insn_attr_prefix_id(0xF0), 0);
}

TEST_F(InsnDecoder, GroupMembers) {
    const u32 f6 = insn_attr_primary(0xF6);
    const u32 ff = insn_attr_primary(0xFF);
    // Indexed by the reg field of ModRM. Members 0 and 1 have 0x1000 on top of the rest, in line
    // with the decoded cases, where F6 /0 takes an immediate byte and F6 /2 takes none.
    const u32 f6_members[8] = {0x9000, 0x9000, 0x8000, 0x8000, 0x8000, 0x8000, 0x8000, 0x8000};
    // Members 2, 4 and 6 differ from the others by 0x10000. In the decoded cases FF D0, which is
    // /2, gets operand size 8 without REX.W, and FF 00, which is /0, keeps 4.
    const u32 ff_members[8] = {0x8000, 0x8000, 0x18000, 0x8000, 0x18000, 0x8000, 0x18000, 0x8000};
    for (u8 reg = 0; reg < 8; ++reg) {
        SCOPED_TRACE(reg);
        // Puts reg into bits 5:3 of a register-form ModRM byte: reg 2 gives C0 | 10 = D0.
        EXPECT_EQ(insn_attr_group(static_cast<u8>(0xC0 | reg << 3), 0, f6), f6_members[reg]);
        EXPECT_EQ(insn_attr_group(static_cast<u8>(0xC0 | reg << 3), 0, ff), ff_members[reg]);
    }
}

TEST_F(InsnDecoder, TableLookupsOutsideTheMapsReadAsNothing) {
    // The second argument is the map and the third the pp value. Numbers without a table must give
    // 0 and not index past the tables; the decoder relies on this when it refuses VEX map 0.
    EXPECT_EQ(insn_attr_vex(0x10, 0, 0), 0u);
    EXPECT_EQ(insn_attr_vex(0x10, 32, 0), 0u);
    EXPECT_EQ(insn_attr_vex(0x10, 1, 4), 0u);
    EXPECT_EQ(insn_attr_vex(0x10, 8, 0), 0u);
    EXPECT_EQ(insn_attr_xop(0xC0, 7), 0u);
    EXPECT_EQ(insn_attr_xop(0xC0, 11), 0u);
    // The same opcode has a row in map 8, so the zeros above come from the map number and not from
    // the opcode.
    EXPECT_NE(insn_attr_xop(0xC0, 8), 0u);
    EXPECT_EQ(insn_attr_escape(0xA2, 0, 0), 0u);
}

}  // namespace
