// Boots under 32-bit OVMF in which the compat loader (\EFI\BOOT\BOOTIA32.EFI)
// starts \orvan.efi through its compat entry. The firmware console and the
// kernel's COM1 report share the one serial port.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/boot/loaders/qemu_run.hpp"

namespace fs = std::filesystem;

namespace {

const fs::path ovmf32_code = "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd";
const fs::path ovmf32_vars = "/usr/share/OVMF/OVMF32_VARS_4M.fd";

// What the loader prints when the entry comes back, and the lines after which
// nothing more is to be learnt from a boot.
const std::string entry_returned = "compat entry returned ";
const std::string gdt_full = "EFI stub: ERROR: Firmware GDT is full, no selector left for 64-bit code";
const std::vector<std::string> stop_texts = {
    entry_returned, "compat loader: \\orvan.efi refused", " failed: 0x", "ORVAN-KERNEL-REPORT END",
    "ERROR: efi_stub_entry() failed!", gdt_full};

// `gdt_request`, when given, becomes \gdt.txt: the descriptor table the
// loader hands the entry instead of the firmware's.
qemu_result boot(const std::string &name, const fs::path &image, const std::string &cpu,
                 std::chrono::seconds limit, const std::string &gdt_request = "")
{
    const fs::path dir = fs::path(BOOT_WORK_DIR) / name;
    const fs::path volume = dir / "volume";
    fs::remove_all(dir);
    fs::create_directories(volume / "EFI" / "BOOT");
    fs::copy_file(COMPAT_LOADER_EFI, volume / "EFI" / "BOOT" / "BOOTIA32.EFI");
    fs::copy_file(image, volume / "orvan.efi");
    if (!gdt_request.empty())
        std::ofstream(volume / "gdt.txt") << gdt_request;
    // A fresh variable store each time: no boot entries left from another
    // run, and Secure Boot stays off.
    fs::copy_file(ovmf32_vars, dir / "vars.fd");

    return run_qemu(
        {"qemu-system-x86_64", "-machine", "q35,smm=on", "-global",
         "driver=cfi.pflash01,property=secure,value=on", "-drive",
         "if=pflash,format=raw,unit=0,readonly=on,file=" + ovmf32_code.string(), "-drive",
         "if=pflash,format=raw,unit=1,file=" + (dir / "vars.fd").string(), "-cpu", cpu, "-m",
         "1024", "-display", "none", "-no-reboot", "-serial", "stdio", "-monitor", "none",
         "-nic", "none", "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04", "-drive",
         "file=fat:rw:" + volume.string() + ",format=raw"},
        stop_texts, limit);
}

// The text after "compat entry returned " up to the end of its line.
std::string returned_status(const std::string &console)
{
    const std::size_t at = console.find(entry_returned);
    if (at == std::string::npos)
        return "(the entry did not return)";
    const std::size_t start = at + entry_returned.size();
    return console.substr(start, console.find_first_of("\r\n", start) - start);
}

std::map<std::string, std::string> kernel_report(const std::string &console)
{
    std::map<std::string, std::string> fields;
    const std::size_t begin = console.find("ORVAN-KERNEL-REPORT BEGIN");
    const std::size_t end = console.find("ORVAN-KERNEL-REPORT END");
    if (begin == std::string::npos || end == std::string::npos || end < begin)
        return fields;
    std::istringstream lines(console.substr(begin, end - begin));
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const std::size_t eq = line.find('=');
        if (eq != std::string::npos)
            fields.emplace(line.substr(0, eq), line.substr(eq + 1));
    }
    return fields;
}

struct Case {
    const char *name;
    const char *image;
    const char *cpu;
    const char *status;
};

void PrintTo(const Case &c, std::ostream *out) { *out << c.name; }

class EntryReturns : public testing::TestWithParam<Case> {};

TEST_P(EntryReturns, LoaderPrintsTheEntrysStatus)
{
    const Case &c = GetParam();
    ASSERT_TRUE(fs::exists(c.image)) << c.image << " has not been built";
    const qemu_result run = boot(c.name, c.image, c.cpu, std::chrono::seconds(180));
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(returned_status(run.console), c.status) << run.console;
}

// The fixture's entry checks its arguments and its placement and answers
// 0x600dc0de when all hold; the real entry refuses a processor without long
// mode before touching anything.
INSTANTIATE_TEST_SUITE_P(
    CompatLoaderBoot, EntryReturns,
    testing::Values(
        Case{"fixture_entry_sees_a_correct_placement", COMPAT_FIXTURE_EFI, "max", "0x600dc0de"},
        Case{"image_refuses_a_processor_without_long_mode", ORVAN_IMAGE_PATH, "qemu32",
             "0x80000003"}),
    [](const testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

TEST(CompatLoaderBoot, ImageStartsTheKernelInMixedMode)
{
    ASSERT_TRUE(fs::exists(ORVAN_IMAGE_PATH)) << ORVAN_IMAGE_PATH << " has not been built";
    const qemu_result run = boot("kernel_in_mixed_mode", ORVAN_IMAGE_PATH, "max",
                                 std::chrono::seconds(300));
    const auto report = kernel_report(run.console);
    ASSERT_FALSE(report.empty()) << run.console;
    const auto tag = report.find("loader_tag");
    ASSERT_NE(tag, report.end()) << "the kernel does not report the EFI loader tag\n" << run.console;
    EXPECT_EQ(tag->second, "EL32") << run.console;
    const auto result = report.find("result");
    ASSERT_NE(result, report.end()) << run.console;
    EXPECT_EQ(result->second, "pass") << run.console;
}

// The long-mode descriptor goes behind the firmware's whole descriptors:
// half a descriptor at the end is dropped, and a table of all 8192 slots
// leaves no selector for it, which the image says before it gives up.
TEST(CompatLoaderBoot, FirmwareDescriptorTables)
{
    ASSERT_TRUE(fs::exists(ORVAN_IMAGE_PATH)) << ORVAN_IMAGE_PATH << " has not been built";
    {
        const qemu_result run = boot("gdt_with_half_a_descriptor", ORVAN_IMAGE_PATH, "max",
                                     std::chrono::seconds(300), "partial");
        const auto report = kernel_report(run.console);
        ASSERT_FALSE(report.empty()) << run.console;
        EXPECT_EQ(report.at("loader_tag"), "EL32") << run.console;
        EXPECT_EQ(report.at("result"), "pass") << run.console;
    }
    {
        const qemu_result run = boot("gdt_full", ORVAN_IMAGE_PATH, "max", std::chrono::seconds(180), "full");
        EXPECT_NE(run.console.find(gdt_full), std::string::npos) << run.console;
        EXPECT_TRUE(kernel_report(run.console).empty());
    }
}

}  // namespace
