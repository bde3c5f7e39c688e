#include <gtest/gtest.h>

#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>
#include <cmath>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "geometry/pc_mesh.h"
#include "library_types.h"
#include "base/error.h"
#include "imaging/synthetic.h"

using lsc::LscError;
using lsc::pc_mesh::PointCloud;
using lsc::pc_mesh::rotate;
using lsc::pc_mesh::transform_point_cloud;
using lsc::pc_mesh::TransformResult;

namespace {

// Evenly sampled w x h rectangle in the x-y plane, centred on the origin, with
// every normal set to `normal`.
PointCloud rectangle(double w, double h, double step, const Eigen::Vector3d& normal) {
    PointCloud pc;
    const int nx = static_cast<int>(std::lround(w / step));
    const int ny = static_cast<int>(std::lround(h / step));
    for (int i = 0; i <= nx; ++i) {
        for (int j = 0; j <= ny; ++j) {
            pc.points_.emplace_back(i * step - w / 2, j * step - h / 2, 0.0);
            pc.normals_.push_back(normal);
        }
    }
    return pc;
}

PointCloud transformed(const PointCloud& pc, const Eigen::Matrix3d& R, const Eigen::Vector3d& t) {
    PointCloud out;
    for (const auto& p : pc.points_) out.points_.push_back(R * p + t);
    for (const auto& n : pc.normals_) out.normals_.push_back(R * n);
    out.colors_ = pc.colors_;
    return out;
}

Eigen::Matrix3d tilt() {
    return (Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, 3).normalized()) *
            Eigen::AngleAxisd(-0.3, Eigen::Vector3d::UnitX()))
        .toRotationMatrix();
}

PointCloud carved_cloud(std::size_t nx, std::size_t ny, std::uint32_t seed) {
    const lsc::SyntheticSurface s = lsc::make_carved_surface(nx, ny, 0.5, seed);
    PointCloud pc;
    pc.points_ = s.vertices;
    pc.normals_ = s.normals;
    return pc;
}

// The documented mapping: Rz * C * (p - mean), and Rz * C * n turned to +z.
Eigen::Matrix3d turn_matrix(int deg) {
    return Eigen::AngleAxisd(deg * std::numbers::pi / 180.0, Eigen::Vector3d::UnitZ())
        .toRotationMatrix();
}

double ratio_after_turn(const std::vector<Eigen::Vector3d>& pts, int deg) {
    std::vector<double> x, y;
    for (const auto& p : pts) {
        x.push_back(p.x());
        y.push_back(p.y());
    }
    auto [xr, yr] = rotate(x, y, deg * std::numbers::pi / 180.0);
    auto [xlo, xhi] = std::minmax_element(xr.begin(), xr.end());
    auto [ylo, yhi] = std::minmax_element(yr.begin(), yr.end());
    return (*xhi - *xlo) / (*yhi - *ylo);
}

}  // namespace

// The 4 x 1 rectangle, tilted and moved in space, with its normals on either
// side: it always comes out flat in the x-y plane, 4 wide and 1 high, facing +z.
class AlignRectangle : public ::testing::TestWithParam<double> {};

TEST_P(AlignRectangle, ComesOutFlatAlongXFacingUp) {
    const double side = GetParam();
    const PointCloud input = transformed(rectangle(4, 1, 0.05, Eigen::Vector3d(0, 0, side)),
                                         tilt(), Eigen::Vector3d(10, -20, 5));
    const TransformResult r = transform_point_cloud(input);

    EXPECT_NEAR(r.scan_stats.width, 4.0, 1e-9);
    EXPECT_NEAR(r.scan_stats.height, 1.0, 1e-9);
    EXPECT_NEAR(r.scan_stats.depth, 0.0, 1e-9);
    EXPECT_EQ(r.rot_z_cc_deg, 0);
    EXPECT_EQ(r.scan_stats.rot_z_cc_deg, 0);
    EXPECT_EQ(r.scan_stats.n_wrong_n_dir, 0);
    EXPECT_NEAR((r.mean - Eigen::Vector3d(10, -20, 5)).norm(), 0.0, 1e-9);
    ASSERT_EQ(r.pcd->normals_.size(), input.points_.size());
    for (const auto& n : r.pcd->normals_) ASSERT_NEAR((n - Eigen::Vector3d::UnitZ()).norm(), 0, 1e-9);
    // The third axis faces the input normals; the frame is right-handed.
    EXPECT_GT(r.components.row(2).dot(input.normals_[0]), 0.99);
    EXPECT_NEAR(r.components.determinant(), 1.0, 1e-12);
}

