// Our own normal estimation and nearest-neighbour spacing against the
// geometry library's on the fixture clouds, a flat grid and random clouds.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include <Eigen/Eigenvalues>
#include <open3d/geometry/KDTreeFlann.h>
#include <open3d/io/PointCloudIO.h>

#include "geometry/point_grid.h"
#include "geometry/point_normals.h"
#include "las/las.h"
#include "library_types.h"

namespace fs = std::filesystem;
using lsc::PointCloud;
using lsc::testing::to_library;
namespace detail = lsc::pc_point::detail;

namespace {

const fs::path kSynthetic = fs::path(LSC_SHARED_FIXTURES_DIR) / "synthetic";

// Loads a cloud by its extension: .las through our own reader, other forms through the library and
// then converted, so that our code and the library's start from the same points.
PointCloud fixture(const std::string& name) {
    PointCloud pcd;
    if (fs::path(name).extension() == ".las") {
        const auto xyz = lsc::las::read_las_file(kSynthetic / name);
        // The reader returns one flat list of x, y, z, so three numbers make a point.
        for (std::size_t i = 0; i < xyz.size(); i += 3) pcd.points_.emplace_back(xyz[i], xyz[i + 1], xyz[i + 2]);
    } else {
        open3d::geometry::PointCloud read;
        EXPECT_TRUE(open3d::io::ReadPointCloud((kSynthetic / name).string(), read));
        pcd = lsc::testing::from_library(read);
    }
    return pcd;
}

// Points in a flat slab, 10 by 10 wide and 1 high, so that neighbourhoods have a clear direction
// of least spread. The compiler may evaluate the three draws in any order, so a test should not
// depend on which draw becomes which coordinate.
PointCloud random_cloud(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-5.0, 5.0);
    PointCloud pcd;
    for (std::size_t i = 0; i < n; ++i) pcd.points_.emplace_back(u(rng), u(rng), 0.1 * u(rng));
    return pcd;
}

// Has 1600 points at a spacing of 0.5, all at one height: an inner point has four nearest
// neighbours at the same distance.
PointCloud flat_grid() {
    PointCloud pcd;
    for (int j = 0; j < 40; ++j) {
        for (int i = 0; i < 40; ++i) pcd.points_.emplace_back(0.5 * i, 0.5 * j, 2.0);
    }
    return pcd;
}

}  // namespace

TEST(PointNormals, SameNormalsAsTheLibraryWithTheSameSigns) {
    struct Case {
        std::string name;
        PointCloud cloud;
    };
    std::vector<Case> cases;
    for (const char* f : {"cloud_20k.las", "cloud_20k.pcd", "cloud_20k.xyz"}) cases.push_back({f, fixture(f)});
    cases.push_back({"random", random_cloud(5000, 3)});
    cases.push_back({"flat grid", flat_grid()});
    // Two points are too few to span a plane, and ten are fewer than the 30 neighbours that a full
    // neighbourhood takes.
    cases.push_back({"two points", random_cloud(2, 4)});
    cases.push_back({"ten points", random_cloud(10, 5)});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // .pcd: old normals orient the new ones
        PointCloud ours = c.cloud;
        open3d::geometry::PointCloud theirs = to_library(c.cloud);
        detail::estimate_normals(ours);
        theirs.EstimateNormals();
        ASSERT_EQ(ours.normals_.size(), theirs.normals_.size());
        std::size_t close = 0;
        for (std::size_t i = 0; i < ours.normals_.size(); ++i) {
            // A normal and its opposite describe the same plane, so the sign is checked apart from
            // the closeness below.
            ASSERT_GT(ours.normals_[i].dot(theirs.normals_[i]), 0.0) << i;  // never turned over
            close += (ours.normals_[i] - theirs.normals_[i]).norm() < 1e-9;
        }
        // Neighbours at exactly equal distance may be taken in another order
        // (or another one of them taken): the sums then differ in the last bits.
        EXPECT_GE(close, ours.normals_.size() * 999 / 1000);
    }
}

TEST(PointNormals, SmallestEigenvectorOfRandomAndDegenerateMatrices) {
    std::mt19937 rng(9);
    std::normal_distribution<double> g;
    for (int t = 0; t < 2000; ++t) {
        Eigen::Matrix3d m;
        for (int k = 0; k < 9; ++k) m.data()[k] = g(rng);
        // A matrix times its own transpose is symmetric and has no negative eigenvalues, like a
        // covariance.
        const Eigen::Matrix3d c = m * m.transpose();
        const Eigen::Vector3d v = detail::smallest_eigenvector(c);
        Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(c);
        // Eigen sorts the eigenvalues in increasing order, so index 2 is the largest and index 0
        // the smallest. The tolerance grows with the largest, since rounding errors do too.
        const double spread = solver.eigenvalues()(2);
        ASSERT_NEAR(v.norm(), 1.0, 1e-9);
        // Tests the eigenvector equation and not the vector itself, so either sign passes.
        ASSERT_LT((c * v - solver.eigenvalues()(0) * v).norm(), 1e-8 * spread) << t;
    }
    // A zero vector is the sign that no direction stands out; tree_normals() below tests for it
    // and puts the z axis in its place.
    EXPECT_EQ(detail::smallest_eigenvector(Eigen::Matrix3d::Zero()), Eigen::Vector3d::Zero());
    // The smallest diagonal entry, 1, is the second, hence the y axis.
    EXPECT_EQ(detail::smallest_eigenvector(Eigen::Vector3d(3, 1, 2).asDiagonal()), Eigen::Vector3d::UnitY());
    // In a full tie the z axis must win: a point with fewer than three neighbours is given the
    // identity and so gets an upright normal.
    EXPECT_EQ(detail::smallest_eigenvector(Eigen::Matrix3d::Identity()), Eigen::Vector3d::UnitZ());
}

