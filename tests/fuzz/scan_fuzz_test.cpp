// The whole-scan fuzz target's harness: its own seeds go through the entry
// point with every extension and setting byte they are fuzzed with, and one
// seed of each type runs through every setting. The replay of the kept inputs
// is compiled in from replay.cpp.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

int feed(std::uint8_t first, const std::string& bytes) {
    const std::string input = static_cast<char>(first) + bytes;
    return LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

TEST(ScanFuzzHarness, SeedsGoThroughEveryExtensionAndSetting) {
    // Bits 0-1 of the first byte: the extension; bits 2-5: the settings.
    const std::map<std::string, std::uint8_t> extension_bits{
        {".las", 0}, {".laz", 1}, {".pcd", 2}, {".xyz", 3}};
    const auto seeds = std::filesystem::path(LSC_SOURCE_DIR) / "fuzz" / "seeds" / "scan";
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(seeds)) {
        std::ifstream in(e.path(), std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        const std::uint8_t ext = extension_bits.at(e.path().extension().string());
        for (std::uint8_t settings = 0; settings < 16; ++settings) {
            EXPECT_EQ(feed(static_cast<std::uint8_t>(ext | settings << 2), bytes), 0)
                << e.path() << " settings " << int(settings);
        }
        ++n;
    }
    EXPECT_EQ(n, 3u);
}

TEST(ScanFuzzHarness, EmptyAndTinyInputs) {
    EXPECT_EQ(LLVMFuzzerTestOneInput(nullptr, 0), 0);
    for (std::uint8_t first = 0; first < 4; ++first) {
        EXPECT_EQ(feed(first, ""), 0);
        EXPECT_EQ(feed(first, "1 2 3\n"), 0);
    }
}

}  // namespace
