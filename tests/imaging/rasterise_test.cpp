#include "imaging/rasterise.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <tuple>
#include <random>

#include "imaging/delaunay_fill.h"
#include "imaging/export_sets.h"
#include "base/error.h"

using lsc::pc_image::generate_images;
using lsc::pc_image::RasterResult;
using V3 = Eigen::Vector3d;

namespace {

std::vector<V3> up_normals(std::size_t n) { return std::vector<V3>(n, V3(0, 0, 1)); }

/// Mean 2nd..5th neighbour distance, its population deviation, by brute force.
std::pair<double, double> brute_spacing(const std::vector<V3>& p) {
    std::vector<double> dnn;
    for (std::size_t i = 0; i < p.size(); ++i) {
        std::vector<double> d;
        for (std::size_t j = 0; j < p.size(); ++j)
            if (j != i) d.push_back(std::hypot(p[i].x() - p[j].x(), p[i].y() - p[j].y()));
        std::partial_sort(d.begin(), d.begin() + 4, d.end());
        dnn.push_back((d[0] + d[1] + d[2] + d[3]) / 4);
    }
    double m = 0, v = 0;
    for (double x : dnn) m += x;
    m /= dnn.size();
    for (double x : dnn) v += (x - m) * (x - m);
    return {m, std::sqrt(v / dnn.size())};
}

/// Clusters of four coincident points on a lattice of pitch D: every point has
/// three partners at 0 and its 4th neighbour at D, so pc_resolution = D / 4
/// exactly and the gap threshold equals it (all dist_nn are equal).
std::vector<V3> cluster_lattice(int nx, int ny, double D) {
    std::vector<V3> p;
    for (int j = 0; j < ny; ++j)
        for (int i = 0; i < nx; ++i)
            for (int k = 0; k < 4; ++k) p.emplace_back(i * D, j * D, 0.5 * i + 0.25 * j);
    return p;
}

}  // namespace

TEST(Rasterise, UnitLatticeExactNumbers) {
    std::vector<V3> p;
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 10; ++x) p.emplace_back(x, y, 0.0);
    const RasterResult r = generate_images(p, up_normals(p.size()), "lattice");
    const double res = (92.0 + 9.0 * std::sqrt(2.0)) / 100.0;
    EXPECT_NEAR(r.pc_resolution, res, 1e-12);
    ASSERT_EQ(r.depth_map.W, 18u);
    ASSERT_EQ(r.depth_map.H, 18u);
    ASSERT_EQ(r.normal_map.H, 18u);
    ASSERT_EQ(r.pix_to_coords_map.W, 18u);
    EXPECT_NEAR(r.pix_to_coords_map.y(0, 0), 8.9018734, 1e-7);
    EXPECT_EQ(r.pix_to_coords_map.y(17, 5), 0.0);
    EXPECT_EQ(r.pix_to_coords_map.x(3, 0), 0.0);
    EXPECT_DOUBLE_EQ(r.pix_to_coords_map.x(3, 17), 17 * (res / 2));
    for (double d : r.depth_map.data) EXPECT_EQ(d, 0.0);
    for (std::size_t i = 0; i < r.normal_map.data.size(); ++i)
        EXPECT_DOUBLE_EQ(r.normal_map.data[i], i % 3 == 2 ? 1.0 : 0.0);

    // Without the coordinate map (a run with no arrays): the same rasters, no map.
    const RasterResult bare = generate_images(p, up_normals(p.size()), "lattice", false);
    EXPECT_EQ(bare.pix_to_coords_map.data.size(), 0u);
    EXPECT_EQ(bare.depth_map.data, r.depth_map.data);
    EXPECT_EQ(bare.normal_map.data, r.normal_map.data);

    // A second point at (4, 4) sits at distance 0 from the first: spacing drops.
    p.emplace_back(4, 4, 0.0);
    EXPECT_LT(generate_images(p, up_normals(p.size()), "lattice").pc_resolution, res);
}