INSTANTIATE_TEST_SUITE_P(BothSides, AlignRectangle, ::testing::Values(1.0, -1.0));

TEST(Align, ReturnedFrameReproducesTheOutputAndFollowsTheSignRules) {
    PointCloud input = transformed(carved_cloud(60, 45, 3), tilt(), Eigen::Vector3d(500, 200, -40));
    // Some normals turned over, as a badly oriented scan has them.
    for (std::size_t i = 0; i < input.normals_.size(); i += 7) input.normals_[i] *= -1;
    input.colors_.assign(input.points_.size(), Eigen::Vector3d(0.2, 0.4, 0.6));
    const PointCloud before = input;

    const TransformResult r = transform_point_cloud(input);

    ASSERT_EQ(r.pcd->points_.size(), input.points_.size());
    EXPECT_FALSE(r.pcd->HasColors());
    EXPECT_EQ(input.points_, before.points_);  // input untouched
    EXPECT_EQ(input.normals_, before.normals_);
    EXPECT_EQ(input.colors_, before.colors_);

    const Eigen::Matrix3d& C = r.components;
    EXPECT_NEAR((C * C.transpose() - Eigen::Matrix3d::Identity()).norm(), 0, 1e-12);
    EXPECT_NEAR(C.determinant(), 1.0, 1e-12);
    // The second axis keeps the analysis' sign: its largest entry is positive.
    Eigen::Index largest;
    C.row(1).cwiseAbs().maxCoeff(&largest);
    EXPECT_GT(C(1, largest), 0);

    const Eigen::Matrix3d M = turn_matrix(r.rot_z_cc_deg) * C;
    std::int64_t turned = 0;
    Eigen::Vector3d lo = Eigen::Vector3d::Constant(1e300), hi = -lo;
    Eigen::Vector3d var = Eigen::Vector3d::Zero();
    for (std::size_t i = 0; i < input.points_.size(); ++i) {
        const Eigen::Vector3d p = M * (input.points_[i] - r.mean);
        ASSERT_NEAR((p - r.pcd->points_[i]).norm(), 0, 1e-9) << i;
        Eigen::Vector3d n = M * input.normals_[i];
        if (n.z() < 0) {
            n = -n;
            ++turned;
        }
        ASSERT_NEAR((n - r.pcd->normals_[i]).norm(), 0, 1e-12) << i;
        lo = lo.cwiseMin(p);
        hi = hi.cwiseMax(p);
        var += (C * (input.points_[i] - r.mean)).cwiseAbs2();
    }
    EXPECT_EQ(r.scan_stats.n_wrong_n_dir, turned);
    EXPECT_GT(turned, 0);
    EXPECT_NEAR(r.scan_stats.width, hi.x() - lo.x(), 1e-9);
    EXPECT_NEAR(r.scan_stats.height, hi.y() - lo.y(), 1e-9);
    EXPECT_NEAR(r.scan_stats.depth, hi.z() - lo.z(), 1e-9);
    EXPECT_GT(var[0], var[1]);  // rows by decreasing variance
    EXPECT_GT(var[1], var[2]);
    // Facing up: the mean output normal points to +z.
    Eigen::Vector3d mean_n = Eigen::Vector3d::Zero();
    for (const auto& n : r.pcd->normals_) mean_n += n;
    EXPECT_GT(mean_n.z(), 0);
}

