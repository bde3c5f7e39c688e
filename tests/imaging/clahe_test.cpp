#include "imaging/clahe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "base/error.h"

using lsc::pc_image::equalize_adapthist;

namespace {

std::vector<std::uint16_t> bin_raster(const std::vector<int>& bins_of_cells) {
    std::vector<std::uint16_t> v;
    for (int b : bins_of_cells) v.push_back(b == 255 ? 65535 : static_cast<std::uint16_t>(b * 256));
    return v;
}

}  // namespace

// One region of 512 cells: 384 in bin 0, one each in bins 1..127, one in bin 255.
// Without clipping the mapping is the plain cumulative histogram; with clip 0.25
// bin 0 is cut to 128 counts and the 256 excess counts are spread one per bin.
TEST(Clahe, ClipLimitCutsPeakAndSpreadsExcessEvenly) {
    std::vector<int> bins(384, 0);
    for (int k = 1; k <= 127; ++k) bins.push_back(k);
    bins.push_back(255);
    const auto img = bin_raster(bins);

    const auto plain = equalize_adapthist(img, 1, 512, 1000, 0.0);
    const auto clipped = equalize_adapthist(img, 1, 512, 1000, 0.25);
    EXPECT_DOUBLE_EQ(plain[0], 0.0);
    EXPECT_DOUBLE_EQ(clipped[0], 0.0);
    EXPECT_DOUBLE_EQ(plain[511], 1.0);
    EXPECT_DOUBLE_EQ(clipped[511], 1.0);
    for (int k : {1, 2, 64, 127}) {
        const std::size_t i = 383 + k;
        EXPECT_NEAR(plain[i], k / 128.0, 1e-12) << "bin " << k;
        // counts after clipping: bin 0: 128, bin 1: 3, bins 2..127: 2 each
        EXPECT_NEAR(clipped[i], (3.0 + 2.0 * (k - 1)) / 384.0, 1e-12) << "bin " << k;
    }
}

TEST(Clahe, UniformHistogramGivesLinearMapping) {
    std::vector<int> bins;
    for (int k = 0; k < 256; ++k) bins.push_back(k);
    const auto out = equalize_adapthist(bin_raster(bins), 16, 16, 1000, 0.05);
    for (int k = 0; k < 256; ++k) EXPECT_NEAR(out[k], k / 255.0, 1e-12);
}

TEST(Clahe, ConstantAndEmptyRasters) {
    const auto out = equalize_adapthist(std::vector<std::uint16_t>(50, 1234), 5, 10, 1000, 0.05);
    EXPECT_EQ(out, std::vector<double>(50, 0.0));
    EXPECT_TRUE(equalize_adapthist({}, 0, 7, 1000, 0.05).empty());
}

TEST(Clahe, BinsSpanTheRastersOwnRange) {
    // Values 100..199 only: they still spread over the whole output range.
    std::vector<std::uint16_t> img;
    for (int i = 0; i < 100; ++i) img.push_back(static_cast<std::uint16_t>(100 + i));
    const auto out = equalize_adapthist(img, 10, 10, 1000, 1.0);
    EXPECT_DOUBLE_EQ(*std::min_element(out.begin(), out.end()), 0.0);
    EXPECT_DOUBLE_EQ(*std::max_element(out.begin(), out.end()), 1.0);
    EXPECT_NEAR(out[50], 0.5, 0.02);
}

TEST(Clahe, RasterSmallerThanARegionIsOneRegion) {
    std::vector<std::uint16_t> img(37 * 23);
    for (std::size_t i = 0; i < img.size(); ++i)
        img[i] = static_cast<std::uint16_t>((i * 7919) % 65536);
    const auto big = equalize_adapthist(img, 37, 23, 1000, 0.05);
    const auto exact = equalize_adapthist(img, 37, 23, 37, 0.05);
    EXPECT_EQ(big, exact);
    // one region: the mapping is monotone in the value
    std::vector<std::size_t> order(img.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](auto a, auto b) { return img[a] < img[b]; });
    for (std::size_t i = 1; i < order.size(); ++i) EXPECT_LE(big[order[i - 1]], big[order[i]]);
}