TEST(Rasterise, DiscHasNanCornersInDepthAndNormals) {
    std::vector<V3> p, n;
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> u(-1, 1);
    while (p.size() < 3000) {
        const double x = u(rng), y = u(rng);
        if (x * x + y * y > 1) continue;
        p.emplace_back(x, y, 0.1 * x);
        n.push_back(V3(-0.1, 0, 1).normalized());
    }
    const RasterResult r = generate_images(p, n, "disc");
    const auto& d = r.depth_map;
    for (auto [row, col] : {std::pair<std::size_t, std::size_t>{0, 0},
                            {0, d.W - 1},
                            {d.H - 1, 0},
                            {d.H - 1, d.W - 1}})
        EXPECT_TRUE(std::isnan(d.at(row, col)));
    EXPECT_FALSE(std::isnan(d.at(d.H / 2, d.W / 2)));
    std::size_t valid = 0;
    for (std::size_t i = 0; i < d.size(); ++i) {
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(std::isnan(d.data[i]), std::isnan(r.normal_map.data[3 * i + k])) << i;
        if (!std::isnan(d.data[i])) {
            ++valid;
            EXPECT_NEAR(d.data[i], 0.1 * r.pix_to_coords_map.data[i],
                        1e-12);  // a plane stays a plane
        }
    }
    EXPECT_NEAR(static_cast<double>(valid) / d.size(), M_PI / 4, 0.05);
}

// pc_resolution = 1/4 and s = 1/8 exactly; the extent 2 is 16 steps, so W = 16
// and x = 2 is not sampled. The gap threshold is 1/4: the sample at (1/4, 0) lies
// exactly at the threshold from the cluster at the origin and keeps its value,
// the one at (3/8, 0) lies beyond it and is blanked.
TEST(Rasterise, WholeMultipleExtentAndGapThresholdBoundary) {
    const auto p = cluster_lattice(3, 3, 1.0);
    const RasterResult r = generate_images(p, up_normals(p.size()), "clusters");
    EXPECT_EQ(r.pc_resolution, 0.25);
    EXPECT_EQ(r.depth_map.W, 16u);
    EXPECT_EQ(r.depth_map.H, 16u);
    EXPECT_EQ(r.pix_to_coords_map.x(0, 15), 1.875);
    const std::size_t bottom = r.depth_map.H - 1;
    EXPECT_DOUBLE_EQ(r.depth_map.at(bottom, 0), 0.0);
    EXPECT_DOUBLE_EQ(r.depth_map.at(bottom, 1), 0.0625);
    EXPECT_DOUBLE_EQ(r.depth_map.at(bottom, 2), 0.125);  // exactly at the threshold
    EXPECT_TRUE(std::isnan(r.depth_map.at(bottom, 3)));  // 0.375 > 0.25
    EXPECT_TRUE(std::isnan(r.normal_map.at(bottom, 3, 0)));
    EXPECT_DOUBLE_EQ(r.depth_map.at(bottom - 1, 1), 0.0625 + 0.03125);  // (1/8, 1/8)
}

