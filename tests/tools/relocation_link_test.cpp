// An independent check of the relocation table: the sample kernel linked a
// second time 2 MiB higher must differ from the first link in exactly the
// fields the table lists, each by exactly 2 MiB. A field the table misses,
// or one it names wrongly, shows up as a byte that differs unexplained.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/tools/kernel_place.hpp"
#include "tools/elf_reader.hpp"
#include "tools/payload_builder.hpp"

namespace {

constexpr u64 shift = 0x20'0000;

// The loaded bytes of an ELF file as they lie from its first segment on.
std::vector<u8> loaded_image(const std::vector<u8>& elf, u64 first_physical) {
    std::vector<u8> image;
    for (const elf64_program_header& p : elf::file(elf).program_headers()) {
        if (p.p_type != PT_LOAD) continue;
        const u64 at = p.p_paddr - first_physical;
        if (image.size() < at + p.p_filesz) image.resize(at + p.p_filesz);
        std::memcpy(image.data() + at, elf.data() + p.p_offset, p.p_filesz);
    }
    return image;
}

TEST(RelocationTable, NamesExactlyTheFieldsThatMoveWithTheLinkAddress) {
    const std::vector<u8> base_elf = read_binary_file(SAMPLE_KERNEL_ELF);
    const std::vector<u8> high_elf = read_binary_file(SHIFTED_KERNEL_ELF);
    const payload::relocation_lists lists = payload::derive_relocations(base_elf);
    ASSERT_FALSE(lists.list64.empty());
    ASSERT_FALSE(lists.list32.empty());

    const std::vector<u8> base = loaded_image(base_elf, 0x100'0000);
    const std::vector<u8> high = loaded_image(high_elf, 0x100'0000 + shift);
    ASSERT_EQ(base.size(), high.size());

    std::vector<bool> listed(base.size());
    auto check = [&](const std::vector<u32>& list, usize width) {
        for (const u32 entry : list) {
            const u64 at = relocation_offset(entry);
            ASSERT_LE(at + width, base.size()) << std::hex << entry;
            u64 a = 0, b = 0;
            std::memcpy(&a, base.data() + at, width);
            std::memcpy(&b, high.data() + at, width);
            const u64 mask = width == 8 ? ~u64{0} : 0xFFFF'FFFF;
            EXPECT_EQ((b - a) & mask, shift) << "field at offset 0x" << std::hex << at;
            for (usize k = 0; k < width; ++k) listed[at + k] = true;
        }
    };
    check(lists.list64, 8);
    check(lists.list32, 4);

    usize unexplained = 0;
    for (usize i = 0; i < base.size(); ++i) {
        if (!listed[i] && base[i] != high[i] && unexplained++ < 10) {
            ADD_FAILURE() << "byte at offset 0x" << std::hex << i << " moves but no relocation names it";
        }
    }
    EXPECT_EQ(unexplained, 0u);
}

}  // namespace
