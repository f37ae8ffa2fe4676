/*
 * Filters, formats and prints the stub's messages on the firmware console. efi_log drops a message
 * by its level, formats the rest into a fixed buffer and hands it to efi_put_utf8, which turns the
 * UTF-8 into UTF-16 in short pieces. Every piece goes through efi_put_ucs2, which reads ConOut
 * from efi_system_table on each call, so that table must be set before the first message is
 * printed.
 */
#include "efi/log.hpp"

#include <cstdarg>

#include "efi/firmware_call.hpp"
#include "efi/format.hpp"
#include "efi/options.hpp"

namespace {

// A piece is flushed once it holds 126 units; one more character adds at
// most two (CR LF, or a surrogate pair), so 128 with the terminator suffice.
constexpr int piece_capacity = 132;
constexpr int piece_flush_at = 126;

constexpr int message_buffer_size = 256;

int leading_ones(u8 byte)
{
    int n = 0;
    while (n < 8 && (byte & (0x80u >> n)))
        ++n;
    return n;
}

// Decodes one character at text; a malformed or overlong sequence stands for
// its first byte read as Latin-1, so nothing is ever dropped.
u32 decode_utf8(const u8 *&text)
{
    u8 first = *text++;
    int ones = leading_ones(first);
    if (ones < 2 || ones > 4)
        return first;
    int continuation = ones - 1;
    u32 cp = first & (0x7Fu >> ones);
    const u8 *p = text;
    for (int i = 0; i < continuation; ++i, ++p) {
        // The terminating NUL fails this test too, so a sequence cut off by the end of the text is
        // not read past it.
        if (*p < 0x80 || *p > 0xBF)
            return first;
        cp = (cp << 6) | (*p & 0x3Fu);
    }
    static constexpr u32 shortest_above[] = {0, 0x7F, 0x7FF, 0xFFFF};
    // The bytes C0 80 decode to 0, which is not above 0x7F, so 0xC0 is returned alone and 0x80 is
    // decoded next.
    if (cp > 0x10'FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp <= shortest_above[continuation])
        return first;
    text = p;
    return cp;
}

} // namespace

EFI_STATUS efi_put_ucs2(const u16 *text)
{
    u64 con_out = efi_read_member(efi_system_table, efi_system::ConOut);
    return efi_protocol_call(con_out, efi_text_out::OutputString, text);
}

void efi_put_utf8(const char *text)
{
    u16 piece[piece_capacity];
    int units = 0;
    const u8 *p = reinterpret_cast<const u8 *>(text);
    while (*p != 0) {
        if (*p == '\n')
            piece[units++] = 0x000D;
        u32 cp = decode_utf8(p);
        if (cp > 0xFFFF) {
            // 0xD7C0 is 0xD800 less 0x10000 >> 10, so the offset needs no separate subtraction:
            // 0x1F600 gives 0xD83D and 0xDE00.
            piece[units++] = static_cast<u16>(0xD7C0 + (cp >> 10));
            piece[units++] = static_cast<u16>(0xDC00 + (cp & 0x3FF));
        } else {
            piece[units++] = static_cast<u16>(cp);
        }
        if (*p == 0 || units >= piece_flush_at) {
            piece[units] = 0;
            (void)efi_put_ucs2(piece);
            units = 0;
        }
    }
}

int efi_log(const char *format, ...)
{
    const char *text = format;
    int level = -1;
    if (text[0] == '\001' && text[1] >= '0' && text[1] <= '7')
        level = text[1] - '0';
    // The limit is exclusive: at 6, warnings (4) print and info messages (6) do not.
    if (efi_log_level <= level)
        return 0;
    if (level >= 0)
        efi_put_utf8("EFI stub: ");
    if (text[0] == '\001' && ((text[1] >= '0' && text[1] <= '7') || text[1] == 'c'))
        text += 2;

    char message[message_buffer_size];
    va_list args;
    va_start(args, format);
    int length = efi_vformat(message, sizeof message, text, args);
    va_end(args);
    efi_put_utf8(message);
    if (length > message_buffer_size - 1) {
        efi_put_utf8("[Message truncated]\n");
        return -1;
    }
    return length;
}