// Done on the cloud itself (one thread and several), the alignment gives the
// same cloud, bit for bit, in the same object, without its colours.
TEST(Align, InPlaceGivesTheSameCloud) {
    for (const std::size_t nx : {60, 320}) {
        SCOPED_TRACE(nx);
        PointCloud input = transformed(carved_cloud(nx, 200, 5), tilt(), Eigen::Vector3d(-3, 7, 90));
        for (std::size_t i = 0; i < input.normals_.size(); i += 5) input.normals_[i] *= -1;
        input.colors_.assign(input.points_.size(), Eigen::Vector3d::Constant(0.7));
        const TransformResult copy = transform_point_cloud(input);

        auto own = std::make_shared<PointCloud>(input);
        const PointCloud* const where = own.get();
        const TransformResult r = lsc::pc_mesh::transform_in_place(std::move(own));
        ASSERT_EQ(r.pcd.get(), where);
        EXPECT_EQ(r.pcd->points_, copy.pcd->points_);
        EXPECT_EQ(r.pcd->normals_, copy.pcd->normals_);
        EXPECT_FALSE(r.pcd->HasColors());
        EXPECT_EQ(r.components, copy.components);
        EXPECT_EQ(r.mean, copy.mean);
        EXPECT_EQ(r.rot_z_cc_deg, copy.rot_z_cc_deg);
        EXPECT_EQ(r.scan_stats.n_wrong_n_dir, copy.scan_stats.n_wrong_n_dir);
        EXPECT_EQ(r.scan_stats.width, copy.scan_stats.width);
        EXPECT_EQ(r.scan_stats.height, copy.scan_stats.height);
        EXPECT_EQ(r.scan_stats.depth, copy.scan_stats.depth);
    }
}

// The batched fit must give the whole-cloud analysis, also for a cloud far from
// the origin and not a multiple of the batch size.
TEST(Align, BatchedAnalysisEqualsWholeCloudAnalysis) {
    std::mt19937 rng(5);
    std::normal_distribution<double> g(0.0, 1.0);
    PointCloud pc;
    const Eigen::Vector3d offset(3.0e5, -4.0e6, 1.0e3);
    const Eigen::Matrix3d R = tilt();
    for (int i = 0; i < 2537; ++i) {
        pc.points_.push_back(offset + R * Eigen::Vector3d(5 * g(rng), 2 * g(rng), 0.3 * g(rng)));
        pc.normals_.push_back(R.col(2));
    }
    Eigen::Vector3d mean = Eigen::Vector3d::Zero();
    for (const auto& p : pc.points_) mean += p - offset;
    mean = mean / static_cast<double>(pc.points_.size()) + offset;
    Eigen::Matrix3d cov = Eigen::Matrix3d::Zero();
    for (const auto& p : pc.points_) cov += (p - mean) * (p - mean).transpose();
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> es(cov);

    const TransformResult r = transform_point_cloud(pc);
    EXPECT_NEAR((r.mean - mean).norm(), 0, 1e-8);
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(std::abs(r.components.row(k).dot(es.eigenvectors().col(2 - k))), 1.0, 1e-9)
            << "axis " << k;
    }
}

