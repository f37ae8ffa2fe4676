// Arbitrary bytes in both modes: the decoder may refuse them but must stay
// inside the buffer and keep its record consistent.
#include "coco/insn_decoder.hpp"

#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const u8* data, usize size) {
    static bool ready = [] {
        insn_tables_init();
        return true;
    }();
    (void)ready;
    if (size == 0) return 0;
    int mode = data[0] % 3;
    // An exact-size copy: the sanitizer catches any byte read past its end.
    std::vector<u8> code(data + 1, data + size);
    insn_record insn;
    int result = insn_parse_buffer(&insn, code.data(), code.size(), mode);
    if (result != 0 && result != -22 && result != -61) std::abort();
    usize limit = code.size() < 15 ? code.size() : 15;
    if (static_cast<usize>(insn.read_cursor - insn.buffer_start) > limit) std::abort();
    if (result == 0 && (insn.insn_length == 0 || insn.insn_length > limit)) std::abort();

    // The readers in another order must reach the same end.
    insn_record again;
    insn_setup(&again, code.data(), code.size(), mode != 0);
    int first = insn_read_displacement(&again);
    int second = first == 0 ? insn_read_immediates(&again) : first;
    if (result == 0 && (second != 0 || again.read_cursor != again.buffer_start + insn.insn_length))
        std::abort();
    return 0;
}
