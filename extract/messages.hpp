#pragma once
// The decompressor's two ways of reporting a problem.

void report_warning(const char* message);
// Prints the message, then " -- System halted", and stops for good. Also the
// error reporter the extraction driver hands to the unpacker.
[[noreturn]] void fatal_error(const char* message);
