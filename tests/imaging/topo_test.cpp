#include "imaging/topo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <numbers>
#include <random>

#include "base/error.h"
#include "imaging/clahe.h"
#include "imaging/rasterise.h"
#include "imaging/render.h"

using namespace lsc;
using namespace lsc::pc_image;

namespace {

/// A smooth bumpy surface with a NaN hole and a NaN corner.
Grid bumpy_depth(std::size_t H, std::size_t W) {
    Grid d(H, W);
    for (std::size_t r = 0; r < H; ++r)
        for (std::size_t c = 0; c < W; ++c) {
            const double x = static_cast<double>(c), y = static_cast<double>(r);
            const bool hole = std::hypot(x - 0.6 * W, y - 0.4 * H) < 0.15 * H || (r < 5 && c < 8);
            d.at(r, c) = hole ? kNaN
                              : 0.02 * x + std::sin(x / 5.0) * std::cos(y / 7.0) +
                                    0.3 * std::sin(x * y / 50.0);
        }
    return d;
}

/// Depth minus the Gaussian-weighted mean over the valid cells inside the
/// raster, summed cell by cell: weight exp(-(dr^2 + dc^2) / (2 sigma^2)) for
/// |dr|, |dc| <= ceil(4 sigma), nothing beyond. NaN at NaN cells.
double direct_topo_at(const Grid& d, double sigma, std::size_t r, std::size_t c) {
    if (std::isnan(d.at(r, c))) return kNaN;
    const long R = static_cast<long>(std::ceil(4 * sigma));
    std::vector<double> g(static_cast<std::size_t>(R) + 1);
    for (long k = 0; k <= R; ++k) g[k] = std::exp(-0.5 * (k / sigma) * (k / sigma));
    const long H = static_cast<long>(d.H), W = static_cast<long>(d.W);
    const long r0 = static_cast<long>(r), c0 = static_cast<long>(c);
    long double num = 0, den = 0;
    for (long rr = std::max(0L, r0 - R); rr <= std::min(H - 1, r0 + R); ++rr)
        for (long cc = std::max(0L, c0 - R); cc <= std::min(W - 1, c0 + R); ++cc) {
            const double v = d.at(rr, cc);
            if (std::isnan(v)) continue;
            const long double w = g[std::abs(rr - r0)] * g[std::abs(cc - c0)];
            num += w * v;
            den += w;
        }
    return d.at(r, c) - static_cast<double>(num / den);
}

double valid_range(const Grid& g) {
    double lo = INFINITY, hi = -INFINITY;
    for (double v : g.data)
        if (!std::isnan(v)) lo = std::min(lo, v), hi = std::max(hi, v);
    return hi - lo;
}

std::size_t count_valid(const Grid& g) {
    return static_cast<std::size_t>(
        std::count_if(g.data.begin(), g.data.end(), [](double v) { return !std::isnan(v); }));
}

}  // namespace

class TopoSigma : public ::testing::TestWithParam<double> {};

TEST_P(TopoSigma, ConstantDepthGivesZeroAndKeepsNaNs) {
    Grid d(40, 70, 12.5);
    for (std::size_t c = 0; c < 70; ++c) d.at(20, c) = kNaN;  // a NaN stripe
    for (std::size_t r = 0; r < 40; ++r) d.at(r, 3) = kNaN;
    const Grid before = d;
    const Grid t = create_topo_map(d, "s", GetParam());
    ASSERT_EQ(t.H, 40u);
    ASSERT_EQ(t.W, 70u);
    for (std::size_t i = 0; i < t.size(); ++i) {
        ASSERT_EQ(std::isnan(t.data[i]), std::isnan(d.data[i]));
        if (!std::isnan(t.data[i])) {
            EXPECT_NEAR(t.data[i], 0.0, 1e-9);
        }
    }
    EXPECT_EQ(std::memcmp(before.data.data(), d.data.data(), d.size() * sizeof(double)), 0);
}