// The gap test and spacing against brute force, for an even cloud with a hole
// (narrow threshold) and a very uneven one (wide threshold), both framed by
// corner points so that every sample lies inside the hull.
TEST(Rasterise, GapTestMatchesBruteForce) {
    for (int variant = 0; variant < 2; ++variant) {
        std::mt19937 rng(11 + variant);
        std::uniform_real_distribution<double> u(0, 1), jit(-0.2, 0.2);
        std::vector<V3> p = {{0, 0, 0}, {10, 0, 0}, {0, 10, 0}, {10, 10, 0}};
        if (variant == 0) {
            for (int j = 0; j <= 40; ++j)
                for (int i = 0; i <= 40; ++i) {
                    const double x = 0.25 * (i + jit(rng)), y = 0.25 * (j + jit(rng));
                    if (std::hypot(x - 5, y - 5) < 2 || x < 0 || y < 0 || x > 10 || y > 10)
                        continue;
                    p.emplace_back(x, y, u(rng));
                }
        } else {
            while (p.size() < 804) {
                const double x = 10 * u(rng), y = 10 * u(rng);
                if (std::hypot(x - 6, y - 6) > 3) p.emplace_back(x, y, u(rng));
            }
            for (int i = 0; i < 800; ++i) p.emplace_back(2 * u(rng), 2 * u(rng), u(rng));
        }
        const RasterResult r = generate_images(p, up_normals(p.size()), "gaps");
        const auto [mean, sd] = brute_spacing(p);
        ASSERT_NEAR(r.pc_resolution, mean, 1e-12);
        const double t = mean + 3 * sd;
        std::size_t blanked = 0;
        for (std::size_t row = 0; row < r.depth_map.H; ++row)
            for (std::size_t col = 0; col < r.depth_map.W; ++col) {
                const double x = r.pix_to_coords_map.x(row, col),
                             y = r.pix_to_coords_map.y(row, col);
                double nearest = INFINITY;
                for (const V3& q : p) nearest = std::min(nearest, std::hypot(q.x() - x, q.y() - y));
                const bool gap = nearest > t;
                blanked += gap;
                ASSERT_EQ(std::isnan(r.depth_map.at(row, col)), gap)
                    << "variant " << variant << " cell " << row << "," << col;
            }
        EXPECT_GT(blanked, 0u) << "variant " << variant;
    }
}

TEST(Rasterise, ClusteredCloudSpacingIsExact) {
    // Most points in one tiny spot: the spacing search cannot rely on even buckets.
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<V3> p;
    for (int i = 0; i < 1500; ++i) p.emplace_back(1e-3 * u(rng), 1e-3 * u(rng), 0);
    for (int i = 0; i < 20; ++i) p.emplace_back(u(rng), u(rng), 0);
    for (int i = 0; i < 6; ++i) p.emplace_back(0.5, 0.5, 0);  // coincident
    EXPECT_NEAR(generate_images(p, up_normals(p.size()), "c").pc_resolution, brute_spacing(p).first,
                1e-15);
}

TEST(Rasterise, DegenerateCloudsFailClearly) {
    const char* kLine = "all points lie on one line in x and y, so there is no surface to rasterise";
    struct Case {
        const char* name;
        std::vector<V3> points;
        std::size_t normals;
        const char* message;
    };
    const double nan = std::nan("");
    std::vector<V3> five_each;  // five points at each of three places
    for (int k = 0; k < 5; ++k) five_each.emplace_back(0, 0, 0);
    for (int k = 0; k < 5; ++k) five_each.emplace_back(1, 1, 0);
    for (int k = 0; k < 5; ++k) five_each.emplace_back(1, 0, 0);
    // 300 points on a line, turned by 30 degrees and by a principal-axis
    // alignment (a width of rounding, 1e-15 of the length, is left).
    std::vector<V3> line, aligned_line;
    for (int k = 0; k < 300; ++k) {
        line.emplace_back(k * std::cos(0.5236), k * std::sin(0.5236), 0.01 * (k % 7));
        aligned_line.emplace_back(k * 1.3, 1e-15 * ((k * 7) % 13), 0.01 * (k % 7));
    }
    const std::vector<Case> cases = {
        {"empty", {}, 0, "at least 5"},
        {"four points", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}}, 4, "at least 5"},
        {"normals missing", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {2, 2, 0}}, 4, "normals"},
        // A line fails with one message, however it lies.
        {"no x extent", {{0, 0, 0}, {0, 1, 0}, {0, 2, 0}, {0, 3, 0}, {0, 4, 0}}, 5, kLine},
        {"no y extent", {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 0, 0}}, 5, kLine},
        {"one place", {{2, 2, 0}, {2, 2, 1}, {2, 2, 2}, {2, 2, 3}, {2, 2, 4}}, 5, kLine},
        {"collinear",
         {{0, 0, 0}, {1, 1, 0}, {2, 2, 0}, {3, 3, 0}, {4, 4, 0}, {5, 5, 0}},
         6,
         kLine},
        {"turned line", line, 300, kLine},
        {"aligned line", aligned_line, 300, kLine},
        {"zero spacing", five_each, 15, "spacing is 0"},
        {"non-finite", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {nan, 2, 0}}, 5, "non-finite"},
    };
    for (const Case& c : cases) {
        try {
            generate_images(c.points, up_normals(c.normals), "scan7");
            ADD_FAILURE() << c.name << ": no error";
        } catch (const lsc::LscError& e) {
            EXPECT_EQ(e.stage(), "Creating images") << c.name;
            EXPECT_EQ(e.file(), "scan7") << c.name;
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
                << c.name << ": " << e.what();
        }
    }
}

