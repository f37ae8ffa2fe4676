/*
 * Computes the memory an unpacked kernel is expected to have, for tests to compare against.
 * place_kernel copies the unpacked file, moves each loadable segment to its offset from 16 MiB,
 * then walks the relocation table backwards from the end and adds the link delta. Table words come
 * from the untouched input because the moves may overwrite the copy.
 */
#include "tests/tools/kernel_place.hpp"

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "tools/elf_reader.hpp"

namespace {

template <typename T>
T load(const std::vector<u8>& bytes, u64 offset) {
    if (offset + sizeof(T) > bytes.size()) throw std::runtime_error("read outside the buffer");
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

template <typename T>
void store(std::vector<u8>& bytes, u64 offset, T value) {
    if (offset + sizeof(T) > bytes.size()) throw std::runtime_error("write outside the buffer");
    std::memcpy(bytes.data() + offset, &value, sizeof value);
}

}  // namespace

placed_kernel place_kernel(const std::vector<u8>& unpacked, u64 kernel_span_size, u64 virtual_base,
                           bool skip_32bit_list) {
    std::vector<u8> out = unpacked;
    if (out.size() < kernel_span_size) out.resize(kernel_span_size);
    const elf::file elf(unpacked);
    for (const elf64_program_header& p : elf.program_headers()) {
        if (p.p_type != PT_LOAD) continue;
        std::memmove(out.data() + (p.p_paddr - 0x100'0000), out.data() + p.p_offset, p.p_filesz);
    }
    const u64 delta = virtual_base - 0x100'0000;
    u64 p = unpacked.size() - 4;
    // Sign-extends the word and wraps modulo 2^64: 0x81000010 becomes 0xFFFFFFFF81000010, and
    // adding 0x7F000000 leaves offset 0x10.
    auto field_offset = [](u32 word) { return static_cast<u64>(static_cast<i64>(static_cast<i32>(word))) + 0x7F00'0000; };
    for (; load<u32>(unpacked, p) != 0; p -= 4) {
        if (skip_32bit_list) continue;
        const u64 at = field_offset(load<u32>(unpacked, p));
        store<u32>(out, at, load<u32>(out, at) + static_cast<u32>(delta));
    }
    // Steps over the 0 separator first; the 64-bit list then ends at the table's leading 0.
    for (p -= 4; load<u32>(unpacked, p) != 0; p -= 4) {
        const u64 at = field_offset(load<u32>(unpacked, p));
        store<u64>(out, at, load<u64>(out, at) + delta);
    }
    out.resize((kernel_span_size + 0xFFF) & ~u64{0xFFF});
    return {out, elf.header().e_entry - 0x100'0000};
}

std::vector<u8> read_binary_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(std::string("cannot open ") + path);
    return std::vector<u8>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