// Exact up to rounding against the cell-by-cell sum with the same cut, on a
// map with holes that is not square (rows and columns differ in length), for
// narrow kernels, wide ones, and ones wider than the raster.
TEST_P(TopoSigma, EqualsDirectWeightedSumOnBumpyMapWithHoles) {
    const double sigma = GetParam();
    const Grid d = bumpy_depth(60, 90);
    const Grid t = create_topo_map(d, "s", sigma);
    const double tolerance = 1e-9 * valid_range(d);
    double worst = 0;
    for (std::size_t r = 0; r < d.H; ++r)
        for (std::size_t c = 0; c < d.W; ++c) {
            const double ref = direct_topo_at(d, sigma, r, c);
            ASSERT_EQ(std::isnan(t.at(r, c)), std::isnan(ref)) << r << "," << c;
            if (!std::isnan(ref)) worst = std::max(worst, std::abs(t.at(r, c) - ref));
        }
    EXPECT_LT(worst, tolerance) << "sigma " << sigma;
}

INSTANTIATE_TEST_SUITE_P(Sigmas, TopoSigma,
                         ::testing::Values(0.3, 0.7, 1.9, 3.0, 3.3, 6.0, 25.0, 150.0));

// A small patch of valid cells (depths 1, 1.25, 1.5, ...) some distance to the
// right of a wide block of zeros, NaN elsewhere. Most of a patch cell's weight
// of valid neighbours may come from far away; every weight must still count
// as a positive share of a true mean, and cells beyond the kernel's reach
// (4 sigma) none at all.
TEST(Topo, PatchesFarFromDataMatchDirectSum) {
    struct Case {
        double sigma;
        std::size_t side;    // the patch is side x side cells
        double gap_sigmas;   // columns from the block's last column to the patch
    };
    const std::vector<Case> cases = {
        {50, 1, 5.4}, {100, 2, 5.4}, {200, 3, 5.4},  // beyond reach
        {50, 1, 3.5}, {20, 2, 3.9},  {20, 2, 4.1},   // either side of the reach
        {3, 1, 2.0},  {8, 3, 4.5},   {0.6, 2, 1.5},  // narrow kernels
    };
    for (const Case& k : cases) {
        const auto sigma_cells = static_cast<std::size_t>(std::ceil(k.sigma));
        const std::size_t gap = static_cast<std::size_t>(std::lround(k.gap_sigmas * k.sigma));
        const std::size_t block = 3 * sigma_cells + 2, H = 6 * sigma_cells + k.side;
        const std::size_t W = block + gap + k.side + 4, r0 = H / 2, c0 = block - 1 + gap;
        Grid d(H, W);
        for (std::size_t r = 0; r < H; ++r)
            for (std::size_t c = 0; c < block; ++c) d.at(r, c) = 0.0;
        for (std::size_t i = 0; i < k.side * k.side; ++i)
            d.at(r0 + i / k.side, c0 + i % k.side) = 1.0 + 0.25 * static_cast<double>(i);
        const Grid t = create_topo_map(d, "s", k.sigma);
        const double tolerance = 1e-9 * valid_range(d);
        for (std::size_t i = 0; i < k.side * k.side; ++i) {
            const std::size_t r = r0 + i / k.side, c = c0 + i % k.side;
            EXPECT_NEAR(t.at(r, c), direct_topo_at(d, k.sigma, r, c), tolerance)
                << "sigma " << k.sigma << " patch " << k.side << " gap " << k.gap_sigmas
                << " cell " << i;
        }
        // the block's cell nearest the patch
        EXPECT_NEAR(t.at(r0, block - 1), direct_topo_at(d, k.sigma, r0, block - 1), tolerance)
            << "sigma " << k.sigma;
    }
}

