// The LAS fuzz target's own checks hold on every real file: a target that
// aborted on sound input would drown real findings. The replay of the kept
// inputs is compiled in from replay.cpp.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

TEST(LasFuzzTarget, AcceptsEveryPublishedFileAndSeed) {
    int files = 0;
    for (const fs::path& dir : {fs::path(LSC_SHARED_FIXTURES_DIR) / "las",
                                fs::path(LSC_SOURCE_DIR) / "fuzz" / "seeds" / "las"}) {
        for (const auto& entry : fs::recursive_directory_iterator(dir)) {
            const auto ext = entry.path().extension();
            if (!entry.is_regular_file() || (ext != ".las" && ext != ".laz")) continue;
            SCOPED_TRACE(entry.path().string());
            std::ifstream in(entry.path(), std::ios::binary);
            const std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
            EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                             bytes.size()),
                      0);
            ++files;
        }
    }
    EXPECT_GE(files, 40);
}

}  // namespace