// Points placed symmetrically along three known axes of distinct spread, in
// many orientations: the returned rows are those axes with the documented
// signs (largest entry positive, then right-handed, then facing the normals).
TEST(Align, ComponentSignsFollowTheRules) {
    auto sign_fixed = [](Eigen::Vector3d v) {
        Eigen::Index k;
        v.cwiseAbs().maxCoeff(&k);
        return v[k] < 0 ? Eigen::Vector3d(-v) : v;
    };
    std::mt19937 rng(17);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (int trial = 0; trial < 24; ++trial) {
        const Eigen::Matrix3d R =
            Eigen::Quaterniond(u(rng), u(rng), u(rng), u(rng)).normalized().toRotationMatrix();
        const Eigen::Vector3d side = trial % 2 ? R.col(2) : Eigen::Vector3d(-R.col(2));
        PointCloud pc;
        const double spread[3] = {5.0, 2.0, 0.5};
        for (int k = 0; k < 3; ++k) {
            for (double f : {-1.0, -0.5, 0.5, 1.0}) {
                pc.points_.push_back(Eigen::Vector3d(7, 8, 9) + f * spread[k] * R.col(k));
                pc.normals_.push_back(side);
            }
        }
        Eigen::Vector3d e0 = sign_fixed(R.col(0)), e1 = sign_fixed(R.col(1)),
                        e2 = sign_fixed(R.col(2));
        if (e2.dot(e0.cross(e1)) < 0) e2 = -e2;
        if (e2.dot(side) < 0) {
            e0 = -e0;
            e2 = -e2;
        }
        const TransformResult r = transform_point_cloud(pc);
        SCOPED_TRACE(trial);
        EXPECT_NEAR((r.components.row(0).transpose() - e0).norm(), 0, 1e-9);
        EXPECT_NEAR((r.components.row(1).transpose() - e1).norm(), 0, 1e-9);
        EXPECT_NEAR((r.components.row(2).transpose() - e2).norm(), 0, 1e-9);
    }
}

// Normals spread evenly to both sides leave a zero mean normal: the
// orientation rule then changes nothing, so the frame of a rectangle lying in
// the x-y plane along x stays the identity.
TEST(Align, ZeroMeanNormalTriggersNoHalfTurn) {
    PointCloud pc = rectangle(4.05, 1, 0.05, Eigen::Vector3d::UnitZ());  // 82 x 21 points
    for (std::size_t i = 0; i < pc.normals_.size(); i += 2) pc.normals_[i] = -Eigen::Vector3d::UnitZ();
    ASSERT_EQ(pc.normals_.size() % 2, 0u);
    const TransformResult r = transform_point_cloud(pc);
    EXPECT_NEAR((r.components - Eigen::Matrix3d::Identity()).norm(), 0, 1e-9);
    EXPECT_EQ(r.scan_stats.n_wrong_n_dir, static_cast<std::int64_t>(pc.normals_.size() / 2));
    for (std::size_t i = 0; i < pc.points_.size(); ++i) {  // already centred and aligned
        ASSERT_NEAR((r.pcd->points_[i] - pc.points_[i]).norm(), 0, 1e-12) << i;
    }
}

// Outlines whose principal axes are not the axes of their most elongated
// bounding rectangle, so the search has to turn them; irregular ones with a
// few lone spikes make sure no point that is extreme at some angle is missed.
PointCloud outline_cloud(int shape) {
    PointCloud pc;
    std::mt19937 rng(40 + shape);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    auto add = [&](double x, double y) {
        pc.points_.emplace_back(x, y, 0.01 * u(rng));
        pc.normals_.push_back(Eigen::Vector3d::UnitZ());
    };
    if (shape == 0) {  // slanted parallelogram
        for (int i = 0; i <= 60; ++i) {
            for (int j = 0; j <= 20; ++j) add(0.1 * i + 0.15 * j, 0.1 * j);
        }
    } else if (shape == 1) {  // five-pointed star, filled at random
        while (pc.points_.size() < 20000) {
            const double x = 2 * u(rng) - 1, y = 2 * u(rng) - 1;
            const double a = std::atan2(y, x), r = std::hypot(x, y);
            const double edge = 0.45 + 0.55 * std::pow(std::abs(std::cos(2.5 * a)), 8);
            if (r < edge) add(1.7 * x, y);
        }
    } else {  // an L of rock with a few lone spikes
        while (pc.points_.size() < 30000) {
            const double x = 3 * u(rng), y = 2 * u(rng);
            if (x < 1 || y < 0.6) add(x, y);
        }
        add(4.2, 2.9);
        add(-0.7, 2.4);
        add(3.5, -1.1);
    }
    return pc;
}

class AlignSearch : public ::testing::TestWithParam<int> {};

