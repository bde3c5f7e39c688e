#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <open3d/geometry/KDTreeFlann.h>

#include "geometry/pc_mesh.h"
#include "base/error.h"
#include "library_types.h"

using lsc::LscError;
using lsc::pc_mesh::noise_removal;
using lsc::pc_mesh::PointCloud;

namespace {

// A dense flat patch (spacing 0.5, so even a corner point has plenty of
// neighbours within 3 x 1.0) with normals and per-point colours.
PointCloud patch(int n) {
    PointCloud pc;
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            pc.points_.emplace_back(0.5 * i, 0.5 * j, 0.0);
            pc.normals_.emplace_back(0, 0, 1);
            pc.colors_.emplace_back(i / double(n), j / double(n), 0.5);
        }
    }
    return pc;
}

void add_point(PointCloud& pc, const Eigen::Vector3d& p) {
    pc.points_.push_back(p);
    pc.normals_.emplace_back(0, 0, 1);
    pc.colors_.emplace_back(1, 0, 0);
}

// A rough surface with scattered noise around it.
PointCloud noisy_surface(std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    PointCloud pc;
    for (int i = 0; i < 3000; ++i) {
        const double x = 20 * u(rng), y = 20 * u(rng);
        add_point(pc, {x, y, 0.3 * std::sin(x) * std::cos(y) + 0.05 * u(rng)});
    }
    for (int i = 0; i < 300; ++i) add_point(pc, {30 * u(rng) - 5, 30 * u(rng) - 5, 8 * u(rng) - 4});
    return pc;
}

std::set<std::tuple<double, double, double>> point_set(const PointCloud& pc) {
    std::set<std::tuple<double, double, double>> s;
    for (const auto& p : pc.points_) s.emplace(p.x(), p.y(), p.z());
    return s;
}

}  // namespace

TEST(NoiseRemoval, DropsALonePointAndKeepsTheSurfaceWithItsAttributes) {
    PointCloud pc = patch(20);
    const std::size_t surface = pc.points_.size();
    add_point(pc, {5, 5, 3.5});  // 3.5 above the patch: outside 3 x resolution
    const PointCloud before = pc;

    const auto out = noise_removal(pc, 1.0);
    ASSERT_EQ(out->points_.size(), surface);
    EXPECT_TRUE(std::equal(out->points_.begin(), out->points_.end(), pc.points_.begin()));
    EXPECT_TRUE(std::equal(out->normals_.begin(), out->normals_.end(), pc.normals_.begin()));
    EXPECT_TRUE(std::equal(out->colors_.begin(), out->colors_.end(), pc.colors_.begin()));
    EXPECT_EQ(pc.points_, before.points_);
    EXPECT_EQ(pc.colors_, before.colors_);
}

// A point is kept when the radius search around it finds more than 15 points,
// itself included: a tight cluster of 16 survives, one of 15 does not.
TEST(NoiseRemoval, KeepsPointsWithAtLeastFifteenNeighbours) {
    for (const int size : {15, 16}) {
        PointCloud pc;
        for (int i = 0; i < size; ++i) add_point(pc, {0.01 * i, 0.0, 0.0});
        const auto out = noise_removal(pc, 1.0);
        EXPECT_EQ(out->points_.size(), size == 16 ? 16u : 0u) << "cluster of " << size;
    }
}

TEST(NoiseRemoval, SparseCloudGivesAnEmptyCloud) {
    PointCloud pc;
    for (int i = 0; i < 40; ++i) add_point(pc, {10.0 * i, 0.0, 0.0});
    const auto out = noise_removal(pc, 1.0);
    EXPECT_EQ(out->points_.size(), 0u);
    EXPECT_EQ(noise_removal(PointCloud(), 1.0)->points_.size(), 0u);
}