TEST(Topo, ZeroAndHugeSigmaAndBadSigma) {
    const Grid d = bumpy_depth(10, 12);
    const Grid t = create_topo_map(d, "s", 0.0);
    for (std::size_t i = 0; i < d.size(); ++i)
        if (!std::isnan(d.data[i])) {
            EXPECT_EQ(t.data[i], 0.0);
        }
    // a kernel far wider than the raster weighs every valid cell alike
    double mean = 0;
    for (double v : d.data) mean += std::isnan(v) ? 0.0 : v / static_cast<double>(count_valid(d));
    const Grid wide = create_topo_map(d, "s", 1e300);
    for (std::size_t i = 0; i < d.size(); ++i) {
        ASSERT_EQ(std::isnan(wide.data[i]), std::isnan(d.data[i]));
        if (!std::isnan(d.data[i])) {
            EXPECT_NEAR(wide.data[i], d.data[i] - mean, 1e-12);
        }
    }
    EXPECT_THROW(create_topo_map(d, "s", -1.0), LscError);
    EXPECT_THROW(create_topo_map(d, "s", std::nan("")), LscError);
    EXPECT_THROW(create_topo_maps(d, "s", 0.0), LscError);
}

TEST(Topo, StageUsesBothScales) {
    const Grid d = bumpy_depth(30, 40);
    const NamedGrids maps = create_topo_maps(d, "s", 0.5);
    ASSERT_EQ(maps.size(), 2u);
    EXPECT_EQ(maps[0].first, "texture_level");
    EXPECT_EQ(maps[1].first, "object_level");
    const Grid tex = create_topo_map(d, "s", 8.0), obj = create_topo_map(d, "s", 64.0);
    EXPECT_EQ(maps[0].second.data.size(), tex.data.size());
    for (std::size_t i = 0; i < tex.size(); ++i) {
        if (std::isnan(tex.data[i])) continue;
        EXPECT_EQ(maps[0].second.data[i], tex.data[i]);
        EXPECT_EQ(maps[1].second.data[i], obj.data[i]);
    }
}

TEST(Enhance, SignedLogAndStretch) {
    const double e1 = std::numbers::e - 1, e2 = std::exp(2.0) - 1;
    struct Case {
        std::vector<double> in, out;
    };
    const std::vector<Case> cases = {
        {{-e1, 0.0, e1, kNaN}, {0.0, 0.5, 1.0, kNaN}},
        {{-e1, 0.0, e2}, {0.0, 1.0 / 3.0, 1.0}},
        {{4.0, 4.0, kNaN}, {0.0, 0.0, kNaN}},
        {{kNaN, kNaN}, {kNaN, kNaN}},
    };
    for (const Case& c : cases) {
        Grid g(1, c.in.size());
        g.data = c.in;
        const Grid s = signed_log_stretch(g);
        for (std::size_t i = 0; i < c.in.size(); ++i) {
            if (std::isnan(c.out[i])) {
                EXPECT_TRUE(std::isnan(s.data[i]));
            } else {
                EXPECT_NEAR(s.data[i], c.out[i], 1e-12);
            }
        }
    }
}

