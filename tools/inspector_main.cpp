// orvan_inspector: prints every part of an image file.
//
//   orvan_inspector [--check] IMAGE
//
// With --check it also validates the image's layout and exits with status 1
// when anything is wrong, one line per violation. A file that cannot be read
// as an image is an error (status 1) with the reason.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/inspector.hpp"

namespace {

// A payload that claims more than this is not unpacked: the inspector reads
// files from anywhere.
constexpr u64 unpack_limit = 1ull << 30;

}  // namespace

int main(int argc, char** argv) {
    bool check = false;
    std::string path;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--check") {
            check = true;
        } else if (path.empty() && !arg.starts_with("--")) {
            path = arg;
        } else {
            path.clear();
            break;
        }
    }
    if (path.empty()) {
        std::fprintf(stderr, "usage: orvan_inspector [--check] IMAGE\n");
        return 2;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "orvan_inspector: cannot open %s\n", path.c_str());
        return 1;
    }
    const std::vector<u8> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    try {
        const inspector::image_facts image = inspector::read_image(file, unpack_limit);
        std::fputs(inspector::describe(image).c_str(), stdout);
        if (!check) return 0;
        const std::vector<std::string> problems = inspector::check_image(image, file);
        for (const std::string& p : problems) std::printf("violation: %s\n", p.c_str());
        if (problems.empty()) std::printf("check: the image holds together\n");
        return problems.empty() ? 0 : 1;
    } catch (const inspector::inspect_error& e) {
        std::fprintf(stderr, "orvan_inspector: %s: %s\n", path.c_str(), e.what());
        return 1;
    }
}