TEST(NoiseRemoval, MatchesTheLibraryCriterionAndGrowsWithTheRadius) {
    const PointCloud pc = noisy_surface(11);
    for (const double res : {0.2, 0.35}) {
        SCOPED_TRACE(res);
        const auto ours = noise_removal(pc, res);
        const auto [lib, lib_ind] = lsc::testing::to_library(pc).RemoveRadiusOutliers(15, 3.0 * res);
        EXPECT_EQ(ours->points_, lib->points_);
        EXPECT_GT(ours->points_.size(), 0u);
        EXPECT_LT(ours->points_.size(), pc.points_.size());
    }
    // Doubling the resolution doubles the radius: nothing kept before is lost.
    const auto narrow = point_set(*noise_removal(pc, 0.2));
    const auto wide = point_set(*noise_removal(pc, 0.4));
    EXPECT_GT(wide.size(), narrow.size());
    EXPECT_TRUE(std::includes(wide.begin(), wide.end(), narrow.begin(), narrow.end()));
}

// Large enough to run the search on several threads.
TEST(NoiseRemoval, LargeCloudGivesTheSameResultAsTheLibrary) {
    PointCloud pc = patch(200);
    std::mt19937 rng(2);
    std::uniform_real_distribution<double> u(-20.0, 120.0);
    for (int i = 0; i < 500; ++i) add_point(pc, {u(rng), u(rng), u(rng) / 4});
    const auto ours = noise_removal(pc, 0.3);
    const auto [lib, lib_ind] = lsc::testing::to_library(pc).RemoveRadiusOutliers(15, 0.9);
    EXPECT_EQ(ours->points_, lib->points_);
}

TEST(NoiseRemoval, UnusableResolutionIsAClearError) {
    const PointCloud pc = patch(5);
    for (const double res : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::infinity()}) {
        try {
            noise_removal(pc, res);
            ADD_FAILURE() << "resolution " << res << " accepted";
        } catch (const LscError& e) {
            EXPECT_EQ(e.stage(), "Removing outliers");
        }
    }
}

TEST(NoiseRemoval, PreviewShowsKeptGreyAndRemovedPurpleEachPointOnce) {
    struct Shown {
        std::string title;
        std::vector<PointCloud> clouds;
    };
    std::vector<Shown> shown;
    lsc::pc_mesh::set_preview_handler([&](const auto& list, const std::string& title) {
        Shown s{title, {}};
        for (const auto& g : list) s.clouds.push_back(*lsc::testing::shown_cloud(g));
        shown.push_back(std::move(s));
    });
    PointCloud pc = patch(10);
    add_point(pc, {100, 100, 100});
    add_point(pc, {-100, 0, 0});
    const auto quiet = noise_removal(pc, 1.0, false);
    EXPECT_TRUE(shown.empty());
    const auto out = noise_removal(pc, 1.0, true);
    lsc::pc_mesh::set_preview_handler({});

    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Outliers - LSC");
    ASSERT_EQ(shown[0].clouds.size(), 2u);
    const PointCloud& kept = shown[0].clouds[0];
    const PointCloud& removed = shown[0].clouds[1];
    EXPECT_EQ(kept.points_.size(), 100u);
    EXPECT_EQ(removed.points_.size(), 2u);
    for (const auto& c : kept.colors_) EXPECT_EQ(c, Eigen::Vector3d(0.8, 0.8, 0.8));
    for (const auto& c : removed.colors_) EXPECT_EQ(c, Eigen::Vector3d(0.31, 0.14, 0.65));
    EXPECT_EQ(kept.points_, out->points_);
    // The result keeps the input colours, not the preview grey.
    EXPECT_TRUE(std::equal(out->colors_.begin(), out->colors_.end(), pc.colors_.begin()));

    // In place, the preview still shows every input point.
    lsc::pc_mesh::set_preview_handler([&](const auto& list, const std::string& title) {
        Shown s{title, {}};
        for (const auto& g : list) s.clouds.push_back(*lsc::testing::shown_cloud(g));
        shown.push_back(std::move(s));
    });
    lsc::pc_mesh::remove_noise(pc, 1.0, true);
    lsc::pc_mesh::set_preview_handler({});
    ASSERT_EQ(shown.size(), 2u);
    ASSERT_EQ(shown[1].clouds.size(), 2u);
    EXPECT_EQ(shown[1].clouds[0].points_, kept.points_);
    EXPECT_EQ(shown[1].clouds[1].points_, removed.points_);
    EXPECT_EQ(pc.points_, out->points_);
}

