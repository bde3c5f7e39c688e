#include "imaging/relief.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/error.h"
#include "imaging/image_readback.h"
#include "imaging/npz.h"

namespace {

using lsc::Grid;
using lsc::kNaN;
using namespace lsc::pc_image;

constexpr double kTol = 1e-9;
const double kDeg = 180.0 / std::acos(-1.0);

// A raster of `rows` x `cols` with h(r, c) = f(x, y), x = c s, y = (rows - 1 - r) s.
template <class F>
Grid raster(std::size_t rows, std::size_t cols, double s, F f) {
    Grid g(rows, cols);
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 0; c < cols; ++c) g.at(r, c) = f(c * s, (rows - 1 - r) * s);
    return g;
}

// A plane rising 3 units in x and falling 4 in y per unit: |gradient| 5, the
// gradient the same at every cell, edges (one-sided differences) included.
TEST(ReliefTest, PlaneOfKnownSlopeAndAspect) {
    const double s = 0.5;
    const Grid h = raster(6, 7, s, [](double x, double y) { return 3.0 * x - 4.0 * y; });
    const ReliefMaps m = compute_relief_maps(h, s, 3);
    // Light from 315 deg at 35 deg: L = (-sin45 cos35, sin45 cos35, sin35);
    // n = (-3, 4, 1) / sqrt(26).
    const double l = std::sqrt(0.5) * std::cos(35 / kDeg);
    const double shade = std::max(0.0, (3.0 * l + 4.0 * l + std::sin(35 / kDeg)) / std::sqrt(26.0));
    // From 90 deg (east, the uphill x side): n . L = (-3 cos35 + sin35) / sqrt(26) < 0.
    // From 22.5 deg: (-3 sin22.5 cos35 + 4 cos22.5 cos35 + sin35) / sqrt(26).
    const double green = (-3 * std::sin(22.5 / kDeg) * std::cos(35 / kDeg) +
                          4 * std::cos(22.5 / kDeg) * std::cos(35 / kDeg) + std::sin(35 / kDeg)) /
                         std::sqrt(26.0);
    for (std::size_t r = 0; r < h.H; ++r) {
        for (std::size_t c = 0; c < h.W; ++c) {
            SCOPED_TRACE(testing::Message() << "cell " << r << ", " << c);
            const Gradient g = gradient_at(h, r, c, s);
            EXPECT_NEAR(g.dzdx, 3.0, kTol);
            EXPECT_NEAR(g.dzdy, -4.0, kTol);
            EXPECT_NEAR(m.slope.at(r, c), std::atan(5.0) * kDeg, kTol);
            EXPECT_NEAR(m.hillshade.at(r, c), shade, kTol);
            const std::uint8_t* rgb = &m.multi_hillshade.data[3 * (r * h.W + c)];
            EXPECT_EQ(rgb[0], std::lround(shade * 255));
            EXPECT_EQ(rgb[1], std::lround(green * 255));
            EXPECT_EQ(rgb[2], 0);
        }
    }
}

// A flat plane: no slope, the hillshade is sin(elevation), the whole sky is
// seen and both opennesses are 90 deg.
TEST(ReliefTest, FlatPlane) {
    const Grid h(5, 5, 2.0);
    const ReliefMaps m = compute_relief_maps(h, 0.1, 2);
    for (std::size_t i = 0; i < h.size(); ++i) {
        EXPECT_NEAR(m.slope.data[i], 0.0, kTol);
        EXPECT_NEAR(m.hillshade.data[i], std::sin(35 / kDeg), kTol);
        EXPECT_NEAR(m.sky_view_factor.data[i], 1.0, kTol);
        EXPECT_NEAR(m.openness_positive.data[i], 90.0, kTol);
        EXPECT_NEAR(m.openness_negative.data[i], 90.0, kTol);
    }
}

