/*
 * Builds the boot protocol header from a fixed set of link results, places it in a zeroed image of
 * the file's start, and compares each field by file offset and width. Working on raw bytes checks
 * the struct's packing along with its values.
 */
#include "image/boot_protocol_header.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// The header of a build with these link results must hold exactly the bytes
// a loader expects, at file offsets 0x1F1 to 0x26B.
TEST(ImageBootProtocolHeader, CarriesTheFileValues) {
    const image_header_layout layout{
        .protected_part_paragraphs = 0x111820,
        .version_string_offset = 0x4300,
        .compressed_payload_start = 0x2CC,
        .compressed_payload_size = 0x10DF16E,
        .required_buffer_size = 0x44FE000,
        .efi_handover_entry_offset = 0x110B950,
        .image_info_offset = 0x1114E60,
    };
    const boot_protocol_header header = image_boot_protocol_header(layout);
    // The buffer ends right after offset 0x26B, so the header has room for exactly 0x26C - 0x1F1 =
    // 0x7B bytes.
    u8 file[0x26C] = {};
    std::memcpy(file + 0x1F1, &header, sizeof header);

    struct Case {
        u32 offset;
        u32 width;
        u64 value;
    };
    // The rows follow each other without a gap: each offset plus its width is the next offset. The
    // seven layout values appear at 0x1F4, 0x20E, 0x248, 0x24C, 0x260, 0x264 and 0x268.
    const Case cases[] = {
        {0x1F1, 1, 0x27},      {0x1F2, 2, 1},          {0x1F4, 4, 0x111820},
        {0x1F8, 2, 0},         {0x1FA, 2, 0xFFFF},     {0x1FC, 2, 0},
        {0x1FE, 2, 0xAA55},    {0x200, 2, 0x6AEB},     {0x202, 4, 0x53726448},
        {0x206, 2, 0x020F},    {0x208, 4, 0},          {0x20C, 2, 0x1000},
        {0x20E, 2, 0x4300},    {0x210, 1, 0},          {0x211, 1, 0x01},
        {0x212, 2, 0x8000},    {0x214, 4, 0x100000},   {0x218, 4, 0},
        {0x21C, 4, 0},         {0x220, 4, 0},          {0x224, 2, 0x5C00},
        {0x226, 1, 0},         {0x227, 1, 0},          {0x228, 4, 0},
        {0x22C, 4, 0x7FFFFFFF}, {0x230, 4, 0x200000},  {0x234, 1, 1},
        {0x235, 1, 21},        {0x236, 2, 0x007F},     {0x238, 4, 0x7FF},
        {0x23C, 4, 0},         {0x240, 8, 0},          {0x248, 4, 0x2CC},
        {0x24C, 4, 0x10DF16E}, {0x250, 8, 0},          {0x258, 8, 0x1000000},
        {0x260, 4, 0x44FE000}, {0x264, 4, 0x110B950},  {0x268, 4, 0x1114E60},
    };
    u32 covered = 0;
    for (const Case& c : cases) {
        u64 value = 0;
        // Starting from a zeroed u64, a narrower field fills only the low bytes on a little-endian
        // host.
        std::memcpy(&value, file + c.offset, c.width);
        EXPECT_EQ(value, c.value) << "offset 0x" << std::hex << c.offset;
        covered += c.width;
    }
    // The widths must sum to 123 bytes, so a dropped row fails here.
    EXPECT_EQ(covered, 0x7Bu);
    EXPECT_EQ(std::memcmp(file + 0x202, "HdrS", 4), 0);
}

}  // namespace
