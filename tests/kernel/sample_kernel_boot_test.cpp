// Boots the sample kernel alone under QEMU, through a multiboot
// loader, and reads its COM1 report: the kernel's own checks must see what
// the loader handed over, for both paging depths and several placements.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/wait.h>

#include "tests/tools/kernel_place.hpp"

namespace {

std::map<std::string, std::string> read_key_values(const std::string& path, const char* first, const char* last) {
    std::ifstream in(path);
    std::map<std::string, std::string> out;
    std::string line;
    bool inside = first == nullptr;
    while (std::getline(in, line)) {
        if (first && line == first) {
            inside = true;
        } else if (last && line == last) {
            break;
        } else if (inside) {
            if (const auto eq = line.find('='); eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    return out;
}

void write_file(const std::string& path, const std::vector<u8>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

struct Case {
    const char* name;
    u64 virtual_base;
    bool five_levels;
    bool skip_32bit_list;
    const char* command_line;
    bool with_initrd;
    // Expected report.
    const char* virtual_address;
    const char* virtual_offset;
    const char* initrd_checksum;
    const char* reloc32;
    const char* result;
    int exit_status;
};

const Case cases[] = {
    {"linked_placement_4_levels", 0x100'0000, false, false, "console=ttyS0 orvan.probe=\"a b\"", true,
     "0xffffffff81000000", "0x0", "0xd5e50a16", "ok", "pass", 33},
    {"shifted_4_levels", 0x100'0000 + 0x2A0'0000, false, false, "nokaslr", false, "0xffffffff83a00000", "0x2a00000",
     "none", "ok", "pass", 33},
    // The kernel crosses a 1 GiB boundary of the virtual address space.
    {"shifted_5_levels", 0x100'0000 + 0x3EE0'0000, true, false, "x", true, "0xffffffffbfe00000", "0x3ee00000",
     "0xd5e50a16", "ok", "pass", 33},
    {"32bit_list_not_applied", 0x100'0000 + 0x40'0000, false, true, "x", false, "0xffffffff81400000", "0x400000",
     "none", "bad", "fail", 35},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class SampleKernelBoot : public testing::TestWithParam<Case> {};

TEST_P(SampleKernelBoot, ReportsWhatTheLoaderHandedOver) {
    const Case& c = GetParam();
    const std::string dir = SAMPLE_PAYLOAD_DIR;
    const auto constants = read_key_values(dir + "/payload.constants", nullptr, nullptr);
    const u64 span = std::stoull(constants.at("kernel_span_size"), nullptr, 16);
    const placed_kernel placed =
        place_kernel(read_binary_file((dir + "/unpacked.bin").c_str()), span, c.virtual_base, c.skip_32bit_list);

    const std::string work = std::string(BOOT_WORK_DIR) + "/" + c.name;
    std::system(("mkdir -p " + work).c_str());
    std::vector<u8> module(4096);
    const u32 header[2] = {static_cast<u32>(placed.entry_offset), c.five_levels ? 1u : 0u};
    std::memcpy(module.data(), header, sizeof header);
    module.insert(module.end(), placed.output.begin(), placed.output.end());
    write_file(work + "/kernel.module", module);
    std::string modules = work + "/kernel.module";
    if (c.with_initrd) {
        std::vector<u8> initrd(10000);
        for (usize i = 0; i < initrd.size(); ++i) initrd[i] = static_cast<u8>(i * 7 + 3);
        write_file(work + "/initrd.bin", initrd);
        modules += "," + work + "/initrd.bin";
    }
    const std::string log = work + "/com1.log";
    std::remove(log.c_str());
    const std::string command = std::string("timeout 120 qemu-system-x86_64 -m 256M -display none -no-reboot") +
                                " -cpu " + (c.five_levels ? "max" : "qemu64") + " -serial file:" + log +
                                " -device isa-debug-exit,iobase=0xf4,iosize=0x04 -kernel " KERNEL_LOADER " -initrd '" +
                                modules + "' -append '" + c.command_line + "' >" + work + "/qemu.out 2>&1";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.exit_status);

    auto report = read_key_values(log, "ORVAN-KERNEL-REPORT BEGIN", "ORVAN-KERNEL-REPORT END");
    ASSERT_FALSE(report.empty()) << "no report in " << log;
    EXPECT_EQ(report["physical_load_address"], "0x3000000");
    EXPECT_EQ(report["virtual_address"], c.virtual_address);
    EXPECT_EQ(report["virtual_offset"], c.virtual_offset);
    EXPECT_EQ(report["header_signature"], "HdrS");
    EXPECT_EQ(report["loader_tag"], "none");
    EXPECT_EQ(report["protocol_revision"], "0x20f");
    EXPECT_EQ(report["loader_id"], "0xff");
    // QEMU puts the kernel's file name in front of the multiboot command line.
    EXPECT_EQ(report["command_line"], std::string(KERNEL_LOADER " ") + c.command_line);
    EXPECT_EQ(report["initrd_size"], c.with_initrd ? "0x2710" : "0x0");
    EXPECT_EQ(report["initrd_checksum"], c.initrd_checksum);
    EXPECT_EQ(report["e820_sane"], "yes");
    EXPECT_EQ(report["e820_covers_kernel"], "yes");
    EXPECT_EQ(report["reloc64"], "ok");
    EXPECT_EQ(report["reloc32"], c.reloc32);
    EXPECT_EQ(report["paging_levels"], c.five_levels ? "5" : "4");
    EXPECT_EQ(report["interrupts"], "off");
    EXPECT_EQ(report["result"], c.result);
}

INSTANTIATE_TEST_SUITE_P(Placements, SampleKernelBoot, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