// A pit and a peak one unit deep/high in flat ground, and a ridge, at radius 1
// (cell size 1). With one sample per direction, 4 of the 16 directions (45,
// 135, 225, 315 deg) reach a diagonal neighbour (distance sqrt 2), the other 12
// an axis neighbour.
TEST(ReliefTest, PitPeakAndRidge) {
    const double diag = std::atan(1 / std::sqrt(2.0)) * kDeg;  // 35.26 deg
    const double axis = 45.0;
    const double mean_rise = (12 * axis + 4 * diag) / 16;  // mean horizon angle
    const double sky_seen = (12 * std::sin(axis / kDeg) + 4 * std::sin(diag / kDeg)) / 16;

    Grid pit(5, 5, 0.0);
    pit.at(2, 2) = -1.0;
    const ReliefMaps p = compute_relief_maps(pit, 1.0, 1);
    EXPECT_NEAR(p.sky_view_factor.at(2, 2), 1.0 - sky_seen, kTol);
    EXPECT_NEAR(p.openness_positive.at(2, 2), 90.0 - mean_rise, kTol);
    EXPECT_NEAR(p.openness_negative.at(2, 2), 90.0 + mean_rise, kTol);
    EXPECT_NEAR(p.slope.at(2, 2), 0.0, kTol);  // central differences step over the pit

    Grid peak(5, 5, 0.0);
    peak.at(2, 2) = 1.0;
    const ReliefMaps k = compute_relief_maps(peak, 1.0, 1);
    EXPECT_NEAR(k.sky_view_factor.at(2, 2), 1.0, kTol);
    EXPECT_NEAR(k.openness_positive.at(2, 2), 90.0 + mean_rise, kTol);
    EXPECT_NEAR(k.openness_negative.at(2, 2), 90.0 - mean_rise, kTol);
    // The pit's neighbour (2, 1): the pit is one cell east, dz/dx = (-1 - 0) / 2.
    EXPECT_NEAR(p.slope.at(2, 1), std::atan(0.5) * kDeg, kTol);

    // A ridge along column 2 (running north-south): the 6 directions with no
    // east-west step (0, +-22.5, 180 +-22.5 deg) run along it (angle 0); of the
    // 10 others 4 reach a diagonal cell and 6 an axis cell of the flank, below.
    Grid ridge(5, 5, 0.0);
    for (std::size_t r = 0; r < 5; ++r) ridge.at(r, 2) = 1.0;
    const ReliefMaps g = compute_relief_maps(ridge, 1.0, 1);
    const double fall = (4 * diag + 6 * axis) / 16;
    EXPECT_NEAR(g.sky_view_factor.at(2, 2), 1.0, kTol);
    EXPECT_NEAR(g.openness_positive.at(2, 2), 90.0 + fall, kTol);
    EXPECT_NEAR(g.openness_negative.at(2, 2), 90.0 - fall, kTol);
    // The flank (2, 1) below the ridge sees it rise to the east.
    EXPECT_LT(g.sky_view_factor.at(2, 1), 1.0);
}