TEST_P(AlignSearch, ChosenTurnGivesTheMostElongatedRectangle) {
    const TransformResult r = transform_point_cloud(outline_cloud(GetParam()));
    if (GetParam() == 0) {
        EXPECT_NE(r.rot_z_cc_deg, 0);
    }
    // Turning the output by e is turning the projection by rot_z_cc_deg + e.
    const double chosen = ratio_after_turn(r.pcd->points_, 0);
    for (int e = 1; e < 180; ++e) {
        EXPECT_GE(chosen * (1 + 1e-12), ratio_after_turn(r.pcd->points_, e)) << e;
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, AlignSearch, ::testing::Values(0, 1, 2));

TEST(Align, TooFewOrCoincidentPointsFailTheScanClearly) {
    const std::vector<std::size_t> counts = {0, 1, 2};
    for (std::size_t count : counts) {
        PointCloud pc;
        for (std::size_t i = 0; i < count; ++i) {
            pc.points_.emplace_back(static_cast<double>(i), 0, 0);
            pc.normals_.push_back(Eigen::Vector3d::UnitZ());
        }
        try {
            transform_point_cloud(pc);
            ADD_FAILURE() << count << " points accepted";
        } catch (const LscError& e) {
            EXPECT_EQ(e.stage(), "Transforming point cloud");
            EXPECT_NE(e.reason().find("three"), std::string::npos) << e.reason();
        }
    }
    PointCloud same;
    same.points_.assign(5, Eigen::Vector3d(1, 2, 3));
    same.normals_.assign(5, Eigen::Vector3d::UnitZ());
    EXPECT_THROW(transform_point_cloud(same), LscError);

    PointCloud no_normals = rectangle(2, 1, 0.5, Eigen::Vector3d::UnitZ());
    no_normals.normals_.clear();
    EXPECT_THROW(transform_point_cloud(no_normals), LscError);
}

TEST(Align, CollinearPointsAreAlignedAlongX) {
    PointCloud pc;
    for (int i = 0; i < 10; ++i) {
        pc.points_.emplace_back(i, 2.0 * i, -1.0 * i);
        pc.normals_.push_back(Eigen::Vector3d::UnitZ());
    }
    const TransformResult r = transform_point_cloud(pc);
    EXPECT_NEAR(r.scan_stats.width, 9 * std::sqrt(6.0), 1e-9);
    EXPECT_NEAR(r.scan_stats.height, 0, 1e-9);
    EXPECT_NEAR(r.scan_stats.depth, 0, 1e-9);
}

TEST(Align, RotateTurnsCounterClockwiseFromTheUnrotatedInputs) {
    auto [x, y] = rotate({1, 0, 2}, {0, 1, 3}, std::numbers::pi / 2);
    const std::vector<double> want_x = {0, -1, -3}, want_y = {1, 0, 2};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_NEAR(x[i], want_x[i], 1e-15);
        EXPECT_NEAR(y[i], want_y[i], 1e-15);
    }
    auto [x30, y30] = rotate({2}, {1}, std::numbers::pi / 6);
    EXPECT_NEAR(x30[0], 2 * std::cos(std::numbers::pi / 6) - 0.5, 1e-15);
    EXPECT_NEAR(y30[0], 1.0 + std::cos(std::numbers::pi / 6), 1e-15);
    EXPECT_THROW(rotate({1, 2}, {1}, 0.1), LscError);
}

TEST(Align, PreviewShowsTheFinalCloud) {
    std::vector<std::string> titles;
    std::size_t shown_points = 0;
    lsc::pc_mesh::set_preview_handler([&](const auto& list, const std::string& title) {
        titles.push_back(title);
        ASSERT_EQ(list.size(), 1u);
        shown_points = lsc::testing::shown_cloud(list[0])->points_.size();
    });
    const PointCloud pc = rectangle(4, 1, 0.25, Eigen::Vector3d::UnitZ());
    transform_point_cloud(pc, false);
    EXPECT_TRUE(titles.empty());
    transform_point_cloud(pc, true);
    lsc::pc_mesh::set_preview_handler({});
    ASSERT_EQ(titles.size(), 1u);
    EXPECT_EQ(titles[0], "Final Point Cloud - LSC");
    EXPECT_EQ(shown_points, pc.points_.size());
}
