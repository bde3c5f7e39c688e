#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "geometry/pc_mesh.h"
#include "imaging/error.h"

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
        const auto [lib, lib_ind] = pc.RemoveRadiusOutliers(15, 3.0 * res);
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
    const auto [lib, lib_ind] = pc.RemoveRadiusOutliers(15, 0.9);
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
        for (const auto& g : list) s.clouds.push_back(dynamic_cast<const PointCloud&>(*g));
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
}