// No-data cells stay no-data; a missing neighbour gives the one-sided
// difference, two missing give 0; a cell with no sample in any direction has
// no openness but sees the whole sky.
TEST(ReliefTest, HolesAndEdges) {
    Grid h(1, 4);
    h.data = {1.0, 2.0, kNaN, 8.0};
    const double s = 0.25;
    EXPECT_NEAR(gradient_at(h, 0, 0, s).dzdx, (2.0 - 1.0) / s, kTol);  // edge on the left
    EXPECT_NEAR(gradient_at(h, 0, 1, s).dzdx, (2.0 - 1.0) / s, kTol);  // NaN on the right
    EXPECT_NEAR(gradient_at(h, 0, 3, s).dzdx, 0.0, kTol);              // NaN and edge
    EXPECT_NEAR(gradient_at(h, 0, 1, s).dzdy, 0.0, kTol);              // one row: no y step
    const ReliefMaps m = compute_relief_maps(h, s, 2);
    for (const Grid* g : {&m.slope, &m.hillshade, &m.sky_view_factor, &m.openness_positive,
                          &m.openness_negative}) {
        EXPECT_TRUE(std::isnan(g->data[2]));
        EXPECT_FALSE(std::isnan(g->data[1]));
    }
    EXPECT_EQ(m.multi_hillshade.data[6], 0);
    // Cell 3: its only samples in the row (cells 1 and 2 to the west) are 2.0 at
    // distance 2 and NaN: one sample, 6 units below over 2 * 0.25.
    const double fall = std::atan(-6.0 / 0.5) * kDeg;
    // Only azimuth 270 deg reaches it: at 247.5 and 292.5 deg the step of two
    // leaves the single row, the step of one lands on the hole.
    EXPECT_NEAR(m.openness_positive.data[3], 90.0 - fall, kTol);
    EXPECT_NEAR(m.openness_negative.data[3], 90.0 + fall, kTol);
    EXPECT_NEAR(m.sky_view_factor.data[3], 1.0, kTol);

    const Grid single(1, 1, 3.0);
    const ReliefMaps one = compute_relief_maps(single, 1.0, 10);
    EXPECT_NEAR(one.sky_view_factor.data[0], 1.0, kTol);
    EXPECT_TRUE(std::isnan(one.openness_positive.data[0]));
    EXPECT_TRUE(std::isnan(one.openness_negative.data[0]));
    EXPECT_NEAR(one.slope.data[0], 0.0, kTol);

    EXPECT_THROW(compute_relief_maps(single, 0.0, 10), lsc::LscError);
    EXPECT_THROW(compute_relief_maps(single, 1.0, 0), lsc::LscError);
}

TEST(ReliefTest, NearestRankPercentiles) {
    Grid g(1, 3);
    g.data = {5.0, 1.0, 3.0};
    EXPECT_EQ(percentile_nearest_rank(g, 2), 1.0);  // rank ceil(0.06) = 1
    EXPECT_EQ(percentile_nearest_rank(g, 98), 5.0);  // rank ceil(2.94) = 3
    EXPECT_EQ(percentile_nearest_rank(g, 50), 3.0);  // rank ceil(1.5) = 2
    EXPECT_TRUE(std::isnan(percentile_nearest_rank(Grid(2, 2), 50)));

    // Many values, duplicates, both signs, zeros and NaN: against a sort.
    std::mt19937_64 rng(7);
    Grid big(300, 1000);
    std::vector<double> defined;
    for (double& v : big.data) {
        const std::uint64_t k = rng() % 100;
        v = k < 5 ? kNaN
            : k < 15 ? 0.0
            : k < 25 ? -0.0
            : k < 40 ? std::ldexp(static_cast<double>(rng() % 1000), -3)
                     : std::normal_distribution<double>(0.7, 0.001)(rng);
        if (!std::isnan(v)) defined.push_back(v);
    }
    std::sort(defined.begin(), defined.end());
    for (int percent : {1, 2, 10, 30, 50, 98, 100}) {
        const std::size_t rank = (percent * defined.size() + 99) / 100;
        EXPECT_EQ(percentile_nearest_rank(big, percent), defined[rank - 1]) << percent;
    }
    const Limits l = stretch_limits(big);
    EXPECT_EQ(l.low, defined[(2 * defined.size() + 99) / 100 - 1]);
    EXPECT_EQ(l.high, defined[(98 * defined.size() + 99) / 100 - 1]);
}

TEST(ReliefTest, CompositeFormula) {
    // hillshade, slope, positive openness, sky-view factor -> composite
    struct Case {
        double hs, slope, open, svf, want;
    };
    const Case cases[] = {
        {1.0, 0.0, 1.0, 1.0, 1.0},
        {0.0, 1.0, 0.0, 0.0, 0.0},
        // a1 = 0.1 + 0.2 = 0.3; overlay 2 * 0.3 * 0.3 = 0.18; a2 = 0.24; 0.18 + 0.03
        {0.2, 0.6, 0.3, 0.5, 0.21},
        // a1 = 0.8; overlay 1 - 2 * 0.2 * 0.4 = 0.84; a2 = 0.82; 0.75 * 0.82
        {0.8, 0.2, 0.6, 0.0, 0.615},
        // a1 = 0.5 takes the upper overlay rule: 1 - 2 * 0.5 * 0.9 = 0.1; a2 = 0.3
        {0.5, 0.5, 0.1, 1.0, 0.3},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(relief_composite_value(c.hs, c.slope, c.open, c.svf), c.want, 1e-12);
    }
}