TEST(PointNormals, NearestDistancesEqualTheLibrarys) {
    for (const PointCloud& c : {fixture("cloud_20k.las"), random_cloud(3000, 7), flat_grid(), random_cloud(1, 1)}) {
        EXPECT_EQ(detail::nearest_distances(c.points_), to_library(c).ComputeNearestNeighborDistance());
    }
    PointCloud twice = random_cloud(50, 2);
    // The copy has another index but the same place, so a point must leave out itself and not
    // whatever lies at distance zero. Both the first and the last distance are then 0.
    twice.points_.push_back(twice.points_[0]);
    const auto d = detail::nearest_distances(twice.points_);
    EXPECT_EQ(d[0], 0.0);
    EXPECT_EQ(d.back(), 0.0);
}

TEST(PointGrid, NearestDistancesEqualAKdTreesOnAwkwardClouds) {
    // Distances only: at equal distances the two may pick different points.
    std::vector<std::pair<std::string, std::vector<Eigen::Vector3d>>> clouds;
    auto surface = random_cloud(4000, 11).points_;
    for (int i = 0; i < 8; ++i) surface.emplace_back(0.0, 0.0, 1000.0 * (i + 1));  // far strays
    clouds.emplace_back("surface with far strays", surface);
    clouds.emplace_back("flat grid", flat_grid().points_);
    std::vector<Eigen::Vector3d> line, same(40, Eigen::Vector3d(1, 2, 3)), two_clusters;
    for (int i = 0; i < 500; ++i) line.emplace_back(0.01 * i, 0.0, 0.0);
    // Two patches of 150 points, a millimetre apart within a patch and a million units apart in
    // height, so one cell size cannot suit both the gaps and the extent.
    for (int i = 0; i < 300; ++i) two_clusters.emplace_back(1e-3 * (i % 17), 1e-3 * (i / 17), i < 150 ? 0.0 : 1e6);
    clouds.emplace_back("line", line);
    clouds.emplace_back("one place", same);
    clouds.emplace_back("two far clusters", two_clusters);
    clouds.emplace_back("single", std::vector<Eigen::Vector3d>{{4, 5, 6}});
    for (const auto& [name, pts] : clouds) {
        SCOPED_TRACE(name);
        const detail::PointGrid grid(pts);
        const detail::PointTree tree(pts);
        // The last value asks for more neighbours than there are points, so both searches must
        // stop at the size of the cloud: the 40 copies with k = 45 give 40.
        for (std::size_t k : {std::size_t{1}, std::size_t{2}, std::size_t{30}, pts.size() + 5}) {
            if (k > 30 && pts.size() > 600) continue;  // every point: small clouds only
            // The searches write through plain pointers, so the buffers need room for k entries.
            std::vector<std::size_t> gi(k), ti(k);
            std::vector<double> gd(k), td(k);
            for (std::size_t i = 0; i < pts.size(); i += 7) {
                const std::size_t gn = grid.nearest(pts[i], k, gi.data(), gd.data());
                ASSERT_EQ(gn, tree.nearest(pts[i], k, ti.data(), td.data()));
                ASSERT_EQ(gn, std::min(k, pts.size()));
                for (std::size_t j = 0; j < gn; ++j) {
                    ASSERT_EQ(gd[j], td[j]) << "point " << i << " k " << k << " rank " << j;
                    // The distances are squared ones. Working them out again from the returned
                    // index shows that index and distance belong together.
                    ASSERT_EQ(gd[j], (pts[gi[j]] - pts[i]).squaredNorm());
                }
            }
        }
    }
}

namespace {

// Normals from the k-d tree's own neighbour lists, point by point: the order
// in which the library sums each neighbourhood.
std::vector<Eigen::Vector3d> tree_normals(const std::vector<Eigen::Vector3d>& pts) {
    const detail::PointTree tree(pts);
    std::vector<Eigen::Vector3d> out;
    std::size_t idx[30];
    double d2[30];
    for (const auto& p : pts) {
        const std::size_t found = tree.nearest(p, 30, idx, d2);
        // Fewer than three neighbours leave the plane open; the identity then yields the z axis.
        const Eigen::Vector3d v = detail::smallest_eigenvector(
            found >= 3 ? detail::neighbourhood_covariance(pts, idx, found) : Eigen::Matrix3d::Identity());
        // Neighbours that all lie in one place have zero covariance and give the zero vector,
        // which is replaced by the z axis.
        out.push_back(v.norm() == 0.0 ? Eigen::Vector3d::UnitZ() : v);
    }
    return out;
}

}  // namespace

