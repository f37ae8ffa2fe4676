#pragma once
// What the TDX tests share: a fresh platform with its serial console, and the
// console's text of a fatal end.
#include <string>

#include "image/types.hpp"

namespace tdx_test {

// A fresh processor, module, platform latch and serial console; the
// processor is a TDX guest when asked. Returns what the console prints.
std::string &fresh_platform(bool tdx_guest);

// The console's text of fatal_error(message), and of report_warning(message).
std::string halt_text(const std::string &message);
std::string warning_text(const std::string &message);

}  // namespace tdx_test