// A bowl with a hole, rendered: every grey map is its stretch (inverted for
// slope and negative openness) with no-data 0, the multi-directional hillshade
// the three lights' values, the composite the formula over the stretched maps.
TEST(ReliefTest, ImagesFollowTheStretch) {
    const double s = 0.2;
    Grid h = raster(24, 30, s, [](double x, double y) {
        return 0.3 * (x - 3) * (x - 3) + 0.2 * (y - 2.4) * (y - 2.4) + 0.1 * std::sin(5 * x);
    });
    for (std::size_t r = 10; r < 13; ++r) h.at(r, 4) = kNaN;
    const ReliefMaps m = compute_relief_maps(h, s, 4);
    const std::string dir = lsc::testing::fresh_folder("relief_images");
    std::filesystem::create_directories(dir + "relief_maps");
    save_relief_maps(dir, "rock1", m, true, "png", 900);

    auto stretch = [](const Grid& g) {
        std::vector<double> v;
        for (double x : g.data)
            if (!std::isnan(x)) v.push_back(x);
        std::sort(v.begin(), v.end());
        const std::size_t n = v.size();
        return Limits{v[(2 * n + 99) / 100 - 1], v[(98 * n + 99) / 100 - 1]};
    };
    auto unit = [](double v, Limits l) {
        return std::clamp((v - l.low) / (l.high - l.low), 0.0, 1.0);
    };
    struct Map {
        const char* name;
        const Grid* grid;
        bool inverted;
    };
    const Map maps[] = {{"slope", &m.slope, true},
                        {"hillshade", &m.hillshade, false},
                        {"sky_view_factor", &m.sky_view_factor, false},
                        {"openness_positive", &m.openness_positive, false},
                        {"openness_negative", &m.openness_negative, true}};
    for (const Map& map : maps) {
        SCOPED_TRACE(map.name);
        const auto png = lsc::testing::read_png(dir + "relief_maps/rock1_" + map.name + ".png");
        ASSERT_TRUE(png.ok);
        ASSERT_EQ(png.channels, 1);
        EXPECT_TRUE(png.has_trns);  // transparent background: no-data (0) is the key
        const Limits l = stretch(*map.grid);
        for (std::size_t i = 0; i < h.size(); ++i) {
            const double v = map.grid->data[i];
            const int want =
                std::isnan(v) ? 0
                              : static_cast<int>(std::lround(
                                    255 * (map.inverted ? 1 - unit(v, l) : unit(v, l))));
            ASSERT_EQ(png.pixels[i], want) << "pixel " << i;
        }
    }

    const auto multi = lsc::testing::read_png(dir + "relief_maps/rock1_multi_hillshade.png");
    ASSERT_TRUE(multi.ok);
    ASSERT_EQ(multi.channels, 3);
    for (std::size_t r = 0; r < h.H; ++r) {
        for (std::size_t c = 0; c < h.W; ++c) {
            const std::uint8_t* px = &multi.pixels[3 * (r * h.W + c)];
            if (std::isnan(h.at(r, c))) {
                EXPECT_EQ(px[0] + px[1] + px[2], 0);
                continue;
            }
            const Gradient g = gradient_at(h, r, c, s);
            EXPECT_EQ(px[0], std::lround(255 * hillshade(g, 315, 35)));
            EXPECT_EQ(px[1], std::lround(255 * hillshade(g, 22.5, 35)));
            EXPECT_EQ(px[2], std::lround(255 * hillshade(g, 90, 35)));
        }
    }

    const auto comp = lsc::testing::read_png(dir + "relief_maps/rock1_relief_composite.png");
    ASSERT_TRUE(comp.ok);
    const Limits ls = stretch(m.slope), lh = stretch(m.hillshade),
                 lo = stretch(m.openness_positive), lv = stretch(m.sky_view_factor);
    for (std::size_t i = 0; i < h.size(); ++i) {
        if (std::isnan(h.data[i])) {
            EXPECT_EQ(comp.pixels[i], 0);
            continue;
        }
        const double a1 = 0.5 * unit(m.hillshade.data[i], lh) + 0.5 * (1 - unit(m.slope.data[i], ls));
        const double b = unit(m.openness_positive.data[i], lo);
        const double over = a1 < 0.5 ? 2 * a1 * b : 1 - 2 * (1 - a1) * (1 - b);
        const double a2 = 0.5 * a1 + 0.5 * over;
        const double want = 0.75 * a2 + 0.25 * a2 * unit(m.sky_view_factor.data[i], lv);
        ASSERT_EQ(comp.pixels[i], std::lround(255 * want)) << "pixel " << i;
    }

    // The hollow of the bowl is dark in the negative openness (inverted), its
    // rim light; TIFF takes the run's resolution.
    save_relief_maps(dir, "rock2", m, false, "tif", 900);
    const auto tif = lsc::testing::read_tiff(dir + "relief_maps/rock2_sky_view_factor.tif");
    ASSERT_TRUE(tif.ok);
    EXPECT_TRUE(tif.has_resolution);
    EXPECT_FLOAT_EQ(tif.xres, 900.0f);
    EXPECT_EQ(lsc::testing::files_below(dir + "relief_maps").size(), 14u);
}