// A block of valid cells plus small fragments: one lone cell, two cells touching
// only at a corner, a pair and a triple. T = int(5e-05 * valid cells).
TEST(Enhance, FragmentThresholds) {
    struct Case {
        std::size_t valid;
        bool lone_kept, corner_kept, pair_kept, triple_kept;
    };
    const std::vector<Case> cases = {
        {39999, true, true, true, true},     // T = 1
        {40000, false, false, true, true},   // T = 2
        {60000, false, false, false, true},  // T = 3
    };
    for (const Case& c : cases) {
        const std::size_t H = 260, W = 260;
        Grid g(H, W);
        auto set = [&](std::size_t r, std::size_t col) {
            g.at(r, col) = 0.01 * ((r * 7 + col * 3) % 11) - 0.05;
        };
        const std::size_t fragments = 1 + 2 + 2 + 3;
        std::size_t block = c.valid - fragments, placed = 0;
        for (std::size_t r = 0; r < 240 && placed < block; ++r)
            for (std::size_t col = 0; col < W && placed < block; ++col, ++placed) set(r, col);
        set(250, 10);                              // lone
        set(250, 20), set(251, 21);                // corner-touching pair
        set(250, 30), set(250, 31);                // pair
        set(250, 40), set(251, 40), set(252, 40);  // triple
        ASSERT_EQ(count_valid(g), c.valid);
        const Grid e = enhance_topo_map(g, "s");
        EXPECT_EQ(!std::isnan(e.at(250, 10)), c.lone_kept) << c.valid;
        EXPECT_EQ(!std::isnan(e.at(250, 20)), c.corner_kept) << c.valid;
        EXPECT_EQ(!std::isnan(e.at(251, 21)), c.corner_kept) << c.valid;
        EXPECT_EQ(!std::isnan(e.at(250, 31)), c.pair_kept) << c.valid;
        EXPECT_EQ(!std::isnan(e.at(252, 40)), c.triple_kept) << c.valid;
        EXPECT_FALSE(std::isnan(e.at(0, 0)));
        for (double v : e.data)
            if (!std::isnan(v)) {
                ASSERT_GE(v, 0.0);
                ASSERT_LE(v, 1.0);
            }
    }
}

// Random speckle: 100,000 valid cells give T = 5. Every component of fewer
// than 5 cells (by a plain flood fill here) must go, every other one stay.
TEST(Enhance, FragmentRemovalMatchesFloodFill) {
    const std::size_t H = 400, W = 400;
    std::mt19937 rng(4);
    std::vector<std::size_t> cells(H * W);
    for (std::size_t i = 0; i < cells.size(); ++i) cells[i] = i;
    std::shuffle(cells.begin(), cells.end(), rng);
    Grid g(H, W);
    for (std::size_t k = 0; k < 100000; ++k) g.data[cells[k]] = 0.001 * static_cast<double>(k % 97);
    std::vector<int> comp(H * W, -1);
    std::vector<std::size_t> comp_size;
    for (std::size_t s0 = 0; s0 < H * W; ++s0) {
        if (std::isnan(g.data[s0]) || comp[s0] >= 0) continue;
        const int id = static_cast<int>(comp_size.size());
        std::vector<std::size_t> stack{s0};
        comp[s0] = id;
        std::size_t n = 0;
        while (!stack.empty()) {
            const std::size_t i = stack.back();
            stack.pop_back();
            ++n;
            const std::size_t r = i / W, c = i % W;
            for (std::size_t j : {c > 0 ? i - 1 : i, c + 1 < W ? i + 1 : i, r > 0 ? i - W : i,
                                  r + 1 < H ? i + W : i})
                if (j != i && !std::isnan(g.data[j]) && comp[j] < 0) {
                    comp[j] = id;
                    stack.push_back(j);
                }
        }
        comp_size.push_back(n);
    }
    const Grid e = enhance_topo_map(g, "s");
    std::size_t dropped = 0;
    for (std::size_t i = 0; i < H * W; ++i) {
        if (comp[i] < 0) continue;
        const bool keep = comp_size[comp[i]] >= 5;
        dropped += keep ? 0 : 1;
        ASSERT_EQ(!std::isnan(e.data[i]), keep) << i;
    }
    EXPECT_GT(dropped, 1000u);
}

TEST(Enhance, FlatOrEmptyMapsGiveZeroWithoutFailing) {
    Grid flat(30, 30, 0.25);
    flat.at(3, 3) = kNaN;
    const Grid e = enhance_topo_map(flat, "s");
    EXPECT_TRUE(std::isnan(e.at(3, 3)));
    EXPECT_EQ(count_valid(e), 899u);
    for (double v : e.data)
        if (!std::isnan(v)) {
            EXPECT_EQ(v, 0.0);
        }
    const Grid none = enhance_topo_map(Grid(20, 10), "s");
    EXPECT_EQ(count_valid(none), 0u);
    EXPECT_EQ(enhance_topo_map(Grid(), "s").size(), 0u);
}

