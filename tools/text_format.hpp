#pragma once
// printf-style text for the tools' messages and reports, never cut short.
#include <cstdarg>
#include <string>

[[nodiscard]] std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
[[nodiscard]] std::string vformat(const char* fmt, va_list args) __attribute__((format(printf, 1, 0)));
