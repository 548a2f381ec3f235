// Runs a fuzz harness over every file of the folders (or files) named on the command line.
// Used by the regular test suite so that seeds and past crashes stay fixed.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {
int RunFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    return 1;
}
} // namespace

int main(int argc, char** argv) {
    int count = 0;
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path arg(argv[i]);
        if (std::filesystem::is_directory(arg)) {
            for (const auto& e : std::filesystem::recursive_directory_iterator(arg))
                if (e.is_regular_file()) count += RunFile(e.path());
        } else if (std::filesystem::exists(arg)) {
            count += RunFile(arg);
        }
    }
    // Also a few synthetic inputs, so a harness without a corpus still runs.
    const uint8_t empty[1] = {0};
    LLVMFuzzerTestOneInput(empty, 0);
    std::printf("replayed %d inputs\n", count);
    return 0;
}