// The raster's size is checked once the spacing and extent are known, before
// anything of that size is made: against the cells a point may have and the
// memory budget. The message names the sizes and the bound or the limit.
TEST(Rasterise, RasterSizeIsBoundedPerPointAndByTheBudget) {
    const lsc::base::MemoryBudget six{6ull << 30, "--max-memory"}, none{};
    struct Case {
        const char* name;
        double H, W;
        std::size_t n;
        lsc::base::MemoryBudget budget;
        const char* message;  // nullptr: fits
    };
    const Case cases[] = {
        {"the damaged PCD of 20,147 points", 15152, 14165, 20147, none,
         "the raster would be 14165 × 15152 cells for 20147 points (10653 cells per point); "
         "the limit is 1000 cells per point"},
        {"a 1000-point file over 1e38 units", 1e38, 1e38, 1000, none, "cells per point"},
        {"at the bound", 1000, 1000, 1000, none, nullptr},
        {"over the budget", 20000, 20000, 2000000, six,
         "the raster would be 20000 × 20000 cells (about 16.4 GB for this scan) for 2000000 "
         "points; the limit is 6.0 GB (--max-memory)"},
        {"within the budget", 8000, 8000, 2000000, six, nullptr},
    };
    for (const Case& c : cases) {
        try {
            lsc::pc_image::check_raster_size(c.H, c.W, c.n, {}, c.budget, "scan9");
            EXPECT_EQ(c.message, nullptr) << c.name << ": no error";
        } catch (const lsc::LscError& e) {
            ASSERT_NE(c.message, nullptr) << c.name << ": " << e.what();
            EXPECT_EQ(e.stage(), "Creating images");
            EXPECT_EQ(e.file(), "scan9");
            EXPECT_NE(e.reason().find(c.message), std::string::npos) << c.name << ": " << e.what();
        }
    }

    // Through the rasteriser: a surface of 900 points with one far-flung point
    // (coordinates read out of step) fails at once instead of making its raster;
    // a budget below what a small raster, or its points, need fails it naming both.
    std::vector<V3> p;
    for (int j = 0; j < 30; ++j)
        for (int i = 0; i < 30; ++i) p.emplace_back(i, j, 0.1 * ((i * j) % 5));
    std::vector<V3> far = p;
    far.emplace_back(1e5, 1e5, 0);  // about 1,770 cells a point
    for (const auto& [cloud, budget, message] :
         {std::tuple{far, none, "cells per point"},
          std::tuple{p, lsc::base::MemoryBudget{300000, "--max-memory"},
                     "58 × 58 cells (about 380.7 KB for this scan) for 900 points; the limit is 293.0 KB "
                     "(--max-memory)"},
          std::tuple{p, lsc::base::MemoryBudget{100000, "--max-memory"},
                     "the point cloud has 900 points (about 219.7 KB for this scan); the limit is "
                     "97.7 KB (--max-memory)"}}) {
        try {
            generate_images(cloud, up_normals(cloud.size()), "scan9", true, budget);
            ADD_FAILURE() << message << ": no error";
        } catch (const lsc::LscError& e) {
            EXPECT_NE(e.reason().find(message), std::string::npos) << e.what();
        }
    }
    EXPECT_EQ(generate_images(p, up_normals(p.size()), "scan9", true, none).depth_map.W, 58u);
}

