// The PCD fuzz target's harness: its seeds go through the entry point, and so
// do the broken point files of the reader tests, each behind both extension
// bytes. The replay of the kept inputs is compiled in from replay.cpp.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "geometry/broken_point_files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

int feed(char extension_byte, const std::string& bytes) {
    const std::string input = extension_byte + bytes;
    return LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

TEST(PcdFuzzHarness, SeedsAndBrokenFilesGoThroughTheEntryPoint) {
    const auto seeds = std::filesystem::path(LSC_SOURCE_DIR) / "fuzz" / "seeds" / "pcd";
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(seeds)) {
        std::ifstream in(e.path(), std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        EXPECT_EQ(feed(e.path().extension() == ".xyz" ? 1 : 0, bytes), 0) << e.path();
        ++n;
    }
    EXPECT_GE(n, 5u);
    for (const auto& f : lsc::testing::broken_point_files()) {
        EXPECT_EQ(feed(0, f.content), 0) << f.name;
        EXPECT_EQ(feed(1, f.content), 0) << f.name;
    }
}

}  // namespace
