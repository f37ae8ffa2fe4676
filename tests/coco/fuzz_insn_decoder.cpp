// Arbitrary bytes in both modes: the decoder may refuse them but must stay
// inside the buffer, keep its record consistent, and come to the same end
// whether the bytes arrive at once or in two pieces.
#include "coco/insn_decoder.hpp"

#include <cstdlib>
#include <vector>

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

const insn_part insn_record::*const parts[] = {
    &insn_record::prefix_part, &insn_record::rex_part,  &insn_record::vex_part,
    &insn_record::opcode_part, &insn_record::modrm_part, &insn_record::sib_part,
    &insn_record::disp_part,   &insn_record::imm_part,  &insn_record::imm2_part};

bool same_decode(const insn_record& a, const insn_record& b) {
    for (auto part : parts)
        if ((a.*part).value != (b.*part).value || (a.*part).byte_count != (b.*part).byte_count ||
            (a.*part).is_read != (b.*part).is_read)
            return false;
    return a.insn_length == b.insn_length && a.attributes == b.attributes &&
           a.operand_size == b.operand_size && a.address_size == b.address_size &&
           a.signature_length == b.signature_length;
}

bool starts_with_signature(const std::vector<u8>& code) {
    return code.size() >= 2 && code[0] == 0x0F && code[1] == 0x0B;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, usize size) {
    static bool ready = [] {
        insn_tables_init();
        return true;
    }();
    (void)ready;
    if (size == 0) return 0;
    int mode = data[0] % 3;
    bool long_mode = mode != 0;
    // An exact-size copy: the sanitizer catches any byte read past its end.
    std::vector<u8> code(data + 1, data + size);
    const u8* start = code.data();
    usize limit = code.size() < insn_max_length ? code.size() : insn_max_length;

    insn_record whole;
    int result = insn_parse_buffer(&whole, start, code.size(), mode);
    check(result == 0 || result == -22 || result == -61);
    check(static_cast<usize>(whole.read_cursor - start) <= limit);
    if (result == 0) {
        check(whole.insn_length != 0 && whole.insn_length <= limit);
        // Every byte taken belongs to exactly one part.
        int counted = whole.signature_length;
        for (auto part : parts) counted += (whole.*part).byte_count;
        check(counted == whole.insn_length);
        check(whole.operand_size == 2 || whole.operand_size == 4 || whole.operand_size == 8);
        check(whole.address_size == (long_mode ? 8 : 4) || whole.address_size == (long_mode ? 4 : 2));
    } else {
        check(whole.insn_length == 0);
        if (result == -22) check(whole.attributes == 0);
        // The verdict stands when asked again.
        check(insn_read_length(&whole) == result);
    }

    // The readers in another order must reach the same end.
    insn_record again;
    insn_setup(&again, start, code.size(), long_mode);
    int first = insn_read_displacement(&again);
    int second = first == 0 ? insn_read_immediates(&again) : first;
    check(second == result);
    if (result == 0) check(again.read_cursor == start + whole.insn_length);

    // Part of the bytes first, then the rest. A forced-emulation signature
    // counts only when all five of its bytes are there, so a cut inside one
    // may rightly end elsewhere.
    for (usize cut = 0; cut < limit; ++cut) {
        if (cut < 5 && starts_with_signature(code)) continue;
        insn_record split;
        insn_setup(&split, start, cut, long_mode);
        int early = insn_read_length(&split);
        check(static_cast<usize>(split.read_cursor - start) <= cut);
        if (early == -61) {
            split.buffer_end = start + limit;
            early = insn_read_length(&split);
        }
        // What the first piece decided, all the bytes must decide too.
        check(early == result);
        if (result == 0) check(same_decode(split, whole));
    }
    return 0;
}
