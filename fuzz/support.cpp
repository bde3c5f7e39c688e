/*
 * Turns fuzz bytes into a file extension and a file on disk. One function-local static owns the
 * folder and the paths already built, so the first write creates the folder and later writes with
 * the same extension overwrite the same file.
 */
#include "fuzz/support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

namespace lsc::fuzz {

namespace fs = std::filesystem;

std::string pick_extension(const std::uint8_t* data, std::size_t size,
                           std::initializer_list<const char*> extensions) {
    // The size test keeps an empty input from reading data[0]. With three extensions, a first byte
    // of 7 gives 7 % 3 = 1, the second one; the list must not be empty.
    const std::size_t choice = size == 0 ? 0 : data[0] % extensions.size();
    return *(extensions.begin() + choice);
}

namespace {

struct ScratchFolder {
    fs::path dir;
    std::map<std::string, std::string> paths;  // extension -> file path

    ScratchFolder() {
        dir = fs::path("/tmp") / ("lsc-fuzz-" + std::to_string(::getpid()));
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) {
            std::fprintf(stderr, "cannot create %s: %s\n", dir.c_str(), ec.message().c_str());
            std::abort();
        }
    }
    ~ScratchFolder() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

}  // namespace

const std::string& ScratchFile::write(const std::uint8_t* data, std::size_t size,
                                      const std::string& extension) {
    static ScratchFolder folder;
    auto [it, added] = folder.paths.try_emplace(extension);
    if (added) it->second = (folder.dir / ("input" + extension)).string();
    std::ofstream out(it->second, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    out.close();
    // close() flushes first, so a late write error shows here too.
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", it->second.c_str());
        std::abort();
    }
    return it->second;
}

}  // namespace lsc::fuzz