TEST(Enhance, EqualisationSpreadsValuesAndKeepsOrderInOneRegion) {
    std::mt19937 rng(2);
    std::normal_distribution<double> n(0.0, 0.01);
    Grid g(100, 120);
    for (double& v : g.data) v = n(rng);
    g.at(50, 50) = kNaN;
    const Grid e = enhance_topo_map(g, "s");
    EXPECT_TRUE(std::isnan(e.at(50, 50)));
    double lo = 1, hi = 0;
    for (double v : e.data)
        if (!std::isnan(v)) lo = std::min(lo, v), hi = std::max(hi, v);
    EXPECT_LT(lo, 0.02);
    EXPECT_GT(hi, 0.98);
    // a raster smaller than one region is one region: the mapping is monotone
    for (std::size_t i = 1; i < g.size(); ++i) {
        if (std::isnan(g.data[i]) || std::isnan(g.data[i - 1])) continue;
        if (g.data[i] > g.data[i - 1] + 1e-3) {
            EXPECT_GE(e.data[i], e.data[i - 1]);
        }
    }
}

// The equalisation settings reach the functions that use them: regions of 1000 cells
// and clip 0.05 for the topo-map enhancement, 100 cells and clip 0.02 for the texture,
// on rasters larger than one region, so the region size shapes the result.
TEST(Equalisation, EnhancementAndTextureUseTheirRegionsAndClipLimits) {
    std::mt19937 rng(5);
    std::normal_distribution<double> noise(0.0, 1.0);

    // Topo map of 1250 x 1100 cells: noise whose spread and level change across the raster.
    Grid topo(1250, 1100);
    for (std::size_t r = 0; r < topo.H; ++r)
        for (std::size_t c = 0; c < topo.W; ++c)
            topo.at(r, c) = 0.002 * (1.0 + 3.0 * (r > 700)) * noise(rng) +
                            0.004 * std::sin(double(c) / 90.0) + (c > 800 ? 0.01 : 0.0);
    const Grid stretched = signed_log_stretch(topo);
    std::vector<std::uint16_t> topo_levels(topo.size());
    for (std::size_t i = 0; i < topo.size(); ++i)
        topo_levels[i] = static_cast<std::uint16_t>(std::lround(stretched.data[i] * 65535.0));

    // Normal map of 260 x 230 cells: tilts that vary by area, plus noise.
    Grid3 normals(260, 230);
    std::vector<std::uint16_t> luminance(normals.H * normals.W);
    for (std::size_t r = 0; r < normals.H; ++r)
        for (std::size_t c = 0; c < normals.W; ++c) {
            const double x = 0.3 * std::sin(double(c) / 40.0) + 0.05 * noise(rng);
            const double y = (r > 150 ? 0.25 : -0.1) + 0.05 * noise(rng);
            const double z = std::sqrt(1.0 - x * x - y * y);
            normals.at(r, c, 0) = x;
            normals.at(r, c, 1) = y;
            normals.at(r, c, 2) = z;
            // Luminance of the normal colours (components mapped from [-1, 1] to [0, 1]).
            const double lum = 0.2125 * (x + 1) / 2 + 0.7154 * (y + 1) / 2 + 0.0721 * (z + 1) / 2;
            luminance[r * normals.W + c] = static_cast<std::uint16_t>(lum * 65535.0 + 0.5);
        }

    const Grid enhanced = enhance_topo_map(topo, "s");
    const GreyImage texture = render_texture(normals);

    struct Setting {
        std::size_t region;
        double clip;
        bool used;
    };
    struct Case {
        const char* name;
        const std::vector<std::uint16_t>& levels;
        std::size_t H, W;
        std::vector<Setting> settings;  // the one in use, then likely mix-ups
        std::function<double(std::size_t)> produced;
        double tolerance;
    };
    const Case cases[] = {
        {"enhancement", topo_levels, topo.H, topo.W,
         {{1000, 0.05, true}, {100, 0.02, false}, {500, 0.05, false}, {1000, 0.02, false}},
         [&](std::size_t i) { return enhanced.data[i]; }, 1e-12},
        {"texture", luminance, normals.H, normals.W,
         {{100, 0.02, true}, {1000, 0.05, false}, {50, 0.02, false}, {100, 0.05, false}},
         [&](std::size_t i) { return texture.data[i] / 255.0; }, 0.5 / 255.0 + 1e-12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const Setting& s : c.settings) {
            const std::vector<double> eq = equalize_adapthist(c.levels, c.H, c.W, s.region, s.clip);
            double worst = 0;
            for (std::size_t i = 0; i < eq.size(); ++i)
                worst = std::max(worst, std::abs(c.produced(i) - eq[i]));
            if (s.used) {
                EXPECT_LE(worst, c.tolerance) << s.region << " / " << s.clip;
            } else {
                EXPECT_GT(worst, 0.02) << "the fixture cannot tell " << s.region << " / " << s.clip
                                       << " apart";
            }
        }
    }
}