TEST(PointGrid, TreeNeighboursComeInTheLibrarysOrder) {
    // A lattice (ties everywhere) large enough for the two-thread build.
    std::vector<Eigen::Vector3d> pts;
    // Gives 260 * 240 = 62,400 points.
    for (int j = 0; j < 260; ++j) {
        for (int i = 0; i < 240; ++i) pts.emplace_back(0.5 * i, 0.5 * j, 0.25 * ((i * 7 + j * 3) % 4));
    }
    const detail::PointTree ours(pts);
    open3d::geometry::PointCloud cloud;
    cloud.points_ = pts;
    const open3d::geometry::KDTreeFlann library(cloud);
    std::size_t idx[30];
    double d2[30];
    std::vector<int> theirs;
    std::vector<double> their_d2;
    for (std::size_t i = 0; i < pts.size(); i += 13) {
        ASSERT_EQ(ours.nearest(pts[i], 30, idx, d2), 30u);
        ASSERT_EQ(library.SearchKNN(pts[i], 30, theirs, their_d2), 30);
        // Compares indices, not distances: where distances tie, the order itself has to agree,
        // because a sum of doubles depends on the order of its terms.
        for (std::size_t j = 0; j < 30; ++j) ASSERT_EQ(idx[j], static_cast<std::size_t>(theirs[j])) << i << " " << j;
    }
}

TEST(PointNormals, GridNeighboursGiveTheTreesNormalsBitForBit) {
    // Ties everywhere (lattices, millimetre coordinates, copies), points far
    // above the surface, and a cloud large enough for the tree's two-thread build.
    std::mt19937 rng(21);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<std::pair<std::string, std::vector<Eigen::Vector3d>>> clouds;
    clouds.emplace_back("las fixture", fixture("cloud_20k.las").points_);
    clouds.emplace_back("flat grid", flat_grid().points_);
    std::vector<Eigen::Vector3d> panel;
    for (int j = 0; j < 240; ++j) {
        for (int i = 0; i < 250; ++i) {
            // Millimetre steps on a 0.4 grid, gently waved: many equal distances.
            const double z = std::round(1000.0 * 0.3 * std::sin(0.05 * i) * std::cos(0.07 * j)) / 1000.0;
            panel.emplace_back(0.4 * i, 0.4 * j, z);
        }
    }
    // The strays lie over the whole panel, which measures 99.6 by 95.6, at heights from 2 to 27.
    for (int s = 0; s < 60; ++s) panel.emplace_back(100.0 * u(rng), 96.0 * u(rng), 2.0 + 25.0 * u(rng));
    for (int s = 0; s < 20; ++s) panel.emplace_back(4.0 * (s % 5), 4.0 * (s / 5), 40.0);  // a stray lattice
    // The step of 997 reaches index 28,913 at most, which is still among the 60,000 grid points,
    // so no stray is copied.
    for (int s = 0; s < 30; ++s) panel.push_back(panel[static_cast<std::size_t>(s) * 997]);  // copies
    clouds.emplace_back("panel with strays", panel);
    std::vector<Eigen::Vector3d> line;
    for (int i = 0; i < 200; ++i) line.emplace_back(0.5 * i, 0.0, 0.0);
    clouds.emplace_back("line", line);
    // Records read out of step: a few coordinates of 1e34 to 1e38 stretch the
    // grid so that the rest share one cell (the tree then answers every query).
    std::vector<Eigen::Vector3d> far = fixture("cloud_20k.pcd").points_;
    far.resize(3000);
    // The x values run from 1e34 to 1e37 in steps of ten.
    for (int s = 0; s < 4; ++s) far.emplace_back(std::pow(10.0, 34 + s), -3e35 * s, 1e36);
    // These two checks make sure that the clouds take different paths: if neither were crowded, or
    // both, one way of finding neighbours would go untested here.
    EXPECT_TRUE(detail::PointGrid(far).crowded());
    EXPECT_FALSE(detail::PointGrid(panel).crowded());
    clouds.emplace_back("far-flung points", far);
    for (const auto& [name, pts] : clouds) {
        SCOPED_TRACE(name);
        PointCloud pcd;
        // Just the points are copied: normals already in the cloud would orient the new ones, and
        // tree_normals() does no such turning.
        pcd.points_ = pts;
        std::vector<double> nearest;
        // The 30 must match the neighbour count in tree_normals(). The same call also fills the
        // nearest distances, compared below with those computed on their own.
        detail::estimate_normals(pcd, 30, &nearest);
        const auto expected = tree_normals(pts);
        for (std::size_t i = 0; i < pts.size(); ++i) ASSERT_EQ(pcd.normals_[i], expected[i]) << i;
        EXPECT_EQ(nearest, detail::nearest_distances(pts));
    }
}