// The maps against the definitions as numpy computes them, sample by sample,
// on a rough raster with holes and edges (radius 5, so many samples fall
// outside or on holes), wide enough for the horizon pass's column blocks.
TEST(ReliefTest, NumpyRecomputesTheMaps) {
    std::string python;
    for (const char* candidate : {"/usr/bin/python3", "python3"}) {
        const std::string probe = std::string(candidate) + " -c 'import numpy' > /dev/null 2>&1";
        if (std::system(probe.c_str()) == 0) {
            python = candidate;
            break;
        }
    }
    if (python.empty()) GTEST_SKIP() << "python3 with numpy not available";

    const double s = 0.37;
    const int radius = 5;
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> noise(-0.2, 0.2);
    Grid h = raster(11, 1030, s, [&](double x, double y) {
        return std::sin(x) * std::cos(0.7 * y) + noise(rng);
    });
    for (std::size_t c = 5; c < 9; ++c) h.at(7, c) = kNaN;  // a hole
    for (std::size_t c = 509; c < 515; ++c) h.at(4, c) = kNaN;  // across a block's edge
    h.at(0, 0) = h.at(10, 1029) = h.at(3, 12) = kNaN;
    const ReliefMaps m = compute_relief_maps(h, s, radius);
    const std::string dir = lsc::testing::fresh_folder("relief_numpy");
    write_npz_views(dir + "depth_map.npz", {npy_view("data", h)});
    write_npz_views(dir + "slope_map.npz", {npy_view("data", m.slope)});
    write_npz_views(dir + "hillshade_map.npz", {npy_view("data", m.hillshade)});
    write_npz_views(dir + "sky_view_factor_map.npz", {npy_view("data", m.sky_view_factor)});
    write_npz_views(dir + "openness_positive_map.npz", {npy_view("data", m.openness_positive)});
    write_npz_views(dir + "openness_negative_map.npz", {npy_view("data", m.openness_negative)});
    const std::string script = std::string(LSC_SOURCE_DIR) + "/tests/imaging/relief_numpy_check.py";
    const std::string cmd = python + " " + script + " " + dir + " 0.37 " + std::to_string(radius);
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

}  // namespace