namespace {
Mask square_mask(std::size_t H, std::size_t W, std::size_t r0, std::size_t r1, std::size_t c0,
                 std::size_t c1) {
    Mask m(H, W, 0);
    for (std::size_t r = r0; r < r1; ++r)
        for (std::size_t c = c0; c < c1; ++c) m.at(r, c) = 1;
    return m;
}
std::size_t count(const Mask& m) {
    return static_cast<std::size_t>(std::count(m.data.begin(), m.data.end(), 1));
}
}  // namespace

TEST(CleanMask, OpeningWithRadiusFiveDisk) {
    // 11 x 11 square -> the 81-cell disk around its centre
    const Mask sq = clean_mask(square_mask(40, 40, 10, 21, 14, 25));
    EXPECT_EQ(count(sq), 81u);
    for (int dy = -5; dy <= 5; ++dy)
        for (int dx = -5; dx <= 5; ++dx)
            EXPECT_EQ(sq.at(15 + dy, 19 + dx), dx * dx + dy * dy <= 25 ? 1 : 0) << dy << "," << dx;

    // a band 10 wide vanishes
    EXPECT_EQ(count(clean_mask(square_mask(40, 140, 15, 25, 20, 120))), 0u);

    // a band 11 wide keeps its full width except within 5 cells of its ends
    const Mask band = clean_mask(square_mask(40, 140, 15, 26, 20, 120));
    for (std::size_t r = 0; r < 40; ++r)
        for (std::size_t c = 0; c < 140; ++c) {
            const bool in_band = r >= 15 && r < 26 && c >= 20 && c < 120;
            const bool core = in_band && c >= 25 && c < 115;
            if (core) {
                EXPECT_EQ(band.at(r, c), 1) << r << "," << c;
            }
            if (!in_band) {
                EXPECT_EQ(band.at(r, c), 0) << r << "," << c;
            }
        }
    EXPECT_LT(count(band), 11u * 100u);
}

TEST(CleanMask, DataTouchingTheBorderIsKeptAndResultIsASubset) {
    const Mask full(30, 30, 1);
    EXPECT_EQ(count(clean_mask(full)), 900u);
    // a 6-row strip along the top edge survives: beyond the border counts as set
    EXPECT_EQ(count(clean_mask(square_mask(30, 30, 0, 6, 0, 30))), 180u);
    std::mt19937 rng(9);
    Mask noisy(60, 60, 0);
    for (auto& v : noisy.data) v = rng() % 10 < 8;
    const Mask cleaned = clean_mask(noisy);
    for (std::size_t i = 0; i < noisy.data.size(); ++i)
        if (!noisy.data[i]) {
            EXPECT_EQ(cleaned.data[i], 0);
        }
    EXPECT_EQ(count(clean_mask(Mask(20, 20, 0))), 0u);
}

