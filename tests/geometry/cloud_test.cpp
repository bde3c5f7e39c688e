// The cloud helpers that stand in for the 3-D library's methods give its
// results bit for bit: the strict flip and other transformations (signed
// zeros and non-finite values included), the removal of non-finite points
// and the bounds.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "geometry/cloud.h"
#include "geometry/pc_mesh.h"
#include "library_types.h"

namespace {

using lsc::PointCloud;

// Compares raw memory, so -0.0 differs from 0.0 and a NaN matches only a NaN with the same bits.
// This works because a Vector3d is three doubles without padding. The sizes are compared first to
// keep memcmp inside both arrays, and empty vectors skip it because their data() may be null.
bool same_bits(const std::vector<Eigen::Vector3d>& a, const std::vector<Eigen::Vector3d>& b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(Eigen::Vector3d)) == 0);
}

// Values that test the order of the sums: signed zeros, infinities, NaN and
// ordinary numbers, with colours and normals one a point (or none).
PointCloud awkward_cloud(unsigned seed, bool normals, bool colours) {
    const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
    const double pool[] = {0.0, -0.0, 1.5, -2.25, 1e300, -1e-300, inf, -inf, nan, 3.0};
    std::mt19937 rng(seed);
    // The range has to match the ten entries of `pool`, indices 0 to 9.
    std::uniform_int_distribution<int> pick(0, 9);
    std::uniform_real_distribution<double> u(-10, 10);
    PointCloud pcd;
    for (int i = 0; i < 2000; ++i) {
        // Every fourth point, 500 of the 2000, draws its coordinates and normals from the pool;
        // the others are ordinary numbers between -10 and 10.
        const bool odd = i % 4 == 0;
        auto v = [&] { return odd ? pool[pick(rng)] : u(rng); };
        pcd.points_.emplace_back(v(), v(), v());
        if (normals) pcd.normals_.emplace_back(v(), v(), v());
        // u / 20 + 0.5 maps -10..10 onto 0..1, so colours stay finite and in range even on the
        // awkward points.
        if (colours) pcd.colors_.emplace_back(0.5, u(rng) / 20 + 0.5, 0.25);
    }
    return pcd;
}

TEST(Cloud, TransformIsTheLibrarysBitForBit) {
    Eigen::Matrix4d turn = Eigen::Matrix4d::Identity();
    // A proper rotation: the rows have unit length and are perpendicular, for example 0.36² +
    // 0.48² + 0.8² = 1. Unlike a flip, it mixes the coordinates, so each result is a sum of
    // several rounded products and a different order of summing would show in the last bits.
    turn.topLeftCorner<3, 3>() << 0.36, 0.48, -0.8, -0.8, 0.6, 0.0, 0.48, 0.64, 0.6;
    turn.topRightCorner<3, 1>() << 1.0, -2.0, 0.5;
    for (const Eigen::Matrix4d& t : {lsc::pc_mesh::strict_flip(), turn}) {
        for (const bool normals : {false, true}) {
            PointCloud ours = awkward_cloud(normals ? 2 : 1, normals, true);
            // The library's copy has to be taken before `ours` is transformed in place.
            open3d::geometry::PointCloud theirs = lsc::testing::to_library(ours);
            lsc::transform(ours, t);
            theirs.Transform(t);
            EXPECT_TRUE(same_bits(ours.points_, theirs.points_));
            EXPECT_TRUE(same_bits(ours.normals_, theirs.normals_));
            EXPECT_TRUE(same_bits(ours.colors_, theirs.colors_));
        }
    }
}

TEST(Cloud, DropNonFinitePointsIsTheLibrarysRemoval) {
    struct Case {
        const char* name;
        bool normals, colours;
        std::size_t colour_count;  // colours not one a point are left alone
    };
    for (const Case& c : {Case{"points", false, false, 0}, Case{"normals", true, false, 0},
                          Case{"all", true, true, 2000}, Case{"stray colours", true, false, 3}}) {
        SCOPED_TRACE(c.name);
        PointCloud ours = awkward_cloud(3, c.normals, c.colours);
        // Sets the number of colours apart from the number of points. For "stray colours" it
        // leaves 3 colours beside 2000 points; for "all" the size is already 2000 and nothing
        // changes.
        ours.colors_.resize(c.colour_count, Eigen::Vector3d(0.1, 0.2, 0.3));
        open3d::geometry::PointCloud theirs = lsc::testing::to_library(ours);
        lsc::drop_non_finite_points(ours);
        theirs.RemoveNonFinitePoints(true, true);
        // Makes sure something was removed; otherwise two functions that do nothing would pass the
        // comparisons below.
        EXPECT_LT(ours.points_.size(), 2000u);
        EXPECT_TRUE(same_bits(ours.points_, theirs.points_));
        EXPECT_TRUE(same_bits(ours.normals_, theirs.normals_));
        EXPECT_TRUE(same_bits(ours.colors_, theirs.colors_));
    }
}

TEST(Cloud, BoundsAreTheLibrarys) {
    for (const unsigned seed : {4u, 5u}) {
        // The cloud holds NaN, infinities and both zeros, so the bounds depend on the order in
        // which values are compared, not just on which is smallest.
        const PointCloud pcd = awkward_cloud(seed, false, false);
        const open3d::geometry::PointCloud theirs = lsc::testing::to_library(pcd);
        const Eigen::Vector3d lo = lsc::min_bound(pcd.points_), hi = lsc::max_bound(pcd.points_);
        const Eigen::Vector3d their_lo = theirs.GetMinBound(), their_hi = theirs.GetMaxBound();
        // Compared as bytes because == would take -0.0 for 0.0 and would fail on two identical
        // NaNs.
        EXPECT_EQ(std::memcmp(lo.data(), their_lo.data(), sizeof lo), 0);
        EXPECT_EQ(std::memcmp(hi.data(), their_hi.data(), sizeof hi), 0);
    }
    // With no points the bound is the origin, not an infinity left over from starting a search.
    EXPECT_EQ(lsc::min_bound({}), Eigen::Vector3d::Zero());
}

}  // namespace
