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
constexpr int small = 0x20;
constexpr int special = 0x40;

constexpr char digit_table[] = "0123456789ABCDEF";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int read_decimal(const char*& s) {
    int v = 0;
    while (is_digit(*s)) v = v * 10 + (*s++ - '0');
    return v;
}

}  // namespace

char* format_number(char* out, u32 value, int base, int width, int precision, int flags) {
    if (flags & left) flags &= ~zeropad;
    const char pad = (flags & zeropad) ? '0' : ' ';
    char sign_byte = 0;
    if ((flags & sign) && static_cast<i32>(value) < 0) {
        sign_byte = '-';
        value = 0u - value;
    } else if (flags & plus) {
        sign_byte = '+';
    } else if (flags & space) {
        sign_byte = ' ';
    }
    if (sign_byte != 0) --width;
    if (flags & special) width -= base == 16 ? 2 : base == 8 ? 1 : 0;

    char digits[32];
    int count = 0;
    const char lower = (flags & small) ? 0x20 : 0;
    if (value == 0) digits[count++] = '0';
    for (const u32 b = static_cast<u32>(base); value != 0; value /= b)
        digits[count++] = static_cast<char>(digit_table[value % b] | lower);

    if (count > precision) precision = count;
    width -= precision;
    if (!(flags & (zeropad | left)))
        for (; width > 0; --width) *out++ = ' ';
    if (sign_byte != 0) *out++ = sign_byte;
    if (flags & special) {
        if (base == 8) {
            *out++ = '0';
        } else if (base == 16) {
            *out++ = '0';
            *out++ = static_cast<char>('X' | lower);
        }
    }
    if (!(flags & left))
        for (; width > 0; --width) *out++ = pad;
    for (; count < precision; --precision) *out++ = '0';
    while (count > 0) *out++ = digits[--count];
    for (; width > 0; --width) *out++ = ' ';
    return out;
}

int format_text(char* out, const char* format, va_list args) {
    char* const start = out;
    for (; *format != '\0'; ++format) {
        if (*format != '%') {
            *out++ = *format;
            continue;
        }
        int flags = 0;
        for (bool more = true; more;) {
            switch (*++format) {
            case '-': flags |= left; break;
            case '+': flags |= plus; break;
            case ' ': flags |= space; break;
            case '#': flags |= special; break;
            case '0': flags |= zeropad; break;
            default: more = false;
            }
        }
        int width = -1;
        if (is_digit(*format)) {
            width = read_decimal(format);
        } else if (*format == '*') {
            ++format;
            width = va_arg(args, int);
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
        if (*format == 'h' || *format == 'l' || *format == 'L') qualifier = *format++;

        int base = 10;
        switch (*format) {
        case 'c':
            if (!(flags & left))
                while (--width > 0) *out++ = ' ';
            *out++ = static_cast<char>(va_arg(args, int));
            while (--width > 0) *out++ = ' ';
            continue;
        case 's': {
            const char* s = va_arg(args, const char*);
            int length = static_cast<int>(string_length_bounded(s, static_cast<u32>(precision)));
            if (!(flags & left))
                while (length < width--) *out++ = ' ';
            for (int i = 0; i < length; ++i) *out++ = *s++;
            while (length < width--) *out++ = ' ';
            continue;
        }
        case 'p':
            if (width == -1) {
                width = 8;
                flags |= zeropad;
            }
            out = format_number(out, static_cast<u32>(reinterpret_cast<uptr>(va_arg(args, void*))), 16, width,
                                precision, flags);
            continue;
        case 'n':
            *va_arg(args, int*) = static_cast<int>(out - start);
            continue;
        case '%':
            *out++ = '%';
            continue;
        case 'o': base = 8; break;
        case 'x': flags |= small; base = 16; break;
        case 'X': base = 16; break;
        case 'd':
        case 'i': flags |= sign; break;
        case 'u': break;
        default:
            *out++ = '%';
            if (*format == '\0') {
                *out = '\0';
                return static_cast<int>(out - start);
            }
            *out++ = *format;
            continue;
        }
        u32 value = va_arg(args, u32);
        if (qualifier == 'h')
            value = (flags & sign) ? static_cast<u32>(static_cast<i32>(static_cast<i16>(value))) : value & 0xFFFF;
        out = format_number(out, value, base, width, precision, flags);
    }
    *out = '\0';
    return static_cast<int>(out - start);
}

int format_to_buffer(char* out, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = format_text(out, format, args);
    va_end(args);
    return n;
}

int print_formatted(const char* format, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, format);
    const int n = format_text(buffer, format, args);
    va_end(args);
    console_put_string(buffer);
    return n;
}