TEST(EnhanceStage, BothMapsShareTheTextureLevelsMask) {
    Grid depth = bumpy_depth(120, 150);
    // below row 100 no data, except a spur 3 cells wide: the opening cuts it off
    for (std::size_t r = 100; r < 120; ++r)
        for (std::size_t c = 0; c < 150; ++c)
            if (c < 20 || c > 22) depth.at(r, c) = kNaN;
    const NamedGrids topo = create_topo_maps(depth, "s", 0.8);
    const NamedGrids topo_copy = topo;
    const NamedGrids enh = enhance_topo_maps(topo, "s");
    ASSERT_EQ(enh.size(), 2u);
    EXPECT_EQ(enh[0].first, "texture_level");
    EXPECT_EQ(enh[1].first, "object_level");
    std::size_t valid = 0;
    for (std::size_t i = 0; i < depth.size(); ++i) {
        const bool a = std::isnan(enh[0].second.data[i]), b = std::isnan(enh[1].second.data[i]);
        ASSERT_EQ(a, b) << i;
        if (std::isnan(depth.data[i])) {
            ASSERT_TRUE(a) << i;
        }
        if (!a) {
            ++valid;
            ASSERT_GE(enh[0].second.data[i], 0.0);
            ASSERT_LE(enh[1].second.data[i], 1.0);
        }
    }
    EXPECT_GT(valid, depth.size() / 2);
    // the topo maps themselves are not cut
    for (std::size_t k = 0; k < 2; ++k)
        for (std::size_t i = 0; i < depth.size(); ++i)
            if (!std::isnan(topo_copy[k].second.data[i])) {
                EXPECT_EQ(topo[k].second.data[i], topo_copy[k].second.data[i]);
            }
    EXPECT_FALSE(std::isnan(topo[0].second.at(110, 21)));
    EXPECT_TRUE(std::isnan(enh[0].second.at(110, 21)));
    EXPECT_TRUE(std::isnan(enh[1].second.at(110, 21)));
    EXPECT_FALSE(std::isnan(enh[1].second.at(90, 21)));
}

// A 100 x 60 panel sampled every 0.25 units with gentle relief, and a stray
// 3 x 3 cluster 70 units beyond its right edge and 1 unit above it. The
// cluster is flat and the panel lies beyond the object level's reach (4 sigma,
// 64 units), so the cluster's topo values stay near 0 at both levels; the
// panel far away must not pull them down.
TEST(TopoMapsStage, StrayClusterFarFromPanelStaysFlat) {
    std::vector<Eigen::Vector3d> points;
    for (int i = 0; i < 400; ++i)
        for (int j = 0; j < 240; ++j) {
            const double x = 0.25 * i, y = 0.25 * j;
            points.emplace_back(x, y, 0.2 * std::sin(x / 3.0) * std::cos(y / 4.0));
        }
    const double right_edge = 0.25 * 399;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            points.emplace_back(right_edge + 70.0 + 0.25 * i, 30.0 + 0.25 * j, 1.0);
    const std::vector<Eigen::Vector3d> normals(points.size(), Eigen::Vector3d(0, 0, 1));
    const RasterResult raster = generate_images(points, normals, "panel");
    const NamedGrids maps = create_topo_maps(raster.depth_map, "panel", raster.pc_resolution);
    const CoordMap& xy = raster.pix_to_coords_map;
    std::size_t cluster_cells = 0;
    for (const auto& [name, map] : maps)
        for (std::size_t r = 0; r < map.H; ++r)
            for (std::size_t c = 0; c < map.W; ++c)
                if (xy.x(r, c) > right_edge + 60.0 && !std::isnan(map.at(r, c))) {
                    ++cluster_cells;
                    EXPECT_NEAR(map.at(r, c), 0.0, 0.02) << name << " " << r << "," << c;
                }
    EXPECT_GT(cluster_cells, 0u);
}
