// The LAZ fuzz target's harness on the fixtures: a sound file goes through
// every decoding path the target runs. The replay of the kept inputs is
// compiled in from replay.cpp.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

TEST(LazFuzzTarget, TakesSoundAndTruncatedFiles) {
    const std::string shared = std::string(LSC_SHARED_FIXTURES_DIR) + "/las/";
    const std::string seeds = std::string(LSC_SOURCE_DIR) + "/fuzz/seeds/laz/";
    for (const std::string& name :
         {shared + "laspy/simple.laz", shared + "laspy/1_4_w_evlr.laz", shared + "laz-rs/point-version-1-point-wise.laz",
          seeds + "v13_fmt4_wave.laz", seeds + "v13_fmt5_wave_chunk0.laz", seeds + "v14_fmt9_wave.laz"}) {
        std::ifstream in(name, std::ios::binary);
        const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        ASSERT_FALSE(bytes.empty()) << name;
        const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
        for (std::size_t size : {bytes.size(), bytes.size() / 2, std::size_t{400}, std::size_t{0}})
            EXPECT_EQ(LLVMFuzzerTestOneInput(data, size), 0) << name << " cut to " << size;
    }
}

}  // namespace
