#pragma once
// Runs QEMU with the serial console on a pipe and collects what it prints,
// until the machine ends, a line with one of the stop texts is complete, or
// time runs out.
#include <chrono>
#include <string>
#include <vector>

struct qemu_result {
    std::string console;
    bool timed_out = false;
    bool stopped_on_text = false;
    int exit_status = -1;  // QEMU's exit status when it ended by itself
};

qemu_result run_qemu(const std::vector<std::string> &arguments,
                     const std::vector<std::string> &stop_texts, std::chrono::seconds limit);
