#include "efi/format.hpp"

#include "extract/string.hpp"

namespace {

enum : u32 {
    flag_zero_pad = 1u << 0,
    flag_plus = 1u << 1,
    flag_space = 1u << 2,
    flag_left = 1u << 3,
    flag_alternate = 1u << 4,
    flag_signed = 1u << 5,
    flag_lower = 1u << 6,
    flag_wide = 1u << 7,
};

enum class length_qualifier { none, h, hh, l, ll };

constexpr i32 precision_unbounded = 0x7FFF'FFFF;

// Room for the longest number: 22 octal digits of a 64-bit value.
constexpr int scratch_size = 24;

constexpr char upper_digits[] = "0123456789ABCDEF";

// The position advances whether or not a byte was stored, so the result is
// the length the whole output would have had.
struct output {
    char *buffer;
    u64 size;
    u64 position;

    void put(char c)
    {
        if (position < size)
            buffer[position] = c;
        ++position;
    }

    void repeat(char c, i64 count)
    {
        for (; count > 0; --count)
            put(c);
    }
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Widths and precisions are read without an overflow check; unsigned
// arithmetic keeps the wrap defined.
i32 fmt_parse_int(const char **format, va_list *args)
{
    if (**format == '*') {
        ++*format;
        return va_arg(*args, int);
    }
    u32 value = 0;
    while (is_digit(**format)) {
        value = value * 10 + static_cast<u32>(**format - '0');
        ++*format;
    }
    return static_cast<i32>(value);
}

// Four decimal digits, leading zeros included; division by ten is a
// multiply and shift, exact below 16384.
void fmt_dec_small(char *out, u32 value)
{
    for (int i = 0; i < 4; ++i) {
        u32 quotient = (value * 0xCCDu) >> 15;
        *out-- = static_cast<char>('0' + (value - quotient * 10));
        value = quotient;
    }
}

// Division by 10000 as a multiply and shift: exact for every group value the
// decimal conversion can form (all stay below 1.12 * 10^9).
u32 fmt_dec_group(char *out, u32 value)
{
    u32 quotient = static_cast<u32>((static_cast<u64>(value) * 0x346D'C5D7u) >> 43);
    fmt_dec_small(out, value - quotient * 10000);
    return quotient;
}

// Writes the digits backwards ending at end[-1]; returns how many. The image
// has no 64-bit division, so decimal digits come from base-10000 groups of
// the four 16-bit parts.
int put_digits(char *end, u64 value, int base, bool lower)
{
    if (value == 0)
        return 0;
    char *p = end;
    if (base != 10) {
        int shift = base == 16 ? 4 : 3;
        u64 mask = static_cast<u64>(base - 1);
        char case_bit = lower ? 0x20 : 0;
        while (value != 0) {
            *--p = static_cast<char>(upper_digits[value & mask] | case_bit);
            value >>= shift;
        }
        return static_cast<int>(end - p);
    }
    u32 d0 = static_cast<u32>(value & 0xFFFF);
    u32 d1 = static_cast<u32>((value >> 16) & 0xFFFF);
    u32 d2 = static_cast<u32>((value >> 32) & 0xFFFF);
    u32 d3 = static_cast<u32>(value >> 48);
    u32 carry = fmt_dec_group(end - 1, d0 + 5536 * d1 + 7296 * d2 + 656 * d3);
    carry = fmt_dec_group(end - 5, 6 * d1 + 9496 * d2 + 7671 * d3 + carry);
    carry = fmt_dec_group(end - 9, 42 * d2 + 4749 * d3 + carry);
    carry = fmt_dec_group(end - 13, 281 * d3 + carry);
    fmt_dec_small(end - 17, carry);
    p = end - 20;
    while (*p == '0')
        ++p;
    return static_cast<int>(end - p);
}

// UTF-16 texts from the firmware need not be aligned (a boot-option record's
// optional data can start at an odd offset).
u16 unit_at(const u16 *text, u64 index)
{
    u16 unit;
    __builtin_memcpy(&unit, text + index, sizeof unit);
    return unit;
}

bool is_high_surrogate(u16 unit) { return unit >= 0xD800 && unit <= 0xDBFF; }

// UTF-8 length of a UTF-16 string within a byte budget. The unit after the
// budget is never read: the text may end there without a terminator (load
// options are sized, not terminated).
struct wide_extent {
    i64 bytes;
    u64 units;
};

wide_extent measure_wide(const u16 *text, i64 budget)
{
    wide_extent e{0, 0};
    while (e.bytes < budget) {
        const u16 unit = unit_at(text, e.units);
        if (unit == 0)
            break;
        // Room for a pair is asked before the next unit is looked at.
        if (is_high_surrogate(unit) && e.bytes + 4 > budget)
            break;
        const efi_utf16_char c = efi_utf16_next(text + e.units, ~u64{0});
        if (e.bytes + c.bytes > budget)
            break;
        e.bytes += c.bytes;
        e.units += c.units;
    }
    return e;
}

// A multi-byte character is stored whole or not at all, so a cut text never
// ends in a partial sequence; its first position then holds the terminator.
void put_code_point(output &out, u32 cp)
{
    u8 bytes[4];
    int n;
    if (cp < 0x80) {
        out.put(static_cast<char>(cp));
        return;
    } else if (cp < 0x800) {
        bytes[0] = static_cast<u8>(0xC0 | (cp >> 6));
        bytes[1] = static_cast<u8>(0x80 | (cp & 0x3F));
        n = 2;
    } else if (cp < 0x10000) {
        bytes[0] = static_cast<u8>(0xE0 | (cp >> 12));
        bytes[1] = static_cast<u8>(0x80 | ((cp >> 6) & 0x3F));
        bytes[2] = static_cast<u8>(0x80 | (cp & 0x3F));
        n = 3;
    } else {
        bytes[0] = static_cast<u8>(0xF0 | (cp >> 18));
        bytes[1] = static_cast<u8>(0x80 | ((cp >> 12) & 0x3F));
        bytes[2] = static_cast<u8>(0x80 | ((cp >> 6) & 0x3F));
        bytes[3] = static_cast<u8>(0x80 | (cp & 0x3F));
        n = 4;
    }
    if (out.position + static_cast<u64>(n) < out.size) {
        for (int i = 0; i < n; ++i)
            out.buffer[out.position + static_cast<u64>(i)] = static_cast<char>(bytes[i]);
    } else if (out.position < out.size) {
        out.buffer[out.position] = 0;
    }
    out.position += static_cast<u64>(n);
}

// Emits exactly the units that the measure accepted, split the same way.
void put_wide(output &out, const u16 *text, u64 units)
{
    for (u64 i = 0; i < units;) {
        const efi_utf16_char c = efi_utf16_next(text + i, units - i);
        put_code_point(out, c.code_point);
        i += c.units;
    }
}

struct conversion {
    u32 flags;
    i32 width;
    i32 precision;
};

// Shared tail of every field: the fill spaces complete the width.
void pad_left(output &out, const conversion &c, i64 length)
{
    if (!(c.flags & flag_left))
        out.repeat(' ', c.width - length);
}

void pad_right(output &out, const conversion &c, i64 length)
{
    if (c.flags & flag_left)
        out.repeat(' ', c.width - length);
}

void put_string(output &out, conversion c, const void *pointer)
{
    if (pointer == nullptr) {
        pointer = (c.precision < 0 || c.precision >= 6) ? "(null)" : "";
        c.flags &= ~flag_wide;
    }
    i64 budget = c.precision < 0 ? precision_unbounded : c.precision;
    if (c.flags & flag_wide) {
        const u16 *text = static_cast<const u16 *>(pointer);
        wide_extent e = measure_wide(text, budget);
        pad_left(out, c, e.bytes);
        put_wide(out, text, e.units);
        pad_right(out, c, e.bytes);
        return;
    }
    const char *text = static_cast<const char *>(pointer);
    i64 length = static_cast<i64>(string_length_bounded(text, static_cast<u64>(budget)));
    pad_left(out, c, length);
    for (i64 i = 0; i < length; ++i)
        out.put(text[i]);
    pad_right(out, c, length);
}

void put_number(output &out, conversion c, u64 value, int base)
{
    char sign = 0;
    if (c.flags & flag_signed) {
        if (static_cast<i64>(value) < 0) {
            value = 0 - value;
            sign = '-';
        } else if (c.flags & flag_plus) {
            sign = '+';
        } else if (c.flags & flag_space) {
            sign = ' ';
        }
    }
    i64 width = c.width;
    if (sign)
        --width;

    char scratch[scratch_size];
    int digits = put_digits(scratch + scratch_size, value, base, c.flags & flag_lower);

    i64 precision = c.precision < 0 ? 1 : c.precision;
    if (precision < digits)
        precision = digits;

    bool prefix = false;
    if (c.flags & flag_alternate) {
        if (base == 8) {
            if (precision == digits)
                ++precision;
        } else if (base == 16 && precision > 0) {
            prefix = true;
            width -= 2;
        }
    }
    if ((c.flags & flag_zero_pad) && precision < width)
        precision = width;

    i64 fill = width - precision;
    if (!(c.flags & flag_left))
        out.repeat(' ', fill);
    if (sign)
        out.put(sign);
    if (prefix) {
        out.put('0');
        out.put((c.flags & flag_lower) ? 'x' : 'X');
    }
    out.repeat('0', precision - digits);
    for (int i = scratch_size - digits; i < scratch_size; ++i)
        out.put(scratch[i]);
    if (c.flags & flag_left)
        out.repeat(' ', fill);
}

u64 read_unsigned(va_list *args, length_qualifier q)
{
    switch (q) {
    case length_qualifier::hh: return static_cast<u8>(va_arg(*args, unsigned));
    case length_qualifier::h: return static_cast<u16>(va_arg(*args, unsigned));
    case length_qualifier::l:
    case length_qualifier::ll: return va_arg(*args, u64);
    default: return va_arg(*args, unsigned);
    }
}

// Signed values travel as their 64-bit two's complement pattern.
u64 read_signed(va_list *args, length_qualifier q)
{
    switch (q) {
    case length_qualifier::hh: return static_cast<u64>(static_cast<i64>(static_cast<i8>(va_arg(*args, int))));
    case length_qualifier::h: return static_cast<u64>(static_cast<i64>(static_cast<i16>(va_arg(*args, int))));
    case length_qualifier::l:
    case length_qualifier::ll: return va_arg(*args, u64);
    default: return static_cast<u64>(static_cast<i64>(va_arg(*args, int)));
    }
}

} // namespace

int efi_vformat(char *buffer, u64 size, const char *format, va_list caller_args)
{
    va_list args;
    va_copy(args, caller_args);
    output out{buffer, size, 0};

    for (;;) {
        char ch = *format;
        if (ch == 0)
            break;
        ++format;
        if (ch != '%') {
            out.put(ch);
            continue;
        }
        if (*format == '%') {
            ++format;
            out.put('%');
            continue;
        }

        conversion c{0, 0, -1};
        for (bool more = true; more;) {
            switch (*format) {
            case '-': c.flags |= flag_left; break;
            case '+': c.flags |= flag_plus; break;
            case ' ': c.flags |= flag_space; break;
            case '#': c.flags |= flag_alternate; break;
            case '0': c.flags |= flag_zero_pad; break;
            default: more = false; continue;
            }
            ++format;
        }

        c.width = fmt_parse_int(&format, &args);
        if (c.width < 0) {
            c.flags |= flag_left;
            c.width = static_cast<i32>(0u - static_cast<u32>(c.width));
        }
        if (c.flags & flag_left)
            c.flags &= ~flag_zero_pad;

        if (*format == '.') {
            ++format;
            c.precision = fmt_parse_int(&format, &args);
            if (c.precision >= 0)
                c.flags &= ~flag_zero_pad;
        }

        length_qualifier q = length_qualifier::none;
        if (*format == 'h') {
            ++format;
            q = length_qualifier::h;
            if (*format == 'h') {
                ++format;
                q = length_qualifier::hh;
            }
        } else if (*format == 'l') {
            ++format;
            q = length_qualifier::l;
            if (*format == 'l') {
                ++format;
                q = length_qualifier::ll;
            }
        }

        char conv = *format;
        bool recognised = true;
        switch (conv) {
        case 'd':
        case 'i':
            c.flags |= flag_signed;
            put_number(out, c, read_signed(&args, q), 10);
            break;
        case 'u':
            put_number(out, c, read_unsigned(&args, q), 10);
            break;
        case 'o':
            put_number(out, c, read_unsigned(&args, q), 8);
            break;
        case 'x':
            c.flags |= flag_lower;
            put_number(out, c, read_unsigned(&args, q), 16);
            break;
        case 'X':
            put_number(out, c, read_unsigned(&args, q), 16);
            break;
        case 'p':
            c.flags |= flag_lower;
            if (c.precision < 0)
                c.precision = 16;
            put_number(out, c, va_arg(args, u64), 16);
            break;
        case 'c': {
            c.flags &= flag_left;
            int value = va_arg(args, int);
            if (q == length_qualifier::l) {
                u16 text[2] = {static_cast<u16>(value), 0};
                c.flags |= flag_wide;
                c.precision = precision_unbounded;
                put_string(out, c, text);
            } else {
                pad_left(out, c, 1);
                out.put(static_cast<char>(value));
                pad_right(out, c, 1);
            }
            break;
        }
        case 's':
            c.flags &= flag_left;
            if (q == length_qualifier::l)
                c.flags |= flag_wide;
            put_string(out, c, va_arg(args, const void *));
            break;
        default:
            recognised = false;
            break;
        }
        if (!recognised)
            break;
        ++format;
    }

    va_end(args);
    if (size > 0)
        buffer[out.position < size - 1 ? out.position : size - 1] = 0;
    return static_cast<int>(out.position);
}

int efi_format(char *buffer, u64 size, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int length = efi_vformat(buffer, size, format, args);
    va_end(args);
    return length;
}

efi_utf16_char efi_utf16_next(const u16 *text, u64 available)
{
    const u16 unit = unit_at(text, 0);
    if (unit < 0x80)
        return {unit, 1, 1, false};
    if (unit < 0x800)
        return {unit, 1, 2, false};
    if (unit < 0xD800 || unit > 0xDFFF)
        return {unit, 1, 3, false};
    if (!is_high_surrogate(unit))
        return {0xFFFD, 1, 3, false};
    if (available < 2)
        return {0xFFFD, 1, 3, true};
    const u16 next = unit_at(text, 1);
    if (next < 0xDC00 || next > 0xDFFF)
        return {0xFFFD, 1, 3, false};
    return {0x10000 + ((static_cast<u32>(unit) - 0xD800) << 10) + (next - 0xDC00u), 2, 4, false};
}

u64 efi_utf16_to_utf8(char *buffer, u64 size, const u16 *text, u64 units)
{
    output out{buffer, size, 0};
    put_wide(out, text, units);
    if (size > 0)
        buffer[out.position < size - 1 ? out.position : size - 1] = 0;
    return out.position;
}