// Left half dark (0..1000), right half bright (64000..65535), ramps along x.
// One region equalises globally: the dark half stays in the lower half of the
// output. Regions of 64 x 64 cells equalise each half on its own.
TEST(Clahe, RegionSizeIsInCells) {
    const std::size_t H = 64, W = 256;
    std::vector<std::uint16_t> img(H * W);
    for (std::size_t r = 0; r < H; ++r)
        for (std::size_t c = 0; c < W; ++c)
            img[r * W + c] = static_cast<std::uint16_t>(c < 128 ? c * 1000 / 127
                                                                : 64000 + (c - 128) * 1535 / 127);
    auto left_max = [&](const std::vector<double>& out) {
        double m = 0;
        for (std::size_t r = 0; r < H; ++r)
            for (std::size_t c = 0; c < 128; ++c) m = std::max(m, out[r * W + c]);
        return m;
    };
    EXPECT_LT(left_max(equalize_adapthist(img, H, W, 256, 1.0)), 0.51);
    EXPECT_GT(left_max(equalize_adapthist(img, H, W, 64, 1.0)), 0.9);
    for (double v : equalize_adapthist(img, H, W, 64, 0.05)) {
        EXPECT_GE(v, 0.0);
        EXPECT_LE(v, 1.0);
    }
}

TEST(Clahe, RejectsMismatchedSizeAndZeroKernel) {
    EXPECT_THROW(equalize_adapthist(std::vector<std::uint16_t>(10), 3, 3, 10, 0.05), lsc::LscError);
    EXPECT_THROW(equalize_adapthist(std::vector<std::uint16_t>(9), 3, 3, 0, 0.05), lsc::LscError);
}

// Sizes that are not a multiple of the region (regions completed by mirroring),
// with rows and columns handled alike: equalising the transposed raster gives
// the transposed result.
TEST(Clahe, PartialRegionsAndTransposeSymmetry) {
    const std::size_t H = 150, W = 97, K = 64;
    std::vector<std::uint16_t> img(H * W), tr(H * W);
    for (std::size_t r = 0; r < H; ++r)
        for (std::size_t c = 0; c < W; ++c) {
            const auto v = static_cast<std::uint16_t>((r * 131 + c * c * 7 + (r * c) % 17) % 60000);
            img[r * W + c] = v;
            tr[c * H + r] = v;
        }
    const auto a = equalize_adapthist(img, H, W, K, 0.05);
    const auto b = equalize_adapthist(tr, W, H, K, 0.05);
    for (std::size_t r = 0; r < H; ++r)
        for (std::size_t c = 0; c < W; ++c) {
            ASSERT_NEAR(a[r * W + c], b[c * H + r], 1e-6) << r << "," << c;
            ASSERT_GE(a[r * W + c], 0.0);
            ASSERT_LE(a[r * W + c], 1.0);
        }
}

// Equalising into a raster with NaN cells: those cells keep NaN, yet count in
// the histograms and the stretch as their image values, so every other cell
// gets exactly what the whole equalisation gives it (also when one value
// fills the image, and when only stored cells differ).
TEST(Clahe, IntoAndBytesKeepTheirNoDataCellsAndMatchTheWholeEqualisation) {
    struct Case {
        const char* name;
        std::size_t H, W;
        bool constant;
    };
    for (const Case& c : {Case{"regions", 230, 170, false}, Case{"small", 7, 5, false},
                          Case{"one value", 40, 30, true}}) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint16_t> image(c.H * c.W);
        std::uint32_t seed = 7;
        for (auto& v : image) {
            seed = seed * 1664525u + 1013904223u;
            v = c.constant ? 900 : static_cast<std::uint16_t>(seed >> 16);
        }
        const std::vector<double> whole = equalize_adapthist(image, c.H, c.W, 64, 0.01);
        std::vector<double> into(c.H * c.W, -5.0);
        for (std::size_t i = 0; i < into.size(); i += 3) into[i] = std::nan("");
        lsc::pc_image::equalize_adapthist_into(image, c.H, c.W, 64, 0.01, into.data());
        std::vector<std::uint8_t> valid(c.H * c.W, 1), bytes(c.H * c.W, 77);
        for (std::size_t i = 0; i < valid.size(); i += 3) valid[i] = 0;
        lsc::pc_image::equalize_adapthist_bytes(image, c.H, c.W, 64, 0.01, valid, bytes.data());
        for (std::size_t i = 0; i < into.size(); ++i) {
            if (i % 3 == 0) {
                ASSERT_TRUE(std::isnan(into[i])) << i;
                ASSERT_EQ(bytes[i], 0) << i;
            } else {
                ASSERT_EQ(into[i], whole[i]) << i;
                ASSERT_EQ(bytes[i], static_cast<std::uint8_t>(whole[i] * 255.0 + 0.5)) << i;
            }
        }
    }
}