// The estimate follows what the scan makes of its raster: the archives of a
// large scan hold the triangle of each cell rather than a whole normal map,
// and the relief maps need more than the image sets. A budget of 6 GB for
// 20M points on 144M cells: enough without arrays and with a large scan's
// archives, not with a whole normal map held nor with the relief maps.
TEST(Rasterise, MemoryEstimateFollowsWhatTheScanMakes) {
    using lsc::pc_image::NormalOutput;
    const lsc::base::MemoryBudget six{6ull << 30, "--max-memory"};
    struct Case {
        const char* name;
        lsc::pc_image::RasterUse use;
        bool fits;
    };
    const Case cases[] = {
        {"image sets only", {NormalOutput::Samples, false, false}, true},
        {"archives of a large scan", {NormalOutput::SamplesAndSource, false, false}, true},
        {"a whole normal map held", {NormalOutput::Map, false, false}, false},
        {"relief maps", {NormalOutput::Samples, false, true}, false},
    };
    for (const Case& c : cases) {
        bool refused = false;
        try {
            lsc::pc_image::check_raster_size(12000, 12000, 20'000'000, c.use, six, "scan9");
        } catch (const lsc::LscError& e) {
            refused = true;
            EXPECT_NE(e.reason().find("the limit is 6.0 GB (--max-memory)"), std::string::npos) << e.what();
        }
        EXPECT_EQ(refused, !c.fits) << c.name;
    }
}

// Before a file is read, its declared points count with what reading them
// takes (some 100 bytes a point), and unless the cloud may shrink on the way
// with what the later stages take too. 1 GiB: 10M points may be read to be
// down-sampled, not to be kept whole; 12M may not even be read.
TEST(Rasterise, DeclaredPointsCountWithTheirReading) {
    const lsc::base::MemoryBudget one{1ull << 30, "--max-memory"};
    const struct {
        std::size_t n;
        bool may_shrink, fits;
    } cases[] = {{10'000'000, true, true}, {10'000'000, false, false}, {12'000'000, true, false}};
    for (const auto& c : cases) {
        bool refused = false;
        try {
            lsc::pc_image::check_declared_point_count(c.n, c.may_shrink, one, "scan9", "Reading point data");
        } catch (const lsc::LscError& e) {
            refused = true;
            EXPECT_EQ(e.stage(), "Reading point data");
            EXPECT_NE(e.reason().find("the point cloud has " + std::to_string(c.n) + " points (about "),
                      std::string::npos)
                << e.what();
        }
        EXPECT_EQ(refused, !c.fits) << c.n << " " << c.may_shrink;
    }
}

