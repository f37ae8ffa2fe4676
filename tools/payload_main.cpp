// payload_builder: packs a kernel proper for the image.
//
//   payload_builder [--relocations TABLE] [--level N] KERNEL_ELF OUTPUT_DIR
//
// Writes into OUTPUT_DIR: payload.bin (zstd frame and size trailer),
// unpacked.bin (ELF file and relocation table), payload.constants
// ("name=0x..." lines) and payload_constants.hpp (the same for image code).
// Without --relocations the table comes from the relocation sections that
// the kernel's `--emit-relocs` link left in the file.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/payload_builder.hpp"

namespace {

std::vector<u8> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw payload::refusal("cannot open " + path);
    return std::vector<u8>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct output_file {
    std::filesystem::path final_path;
    std::filesystem::path temp_path;
};

// Every file goes to a temporary name first; only when all of them are
// complete do they take their real names, so a failure leaves nothing.
void write_all(const std::filesystem::path& dir, const std::vector<std::pair<std::string, std::string>>& files) {
    std::vector<output_file> written;
    auto discard = [&] {
        for (const auto& f : written) std::filesystem::remove(f.temp_path);
    };
    for (const auto& [name, bytes] : files) {
        output_file f{dir / name, dir / ("." + name + ".partial")};
        written.push_back(f);
        std::ofstream out(f.temp_path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.close();
        if (!out) {
            discard();
            throw payload::refusal("cannot write " + f.temp_path.string());
        }
    }
    for (const auto& f : written) std::filesystem::rename(f.temp_path, f.final_path);
}

int usage() {
    std::fprintf(stderr, "usage: payload_builder [--relocations TABLE] [--level N] KERNEL_ELF OUTPUT_DIR\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string table_path;
    int level = 19;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--relocations" && i + 1 < argc) {
            table_path = argv[++i];
        } else if (arg == "--level" && i + 1 < argc) {
            level = std::atoi(argv[++i]);
        } else if (arg.starts_with("--")) {
            return usage();
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.size() != 2) return usage();
    const std::string elf_path = positional[0];
    const std::filesystem::path dir = positional[1];
    try {
        const std::vector<u8> elf = read_file(elf_path);
        const payload::relocation_lists lists = table_path.empty()
                                                    ? payload::derive_relocations(elf)
                                                    : payload::parse_relocation_table(read_file(table_path));
        const payload::kernel_payload p = payload::build_payload(elf, lists, level);
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        auto as_text = [](const std::vector<u8>& v) { return std::string(v.begin(), v.end()); };
        write_all(dir, {{"payload.bin", as_text(p.compressed)},
                        {"unpacked.bin", as_text(p.unpacked)},
                        {"payload.constants", payload::constants_text(p.constants)},
                        {"payload_constants.hpp", payload::constants_header(p.constants)}});
        std::printf("payload_builder: %s: %zu 64-bit and %zu 32-bit relocations, %u bytes unpacked, %u packed\n",
                    elf_path.c_str(), p.relocations.list64.size(), p.relocations.list32.size(),
                    p.constants.unpacked_image_length, p.constants.compressed_payload_bytes);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "payload_builder: %s: %s\n", elf_path.c_str(), e.what());
        return 1;
    }
}