namespace {

/// Indices of the points that Open3D's k-d tree finds more than 15 points around.
std::vector<std::size_t> kd_tree_kept(const PointCloud& pc, double radius) {
    const open3d::geometry::PointCloud library_cloud = lsc::testing::to_library(pc);
    open3d::geometry::KDTreeFlann tree(library_cloud);  // reads the cloud's points in place
    std::vector<std::size_t> kept;
    std::vector<int> idx;
    std::vector<double> d2;
    for (std::size_t i = 0; i < pc.points_.size(); ++i) {
        if (tree.SearchRadius(pc.points_[i], radius, idx, d2) > 15) kept.push_back(i);
    }
    return kept;
}

/// The input indices of the points noise_removal kept (points are distinct).
std::vector<std::size_t> kept_indices(const PointCloud& pc, double resolution) {
    const auto out = noise_removal(pc, resolution);
    std::vector<std::size_t> kept;
    std::size_t j = 0;
    for (std::size_t i = 0; i < pc.points_.size() && j < out->points_.size(); ++i) {
        if (pc.points_[i] == out->points_[j]) {
            kept.push_back(i);
            ++j;
        }
    }
    EXPECT_EQ(j, out->points_.size()) << "the result is not a subsequence of the input";
    return kept;
}

PointCloud lattice(int nx, int ny, int nz, double spacing, const Eigen::Vector3d& origin) {
    PointCloud pc;
    for (int k = 0; k < nz; ++k) {
        for (int j = 0; j < ny; ++j) {
            for (int i = 0; i < nx; ++i) pc.points_.push_back(origin + spacing * Eigen::Vector3d(i, j, k));
        }
    }
    return pc;
}

}  // namespace

// On a unit square lattice with resolution 1 (radius 3) a point on an edge has
// 15 points strictly within the radius, itself included, and 3 more exactly at
// it. Points at the radius do not count, so the edges go and the interior stays.
TEST(NoiseRemoval, PointsExactlyAtTheRadiusAreNotNeighbours) {
    const PointCloud pc = lattice(10, 10, 1, 1.0, {0, 0, 0});
    std::vector<std::size_t> interior;
    for (std::size_t i = 0; i < pc.points_.size(); ++i) {
        const Eigen::Vector3d& p = pc.points_[i];
        if (p.x() > 0 && p.x() < 9 && p.y() > 0 && p.y() < 9) interior.push_back(i);
    }
    EXPECT_EQ(kept_indices(pc, 1.0), interior);
    EXPECT_EQ(kd_tree_kept(pc, 3.0), interior);
}

// Lattices whose spacings are not exact binary fractions put many pairs within
// a rounding error of the radius: the verdicts must still be the k-d tree's.
TEST(NoiseRemoval, LatticeVerdictsAreTheKdTreesAtEveryTie) {
    for (const double spacing : {1.0, 0.1, 0.3, 1.0 / 3, 0.7, 0.05, 0.123}) {
        for (const double factor : {1.0, 2.0 / 3, 1.0 / 3, std::sqrt(2.0) / 3, std::sqrt(5.0) / 3}) {
            for (const Eigen::Vector3d& origin :
                 {Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(1000.5, -20.25, 3.1)}) {
                SCOPED_TRACE(testing::Message() << "spacing " << spacing << " factor " << factor
                                                << " origin " << origin.transpose());
                const PointCloud pc = lattice(12, 11, 3, spacing, origin);
                const double resolution = factor * spacing;
                const auto ours = kept_indices(pc, resolution);
                EXPECT_EQ(ours, kd_tree_kept(pc, 3.0 * resolution));
            }
        }
    }
}