// The triangle walk on its own: every sample inside the closed hull is written,
// including those on shared edges, vertices and the hull; linear fields are
// reproduced; normals are interpolated per component without rescaling.
TEST(Rasterise, TriangleWalkCoversClosedHull) {
    using lsc::pc_image::detail::PlanarTriangulation;
    using lsc::pc_image::detail::SampleGrid;
    std::vector<V3> p, n;
    for (int j = 0; j <= 4; ++j)
        for (int i = 0; i <= 4; ++i) {
            p.emplace_back(i, j, 2.0 * i - 3.0 * j + 1.0);
            n.emplace_back((i + j) % 2 ? V3(1, 0, 0) : V3(0, 0, 1));
        }
    PlanarTriangulation tri(p);
    ASSERT_EQ(tri.dimension(), 2);
    SampleGrid g;
    g.s = 0.5;
    g.H = g.W = 9;  // samples at 0, 0.5, ..., 4 in x and y: many on edges and vertices
    std::vector<std::uint8_t> keep(81, 1);
    lsc::Grid depth(9, 9);
    lsc::Grid3 normals(9, 9);
    tri.fill(p, n, g, keep, depth, normals);
    for (std::size_t r = 0; r < 9; ++r)
        for (std::size_t c = 0; c < 9; ++c) {
            const double x = g.x(c), y = g.y(r);
            ASSERT_NEAR(depth.at(r, c), 2 * x - 3 * y + 1, 1e-12) << r << "," << c;
            const double len = std::hypot(normals.at(r, c, 0), normals.at(r, c, 2));
            EXPECT_LE(len, 1.0 + 1e-12);
        }
    // (0.5, 0) lies half-way between (0, 0) [normal (0,0,1)] and (1, 0) [normal (1,0,0)]
    EXPECT_NEAR(normals.at(8, 1, 0), 0.5, 1e-12);
    EXPECT_NEAR(normals.at(8, 1, 1), 0.0, 1e-12);
    EXPECT_NEAR(normals.at(8, 1, 2), 0.5, 1e-12);
    // keep = 0 leaves cells untouched
    std::vector<std::uint8_t> none(81, 0);
    lsc::Grid untouched(9, 9);
    tri.fill(p, n, g, none, untouched, normals);
    for (double v : untouched.data) EXPECT_TRUE(std::isnan(v));
}

// Of several points at the same x and y, the one with the largest index holds
// the vertex, wherever the points lie in the input and whatever their order of
// insertion.
TEST(Rasterise, CoincidentPointsKeepTheLargestIndex) {
    using lsc::pc_image::detail::PlanarTriangulation;
    using lsc::pc_image::detail::SampleGrid;
    std::vector<V3> p;
    for (int j = 0; j <= 4; ++j)
        for (int i = 0; i <= 4; ++i) p.emplace_back(i, j, 0.0);
    p.emplace_back(2, 2, 5.0);  // index 25, over the lattice point 12
    p.emplace_back(1, 3, 7.0);  // index 26, under index 27 below
    p.emplace_back(1, 3, 9.0);
    p.insert(p.begin(), V3(3, 1, 4.0));  // first in the input, before the lattice's (3, 1)
    std::swap(p[0], p[9]);               // (3, 1) at 4.0 now comes after (3, 1) at 0.0
    const std::vector<V3> n(p.size(), V3(0, 0, 1));
    PlanarTriangulation tri(p);
    SampleGrid g;
    g.s = 1.0;
    g.H = g.W = 5;
    std::vector<std::uint8_t> keep(25, 1);
    lsc::Grid depth(5, 5);
    lsc::Grid3 normals(5, 5);
    tri.fill(p, n, g, keep, depth, normals);
    EXPECT_EQ(depth.at(2, 2), 5.0);  // rows run from the top: y = 4 - row
    EXPECT_EQ(depth.at(1, 1), 9.0);
    EXPECT_EQ(depth.at(3, 3), 4.0);
    EXPECT_EQ(depth.at(0, 0), 0.0);
}

