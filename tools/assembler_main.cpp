// orvan_assembler: writes the image file.
//
//   orvan_assembler SETUP_ELF IMAGE_ELF PAYLOAD_CONSTANTS OUTPUT
//
// SETUP_ELF is the linked real-mode part, IMAGE_ELF the linked protected-mode
// image with the payload inside, PAYLOAD_CONSTANTS the payload builder's
// "name=0x..." lines for that payload. On any error nothing is written.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tools/assembler.hpp"

namespace {

std::vector<u8> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw assembler::layout_error("cannot open " + path);
    // Stream-buffer iterators take the bytes as they are, whitespace included. An empty file gives
    // an empty vector, which the ELF reader rejects as too short for a header.
    return std::vector<u8>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

u64 constant(const std::string& path, const std::string& name) {
    std::ifstream in(path);
    if (!in) throw assembler::layout_error("cannot open " + path);
    for (std::string line; std::getline(in, line);) {
        // The equals sign in the prefix keeps a longer name with the same beginning from matching.
        // Base 0 accepts the 0x form: a line ending in =0x2000 gives 0x2000. Text that is no
        // number makes stoull throw, which main reports.
        if (line.starts_with(name + "=")) return std::stoull(line.substr(name.size() + 1), nullptr, 0);
    }
    throw assembler::layout_error(path + " has no " + name);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: orvan_assembler SETUP_ELF IMAGE_ELF PAYLOAD_CONSTANTS OUTPUT\n");
        return 2;
    }
    const std::filesystem::path output = argv[4];
    // The image is written beside its target and renamed when complete, so a failed write leaves
    // an earlier output as it was.
    const std::filesystem::path partial = output.string() + ".partial";
    try {
        const assembler::elf_file setup(read_file(argv[1]), argv[1]);
        const assembler::elf_file image(read_file(argv[2]), argv[2]);
        const std::string constants = argv[3];
        const auto result = assembler::assemble_image(setup, image, constant(constants, "kernel_span_size"));
        // Catches constants left from another payload, whose kernel_span_size would give a wrong
        // buffer size.
        if (result.payload_bytes != constant(constants, "compressed_payload_bytes"))
            throw assembler::layout_error("the linked payload is not the one " + constants + " describes");

        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(result.file.data()), static_cast<std::streamsize>(result.file.size()));
        out.close();
        // Tested after close, because buffered bytes may only fail to reach the disk then.
        if (!out) throw assembler::layout_error("cannot write " + partial.string());
        std::filesystem::rename(partial, output);
        std::printf("%s: %zu bytes, %zu of them outside the payload\n", output.c_str(), result.file.size(),
                    result.file.size() - result.payload_bytes);
        return 0;
    } catch (const std::exception& e) {
        // Removing a file that does not exist is no error, so this also suits failures before the
        // file was opened.
        std::filesystem::remove(partial);
        std::fprintf(stderr, "orvan_assembler: %s\n", e.what());
        return 1;
    }
}
