// Replays every input kept under tests/fixtures/fuzz/<target>/ through the fuzz
// target's entry point (compiled into this test): an input that once crashed
// or tripped a sanitizer must now go through cleanly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Turns each regular file in the target's folder of kept inputs into its own parameterized test.
// The file names are collected and sorted, each becomes a test parameter, and the test body reads
// that file and passes its bytes to the entry point, which must return 0. If the target defines an
// initializer, it runs once before the first input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
// Weak, so a target without an initializer still links; its address is then null, which the suite
// setup tests before calling.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

namespace fs = std::filesystem;

const fs::path kKeptInputs = fs::path(LSC_TEST_FIXTURES_DIR) / "fuzz" / LSC_FUZZ_TARGET;

std::vector<std::string> kept_inputs() {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code overload a missing folder gives an empty list instead of an exception.
    for (const auto& entry : fs::directory_iterator(kKeptInputs, ec)) {
        if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

class KeptFuzzInputs : public ::testing::TestWithParam<std::string> {
protected:
    static void SetUpTestSuite() {
        if (LLVMFuzzerInitialize != nullptr) {
            int argc = 0;
            char** argv = nullptr;
            LLVMFuzzerInitialize(&argc, &argv);
        }
    }
};

TEST_P(KeptFuzzInputs, GoThroughTheEntryPoint) {
    std::ifstream in(kKeptInputs / GetParam(), std::ios::binary);
    // Without this check an unreadable file would be replayed as empty input and could pass.
    ASSERT_TRUE(in) << "cannot open " << (kKeptInputs / GetParam());
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in),
                                  std::istreambuf_iterator<char>()};
    EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                     bytes.size()),
              0);
}

// GoogleTest accepts only letters, digits and underscores here, so "a-1.ply" becomes "a_1_ply".
// Names must stay unique after this: "a-1" and "a.1" would collide.
std::string test_name(const ::testing::TestParamInfo<std::string>& info) {
    std::string out;
    for (char c : info.param) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return out;
}

}  // namespace

// A target with no kept inputs yields no tests, which GoogleTest would otherwise report as a
// failure.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(KeptFuzzInputs);
INSTANTIATE_TEST_SUITE_P(Kept, KeptFuzzInputs, ::testing::ValuesIn(kept_inputs()), test_name);
