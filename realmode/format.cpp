// The setup's printf-style engine. Every argument is 32 bits wide, the only
// width the setup passes.
#include "realmode/cmdline.hpp"
#include "realmode/console.hpp"

namespace {

constexpr int zeropad = 0x01;
constexpr int sign = 0x02;
constexpr int plus = 0x04;
constexpr int space = 0x08;
constexpr int left = 0x10;
// The value is also the bit that separates upper from lower case in ASCII, though number_put
// derives its own case mask from the flag.
constexpr int small = 0x20;
constexpr int special = 0x40;

constexpr char digit_table[] = "0123456789ABCDEF";

// Where the formatted bytes go: into a buffer, or straight to the console.
// Printing keeps no copy of its text: the setup's smallest stack (1 KiB)
// could not hold one.
struct format_output {
    char* at;  // null: the console
    int count;
};

// The count grows for both destinations, which gives console output a length too. The cast keeps
// bytes from 0x80 up from reaching the console as negative numbers.
void put(format_output& o, char c) {
    if (o.at != nullptr) {
        *o.at++ = c;
    } else {
        console_put_char(static_cast<u8>(c));
    }
    ++o.count;
}

// A zero or negative count writes nothing, so callers pass leftover widths without checking them.
void put_repeated(format_output& o, char c, int n) {
    for (; n > 0; --n) put(o, c);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Moves the caller's pointer to the first character that is not a digit.
int read_decimal(const char*& s) {
    int v = 0;
    while (is_digit(*s)) v = v * 10 + (*s++ - '0');
    return v;
}

// Output runs in the order spaces, sign, prefix, zeros, digits, trailing spaces. Width is first
// reduced by everything else that will be printed, then set to 0 by the padding step that uses it,
// so padding happens once. For -42 with "%06d", the sign leaves 5 and the digits leave 3, giving
// "-00042".
void number_put(format_output& o, u32 value, int base, int width, int precision, int flags) {
    if (flags & left) flags &= ~zeropad;
    const char pad = (flags & zeropad) ? '0' : ' ';
    char sign_byte = 0;
    if ((flags & sign) && static_cast<i32>(value) < 0) {
        sign_byte = '-';
        // Unsigned negation is defined even for 0x8000'0000, which prints as -2147483648.
        value = 0u - value;
    } else if (flags & plus) {
        sign_byte = '+';
    } else if (flags & space) {
        sign_byte = ' ';
    }
    if (sign_byte != 0) --width;
    if (flags & special) width -= base == 16 ? 2 : base == 8 ? 1 : 0;

    // Digits are collected lowest first and printed backwards. 32 places suffice for a 32-bit
    // value in base 2; the base must lie between 2 and 16 to suit the loop and the digit table.
    char digits[32];
    int count = 0;
    // OR with 0x20 turns 'A' into 'a' and leaves '0' to '9' unchanged, since they already have
    // that bit.
    const char lower = (flags & small) ? 0x20 : 0;
    // The loop yields no digit for zero, so one is stored here, and zero prints as "0" even with
    // precision 0.
    if (value == 0) digits[count++] = '0';
    for (const u32 b = static_cast<u32>(base); value != 0; value /= b)
        digits[count++] = static_cast<char>(digit_table[value % b] | lower);

    // Precision is the least number of digits: 42 with precision 5 gets three leading zeros, and
    // an unset -1 becomes the digit count.
    if (count > precision) precision = count;
    width -= precision;
    if (!(flags & (zeropad | left))) {
        put_repeated(o, ' ', width);
        width = 0;
    }
    if (sign_byte != 0) put(o, sign_byte);
    if (flags & special) {
        if (base == 8) {
            put(o, '0');
        } else if (base == 16) {
            put(o, '0');
            put(o, static_cast<char>('X' | lower));
        }
    }
    if (!(flags & left)) {
        put_repeated(o, pad, width);
        width = 0;
    }
    put_repeated(o, '0', precision - count);
    while (count > 0) put(o, digits[--count]);
    put_repeated(o, ' ', width);
}

// Integer conversions leave the switch by break and share the code at the bottom. The others
// finish inside it and use continue, which steps past the conversion letter.
void format_put(format_output& o, const char* format, va_list args) {
    for (; *format != '\0'; ++format) {
        if (*format != '%') {
            put(o, *format);
            continue;
        }
        int flags = 0;
        for (bool more = true; more;) {
            // The first increment passes the '%'. The loop ends with format on the first character
            // that is not a flag.
            switch (*++format) {
            case '-': flags |= left; break;
            case '+': flags |= plus; break;
            case ' ': flags |= space; break;
            case '#': flags |= special; break;
            case '0': flags |= zeropad; break;
            default: more = false;
            }
        }
        // -1 means that no width was given; it yields no padding and lets %p recognize that case.
        int width = -1;
        if (is_digit(*format)) {
            width = read_decimal(format);
        } else if (*format == '*') {
            ++format;
            width = va_arg(args, int);
            // A negative width from the argument list means left alignment in its absolute value.
            if (width < 0) {
                width = -width;
                flags |= left;
            }
        }
        int precision = -1;
        if (*format == '.') {
            ++format;
            if (is_digit(*format)) {
                precision = read_decimal(format);
            } else if (*format == '*') {
                ++format;
                precision = va_arg(args, int);
            } else {
                precision = 0;
            }
            if (precision < 0) precision = 0;
        }
        char qualifier = 0;
        // Only 'h' changes the value later; 'l' and 'L' are just skipped because arguments are 32
        // bits anyway.
        if (*format == 'h' || *format == 'l' || *format == 'L') qualifier = *format++;

        int base = 10;
        switch (*format) {
        case 'c':
            if (!(flags & left)) put_repeated(o, ' ', width - 1);
            put(o, static_cast<char>(va_arg(args, int)));
            if (flags & left) put_repeated(o, ' ', width - 1);
            continue;
        case 's': {
            const char* s = va_arg(args, const char*);
            // An unset precision of -1 becomes the largest u32 and so sets no practical bound; a
            // given one cuts the string short.
            const int length = static_cast<int>(string_length_bounded(s, static_cast<u32>(precision)));
            if (!(flags & left)) put_repeated(o, ' ', width - length);
            for (int i = 0; i < length; ++i) put(o, s[i]);
            if (flags & left) put_repeated(o, ' ', width - length);
            continue;
        }
        case 'p':
            // Without a width a pointer gets eight zero-padded upper-case digits, so 0x1F40 prints
            // as 00001F40.
            if (width == -1) {
                width = 8;
                flags |= zeropad;
            }
            number_put(o, static_cast<u32>(reinterpret_cast<uptr>(va_arg(args, void*))), 16, width, precision,
                       flags);
            continue;
        case 'n':
            *va_arg(args, int*) = o.count;
            continue;
        case '%':
            put(o, '%');
            continue;
        case 'o': base = 8; break;
        case 'x': flags |= small; base = 16; break;
        case 'X': base = 16; break;
        case 'd':
        case 'i': flags |= sign; break;
        case 'u': break;
        default:
            put(o, '%');
            // Returning here keeps the loop's increment from stepping over the terminator when the
            // format ends inside a conversion.
            if (*format == '\0') return;
            put(o, *format);
            continue;
        }
        u32 value = va_arg(args, u32);
        // The upper half is dropped before printing: 0xFFFF becomes -1 for %hd and 65535 for %hu.
        if (qualifier == 'h')
            value = (flags & sign) ? static_cast<u32>(static_cast<i32>(static_cast<i16>(value))) : value & 0xFFFF;
        number_put(o, value, base, width, precision, flags);
    }
}

}  // namespace

// Returns the position after the last character and writes no terminator, so the caller can
// continue from there.
char* format_number(char* out, u32 value, int base, int width, int precision, int flags) {
    format_output o{out, 0};
    number_put(o, value, base, width, precision, flags);
    return o.at;
}

// The terminator is stored but not counted, so out needs room for one byte more than the result
// and must not be null.
int format_text(char* out, const char* format, va_list args) {
    format_output o{out, 0};
    format_put(o, format, args);
    *o.at = '\0';
    return o.count;
}

int format_to_buffer(char* out, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = format_text(out, format, args);
    va_end(args);
    return n;
}

int print_formatted(const char* format, ...) {
    // A null position sends each byte to the console as it is made, so the text has no length
    // limit.
    format_output o{nullptr, 0};
    va_list args;
    va_start(args, format);
    format_put(o, format, args);
    va_end(args);
    return o.count;
}