// Large point sets are triangulated in strips joined at a seam: every raster
// cell must come out as from one triangulation of all the points, bit for bit,
// on regular lattices (many points on one circle), with coincident points,
// clusters and many points on one x, in two strips and in many.
TEST(Rasterise, TriangulationInStripsEqualsTheWhole) {
    using lsc::pc_image::detail::PlanarTriangulation;
    using lsc::pc_image::detail::SampleGrid;
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    struct Case {
        std::string name;
        std::vector<V3> points;
        std::size_t strip_points;  // for the narrow strips; the count's own choice gives two here
    };
    std::vector<Case> cases;
    {
        std::vector<V3> p;
        for (int i = 0; i < 200000; ++i) p.emplace_back(400 * u(rng), 300 * u(rng), u(rng));
        cases.push_back({"uniform", p, 18000});
    }
    {
        std::vector<V3> p;
        for (int j = 0; j < 400; ++j)
            for (int i = 0; i < 400; ++i) p.emplace_back(i, j, std::sin(0.1 * i) + 0.01 * j);
        for (int k = 0; k < 3000; ++k) p.push_back(p[rng() % 160000] + V3(0, 0, 1));  // coincident
        cases.push_back({"lattice", p, 21000});
    }
    {
        std::vector<V3> p;
        for (int i = 0; i < 180000; ++i) {
            const double cx = (i % 7) * 50.0, cy = (i % 5) * 40.0, r = 3 * u(rng), a = 6.3 * u(rng);
            p.emplace_back(cx + r * std::cos(a), cy + r * std::sin(a), r);
        }
        for (int i = 0; i < 60000; ++i) p.emplace_back(150.0, 200 * u(rng), 0.5);  // on the median line
        cases.push_back({"clusters", p, 24000});
    }
    {  // survey coordinates: large offsets, a lattice with slight jitter
        std::vector<V3> p;
        for (int j = 0; j < 380; ++j)
            for (int i = 0; i < 380; ++i)
                p.emplace_back(612345.25 + 0.5 * i + 1e-4 * u(rng), 5234567.5 + 0.5 * j, 0.01 * i);
        cases.push_back({"survey", p, 27000});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<V3> n(c.points.size(), V3(0, 0.6, 0.8));
        double x0 = 1e300, y0 = 1e300, x1 = -1e300, y1 = -1e300;
        for (const V3& p : c.points) {
            x0 = std::min(x0, p.x());
            x1 = std::max(x1, p.x());
            y0 = std::min(y0, p.y());
            y1 = std::max(y1, p.y());
        }
        SampleGrid g;
        g.x_min = x0;
        g.y_min = y0;
        g.s = std::max(x1 - x0, y1 - y0) / 700.3;
        g.W = static_cast<std::size_t>((x1 - x0) / g.s) + 1;
        g.H = static_cast<std::size_t>((y1 - y0) / g.s) + 1;
        const std::vector<std::uint8_t> keep(g.H * g.W, 1);
        lsc::Grid depth_whole(g.H, g.W);
        lsc::Grid3 normals_whole(g.H, g.W);
        const PlanarTriangulation whole(c.points, false);
        EXPECT_EQ(whole.strip_count(), 1u);
        whole.fill(c.points, n, g, keep, depth_whole, normals_whole);
        for (const std::size_t strip_points : {std::size_t{0}, c.strip_points}) {
            SCOPED_TRACE(strip_points);
            lsc::Grid depth_strips(g.H, g.W);
            lsc::Grid3 normals_strips(g.H, g.W);
            const PlanarTriangulation strips(c.points, true, strip_points);
            if (strip_points == 0) {
                EXPECT_EQ(strips.strip_count(), 2u);
            } else {  // fewer where many points share an x
                EXPECT_GE(strips.strip_count(), 6u);
                EXPECT_LE(strips.strip_count(), (c.points.size() + strip_points - 1) / strip_points);
            }
            EXPECT_EQ(strips.triangle_count(), whole.triangle_count());
            strips.fill(c.points, n, g, keep, depth_strips, normals_strips);
            EXPECT_EQ(std::memcmp(depth_strips.data.data(), depth_whole.data.data(), depth_whole.data.size() * 8), 0);
            EXPECT_EQ(std::memcmp(normals_strips.data.data(), normals_whole.data.data(), normals_whole.data.size() * 8), 0);
        }
    }
}