// Random clouds whose density puts many points near the threshold of 15, on one
// thread and on several, with a few far outliers (a sparse grid: cells found
// by search, not by counting) and with
// non-finite points (searched with the library's tree).
TEST(NoiseRemoval, RandomCloudVerdictsAreTheKdTrees) {
    struct Cloud {
        const char* name;
        std::size_t points;
        bool far_points;
        bool non_finite;
    };
    for (const Cloud& c : {Cloud{"small", 3000, false, false}, Cloud{"large", 120000, false, false},
                           Cloud{"far points", 60000, true, false},
                           Cloud{"non-finite", 20000, false, true}}) {
        SCOPED_TRACE(c.name);
        std::mt19937 rng(static_cast<std::uint32_t>(c.points));
        // Mean neighbour count within radius 3 x 0.1: about 15.
        const double side = std::cbrt(c.points * (4.0 / 3.0 * M_PI * 0.027) / 15.0);
        std::uniform_real_distribution<double> u(0.0, side);
        PointCloud pc;
        for (std::size_t i = 0; i < c.points; ++i) {
            pc.points_.emplace_back(u(rng), u(rng), u(rng));
            pc.normals_.emplace_back(0, 0, 1);
            pc.colors_.emplace_back(0.5, u(rng) / side, 0.5);
        }
        if (c.far_points) {
            for (const double d : {1e3, -2e3, 50.0}) add_point(pc, {d, d / 2, -d});
        }
        if (c.non_finite) {
            pc.points_[5].x() = std::numeric_limits<double>::quiet_NaN();
            pc.points_[9].z() = std::numeric_limits<double>::infinity();
        }
        const auto expected = kd_tree_kept(pc, 0.3);
        ASSERT_GT(expected.size(), c.points / 10);
        ASSERT_LT(expected.size(), c.points * 9 / 10);

        const auto out = noise_removal(pc, 0.1);
        const auto lib = lsc::testing::to_library(pc).SelectByIndex(expected);
        ASSERT_EQ(out->points_.size(), lib->points_.size());
        EXPECT_TRUE(std::equal(out->points_.begin(), out->points_.end(), lib->points_.begin(),
                               [](const auto& a, const auto& b) { return a == b || a.hasNaN(); }));
        EXPECT_EQ(out->normals_, lib->normals_);
        EXPECT_EQ(out->colors_, lib->colors_);

        // Done on the cloud itself, the removal leaves the same selection.
        PointCloud in_place = pc;
        lsc::pc_mesh::remove_noise(in_place, 0.1);
        ASSERT_EQ(in_place.points_.size(), out->points_.size());
        EXPECT_TRUE(std::equal(in_place.points_.begin(), in_place.points_.end(), out->points_.begin(),
                               [](const auto& a, const auto& b) { return a == b || a.hasNaN(); }));
        EXPECT_EQ(in_place.normals_, out->normals_);
        EXPECT_EQ(in_place.colors_, out->colors_);
    }
}

// In place, attributes that are not one a point go as a selection drops them,
// and a cloud whose every point goes ends empty.
TEST(NoiseRemoval, InPlaceDropsPartialAttributesAndCanEmptyTheCloud) {
    PointCloud pc = patch(20);
    pc.colors_.pop_back();
    const auto copy = noise_removal(pc, 1.0);
    lsc::pc_mesh::remove_noise(pc, 1.0);
    EXPECT_EQ(pc.points_, copy->points_);
    EXPECT_EQ(pc.normals_, copy->normals_);
    EXPECT_TRUE(pc.colors_.empty());
    EXPECT_TRUE(copy->colors_.empty());

    PointCloud sparse;
    for (int i = 0; i < 40; ++i) add_point(sparse, {10.0 * i, 0.0, 0.0});
    lsc::pc_mesh::remove_noise(sparse, 1.0);
    EXPECT_TRUE(sparse.points_.empty());
    EXPECT_TRUE(sparse.normals_.empty());
    EXPECT_TRUE(sparse.colors_.empty());
    PointCloud empty;
    lsc::pc_mesh::remove_noise(empty, 1.0);
    EXPECT_TRUE(empty.points_.empty());
}
