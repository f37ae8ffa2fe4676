// The mixed-mode thunk in the linked image. After running 32-bit code the
// processor promises nothing about the upper half of RSP, so every place
// where 64-bit code resumes must zero-extend ESP before the stack is used.
// No host run can show the fault (the processors we test on keep the upper
// half), so the test reads the instructions the image holds.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// The instructions of one symbol, as objdump spells them.
std::vector<std::string> instructions(const std::string &symbol)
{
    const std::string command = std::string(ORVAN_OBJDUMP) + " -d --no-show-raw-insn --disassemble=" + symbol +
                                " " + ORVAN_IMAGE_ELF;
    std::vector<std::string> result;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return result;
    char line[512];
    bool inside = false;
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::string text(line);
        if (text.find("<" + symbol + ">:") != std::string::npos) {
            inside = true;
            continue;
        }
        const auto tab = text.find('\t');
        if (!inside || tab == std::string::npos)
            continue;
        text = text.substr(tab + 1);
        while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
            text.pop_back();
        result.push_back(text.substr(0, text.find('#')));
    }
    pclose(pipe);
    return result;
}

bool zero_extends_esp(const std::string &instruction)
{
    return instruction.rfind("mov    %esp,%esp", 0) == 0;
}

TEST(MixedModeCode, LandingPadZeroExtendsTheStackPointer)
{
    const auto code = instructions("mixed_mode_pad64");
    ASSERT_FALSE(code.empty());
    EXPECT_TRUE(zero_extends_esp(code[0])) << code[0];
}

TEST(MixedModeCode, ReturnFromTheFirmwareZeroExtendsTheStackPointer)
{
    const auto code = instructions("efi_call_firmware32");
    unsigned far_calls = 0;
    for (size_t i = 0; i + 1 < code.size(); ++i) {
        if (code[i].rfind("lcall", 0) != 0)
            continue;
        ++far_calls;
        EXPECT_TRUE(zero_extends_esp(code[i + 1])) << "after the far call comes " << code[i + 1];
    }
    EXPECT_EQ(far_calls, 1u);
}

}  // namespace