// Without arrays the rasteriser keeps the normals only as the bytes the two
// normal images are drawn from: the images must be the very ones the normal
// map gives, on a surface with varied normals, holes and a ragged edge.
TEST(Rasterise, NormalSamplesDrawTheImagesOfTheNormalMap) {
    using lsc::pc_image::NormalOutput;
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<V3> p, n;
    while (p.size() < 30000) {
        const double x = u(rng), y = u(rng);
        if (x * x + y * y > 1.0 || std::hypot(x - 0.3, y + 0.2) < 0.15) continue;  // disc with a hole
        p.emplace_back(x, y, 0.3 * std::sin(5 * x) * std::cos(4 * y));
        const V3 g(-1.5 * std::cos(5 * x) * std::cos(4 * y), 1.2 * std::sin(5 * x) * std::sin(4 * y), 1.0);
        n.push_back(g.normalized());
    }
    const RasterResult map = generate_images(p, n, "dome", false, lsc::base::MemoryBudget{}, NormalOutput::Map);
    RasterResult samples = generate_images(p, n, "dome", false, lsc::base::MemoryBudget{}, NormalOutput::Samples);
    ASSERT_EQ(samples.depth_map.data.size(), map.depth_map.data.size());
    EXPECT_EQ(std::memcmp(samples.depth_map.data.data(), map.depth_map.data.data(),
                          map.depth_map.data.size() * sizeof(double)), 0);
    EXPECT_TRUE(samples.normal_map.data.empty());
    std::size_t holes = 0;
    for (std::size_t i = 0; i < map.depth_map.data.size(); ++i) {
        ASSERT_EQ(samples.normal_samples.valid[i], std::isnan(map.normal_map.data[3 * i]) ? 0 : 1) << i;
        holes += samples.normal_samples.valid[i] == 0;
    }
    EXPECT_GT(holes, map.depth_map.data.size() / 10);

    // With arrays: the same samples, and the normal map made on demand, in
    // pieces that start and end inside cells, is the held map to the last bit.
    const RasterResult source =
        generate_images(p, n, "dome", false, lsc::base::MemoryBudget{}, NormalOutput::SamplesAndSource);
    EXPECT_EQ(source.normal_samples.valid, samples.normal_samples.valid);
    EXPECT_EQ(source.normal_samples.luminance, samples.normal_samples.luminance);
    EXPECT_EQ(source.normal_samples.colour.data, samples.normal_samples.colour.data);
    EXPECT_TRUE(source.normal_map.data.empty());
    const lsc::pc_image::NpyView view = lsc::pc_image::normal_map_view("data", source, p, n);
    EXPECT_EQ(view.shape, (std::vector<std::size_t>{map.normal_map.H, map.normal_map.W, 3}));
    std::vector<double> made(map.normal_map.data.size(), 0.5);
    for (std::size_t at = 0, piece = 1; at < made.size(); at += piece, piece = piece * 3 + 2) {
        const std::size_t count = std::min(piece, made.size() - at);
        view.generate(at, count, made.data() + at);
    }
    EXPECT_EQ(std::memcmp(made.data(), map.normal_map.data.data(), made.size() * sizeof(double)), 0);

    const lsc::pc_image::NormalImages from_map = lsc::pc_image::render_normal_images(map.normal_map);
    const lsc::pc_image::NormalImages from_samples =
        lsc::pc_image::render_normal_images(std::move(samples.normal_samples));
    EXPECT_EQ(from_samples.normal.data, from_map.normal.data);
    EXPECT_EQ(from_samples.texture.data, from_map.texture.data);
}

// A scan that fails while its triangulation is under way (its raster too large,
// say) stops that work instead of waiting for it: told to stop, the
// triangulation gives up, in strips and whole alike.
TEST(Rasterise, TriangulationGivesUpWhenToldToStop) {
    using lsc::pc_image::detail::PlanarTriangulation;
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> u(0.0, 100.0);
    std::vector<V3> p;
    for (int i = 0; i < 300000; ++i) p.emplace_back(u(rng), u(rng), 0.0);
    std::atomic<bool> stop{true};
    EXPECT_THROW(PlanarTriangulation(p, true, 0, &stop), PlanarTriangulation::Stopped);
    EXPECT_THROW(PlanarTriangulation(p, false, 0, &stop), PlanarTriangulation::Stopped);
    stop = false;
    EXPECT_EQ(PlanarTriangulation(p, true, 0, &stop).dimension(), 2);
}
