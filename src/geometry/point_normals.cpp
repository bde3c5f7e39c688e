#include "geometry/point_normals.h"

#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>

#include "base/parallel.h"
#include "geometry/parallel.h"
#include "geometry/point_grid.h"

namespace lsc::pc_point::detail {

namespace {

// Unit vector perpendicular to the rows of (A - value I) with the largest cross
// product: the eigenvector of a simple eigenvalue.
Eigen::Vector3d eigenvector_from_rows(const Eigen::Matrix3d& a, double value) {
    const Eigen::Vector3d r0(a(0, 0) - value, a(0, 1), a(0, 2));
    const Eigen::Vector3d r1(a(0, 1), a(1, 1) - value, a(1, 2));
    const Eigen::Vector3d r2(a(0, 2), a(1, 2), a(2, 2) - value);
    const Eigen::Vector3d c[3] = {r0.cross(r1), r0.cross(r2), r1.cross(r2)};
    const double n[3] = {c[0].squaredNorm(), c[1].squaredNorm(), c[2].squaredNorm()};
    int best = 0;
    if (n[1] > n[best]) best = 1;
    if (n[2] > n[best]) best = 2;
    return c[best] / std::sqrt(n[best]);
}

// Eigenvector of `value` orthogonal to the known unit eigenvector `w`: solved in
// the plane spanned by an orthonormal pair (u, v) perpendicular to w.
Eigen::Vector3d eigenvector_in_plane(const Eigen::Matrix3d& a, const Eigen::Vector3d& w, double value) {
    Eigen::Vector3d u;
    if (std::abs(w.x()) > std::abs(w.y())) {
        const double s = 1.0 / std::sqrt(w.x() * w.x() + w.z() * w.z());
        u = Eigen::Vector3d(-w.z() * s, 0.0, w.x() * s);
    } else {
        const double s = 1.0 / std::sqrt(w.y() * w.y() + w.z() * w.z());
        u = Eigen::Vector3d(0.0, w.z() * s, -w.y() * s);
    }
    const Eigen::Vector3d v = w.cross(u);
    const Eigen::Vector3d au = a * u, av = a * v;  // a is symmetric
    double m00 = u.dot(au) - value;
    double m01 = u.dot(av);
    double m11 = v.dot(av) - value;
    const double a00 = std::abs(m00), a01 = std::abs(m01), a11 = std::abs(m11);
    // Scales the pair (d, o) to unit length, dividing by the larger of the two.
    auto to_unit = [](double& d, double& o, double ad, double ao) {
        if (ad >= ao) {
            o /= d;
            d = 1.0 / std::sqrt(1.0 + o * o);
            o *= d;
        } else {
            d /= o;
            o = 1.0 / std::sqrt(1.0 + d * d);
            d *= o;
        }
    };
    if (a00 >= a11) {
        if (std::max(a00, a01) <= 0.0) return u;
        to_unit(m00, m01, a00, a01);
        return m01 * u - m00 * v;
    }
    if (std::max(a11, a01) <= 0.0) return u;
    to_unit(m11, m01, a11, a01);
    return m11 * u - m01 * v;
}

}  // namespace

Eigen::Vector3d smallest_eigenvector(const Eigen::Matrix3d& covariance) {
    const double scale = covariance.maxCoeff();
    if (scale == 0.0) return Eigen::Vector3d::Zero();
    const Eigen::Matrix3d a = covariance / scale;
    const double off = a(0, 1) * a(0, 1) + a(0, 2) * a(0, 2) + a(1, 2) * a(1, 2);
    if (!(off > 0.0)) {
        // Diagonal: the axis of the strictly smallest entry, else z.
        if (a(0, 0) < a(1, 1) && a(0, 0) < a(2, 2)) return Eigen::Vector3d::UnitX();
        if (a(1, 1) < a(0, 0) && a(1, 1) < a(2, 2)) return Eigen::Vector3d::UnitY();
        return Eigen::Vector3d::UnitZ();
    }
    // Eigenvalues q + p * beta, beta the roots of beta^3 - 3 beta - det(B) for
    // B = (A - q I) / p.
    const double q = a.trace() / 3.0;
    const double b00 = a(0, 0) - q, b11 = a(1, 1) - q, b22 = a(2, 2) - q;
    const double p = std::sqrt((b00 * b00 + b11 * b11 + b22 * b22 + 2.0 * off) / 6.0);
    const double c00 = b11 * b22 - a(1, 2) * a(1, 2);
    const double c01 = a(0, 1) * b22 - a(1, 2) * a(0, 2);
    const double c02 = a(0, 1) * a(1, 2) - b11 * a(0, 2);
    const double half_det =
        std::clamp((b00 * c00 - a(0, 1) * c01 + a(0, 2) * c02) / (p * p * p) * 0.5, -1.0, 1.0);
    const double angle = std::acos(half_det) / 3.0;
    constexpr double kTwoThirdsPi = 2.09439510239319549;
    const double beta2 = std::cos(angle) * 2.0;
    const double beta0 = std::cos(angle + kTwoThirdsPi) * 2.0;
    const double beta1 = -(beta0 + beta2);
    const double e0 = q + p * beta0, e1 = q + p * beta1, e2 = q + p * beta2;

    // Start from the eigenvalue farthest from the other two (the better
    // separated one), then the middle one in the plane orthogonal to it.
    if (half_det >= 0.0) {
        const Eigen::Vector3d v2 = eigenvector_from_rows(a, e2);
        if (e2 < e0 && e2 < e1) return v2;
        const Eigen::Vector3d v1 = eigenvector_in_plane(a, v2, e1);
        if (e1 < e0 && e1 < e2) return v1;
        return v1.cross(v2);
    }
    const Eigen::Vector3d v0 = eigenvector_from_rows(a, e0);
    if (e0 < e1 && e0 < e2) return v0;
    const Eigen::Vector3d v1 = eigenvector_in_plane(a, v0, e1);
    if (e1 < e0 && e1 < e2) return v1;
    return v0.cross(v1);
}

namespace {

// Covariance of `count` points given by point(j), summed in that order.
template <class Point>
Eigen::Matrix3d covariance_of(std::size_t count, Point&& point) {
    if (count == 0) return Eigen::Matrix3d::Identity();
    double s[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
    for (std::size_t j = 0; j < count; ++j) {
        const Eigen::Vector3d p = point(j);
        s[0] += p.x();
        s[1] += p.y();
        s[2] += p.z();
        s[3] += p.x() * p.x();
        s[4] += p.x() * p.y();
        s[5] += p.x() * p.z();
        s[6] += p.y() * p.y();
        s[7] += p.y() * p.z();
        s[8] += p.z() * p.z();
    }
    for (double& v : s) v /= static_cast<double>(count);
    Eigen::Matrix3d c;
    c(0, 0) = s[3] - s[0] * s[0];
    c(1, 1) = s[6] - s[1] * s[1];
    c(2, 2) = s[8] - s[2] * s[2];
    c(0, 1) = c(1, 0) = s[4] - s[0] * s[1];
    c(0, 2) = c(2, 0) = s[5] - s[0] * s[2];
    c(1, 2) = c(2, 1) = s[7] - s[1] * s[2];
    return c;
}

// Points per grid cell for the 30-nearest search: a cell is then about as wide
// as the distance to the 30th neighbour on a surface.
constexpr double kNormalPointsPerCell = 12.0;
// The search reads the cells within this factor of the previous point's squared
// k-th distance (about 10 % more points than it needs; fewer, and too many
// searches must widen).
constexpr double kLimitFactor = 1.1;

}  // namespace

Eigen::Matrix3d neighbourhood_covariance(const std::vector<Eigen::Vector3d>& points,
                                         const std::size_t* indices, std::size_t count) {
    return covariance_of(count, [&](std::size_t j) -> const Eigen::Vector3d& { return points[indices[j]]; });
}

void estimate_normals(PointCloud& pcd, std::size_t k, std::vector<double>* nearest) {
    const auto& pts = pcd.points_;
    const std::size_t n = pts.size();
    const bool had_normals = pcd.HasNormals();
    if (!had_normals) base::size_large(pcd.normals_, n);
    if (nearest) base::assign_large(*nearest, n, 0.0);
    if (n == 0) return;
    const std::size_t want = std::min(k, n);
    const auto set_normal = [&](std::size_t i, std::size_t found, const Eigen::Matrix3d& cov) {
        Eigen::Vector3d normal = smallest_eigenvector(found >= 3 ? cov : Eigen::Matrix3d::Identity());
        if (normal.norm() == 0.0) normal = had_normals ? pcd.normals_[i] : Eigen::Vector3d::UnitZ();
        if (had_normals && normal.dot(pcd.normals_[i]) < 0.0) normal = -normal;
        pcd.normals_[i] = normal;
    };
    using pc_mesh::detail::for_shares;
    using pc_mesh::detail::workers_for;
    const unsigned workers = workers_for(n, 2048);

    // Most points: their neighbours from the grid, in its (spatially coherent)
    // order. Where two candidates lie at exactly the same distance (regular
    // scans, duplicates) the k-d tree decides which is taken and in what order
    // they are summed, as the library's does: such points wait for the tree,
    // built only when there are any.
    std::vector<std::vector<std::uint32_t>> deferred(workers);
    {
        const PointGrid grid(pts, kNormalPointsPerCell);
        pc_mesh::detail::run_workers(workers, [&](unsigned w) {
            const std::size_t b = pc_mesh::detail::share_begin(n, workers, w);
            const std::size_t e = pc_mesh::detail::share_begin(n, workers, w + 1);
            if (grid.crowded()) {
                // Every query would read most of the cloud: the tree answers all.
                for (std::size_t s = b; s < e; ++s) deferred[w].push_back(grid.input_index(s));
                return;
            }
            PointGrid::Candidates cand;
            // A little beyond the previous point's k-th distance: near points
            // have much the same spacing, and the search only sorts what lies
            // within (if fewer than k do, it looks again without the limit).
            double previous = std::numeric_limits<double>::infinity();
            for (std::size_t s = b; s < e; ++s) {
                const std::uint32_t i = grid.input_index(s);
                const Eigen::Vector3d q = grid.sorted_point(s);
                if (grid.distinct_nearest(q, want, cand, previous * kLimitFactor) != PointGrid::Answer::exact) {
                    deferred[w].push_back(i);
                    previous = std::numeric_limits<double>::infinity();
                    continue;
                }
                previous = cand[want - 1].d2;
                set_normal(i, want, covariance_of(want, [&](std::size_t j) { return grid.sorted_point(cand[j].pos); }));
                if (nearest && want >= 2) (*nearest)[i] = std::sqrt(cand[1].d2);
            }
        });
    }
    std::vector<std::uint32_t> rest;
    for (auto& d : deferred) rest.insert(rest.end(), d.begin(), d.end());
    deferred.clear();
    if (rest.empty()) return;
    const PointTree tree(pts);
    for_shares(rest.size(), workers_for(rest.size(), 256), [&](std::size_t b, std::size_t e) {
        std::vector<std::size_t> idx(want);
        std::vector<double> d2(want);
        for (std::size_t r = b; r < e; ++r) {
            const std::size_t i = rest[r];
            const std::size_t found = tree.nearest(pts[i], want, idx.data(), d2.data());
            set_normal(i, found, neighbourhood_covariance(pts, idx.data(), found));
            if (nearest && found >= 2) (*nearest)[i] = std::sqrt(d2[1]);
        }
    });
}

std::vector<double> nearest_distances(const std::vector<Eigen::Vector3d>& pts) {
    const std::size_t n = pts.size();
    std::vector<double> out(n, 0.0);
    if (n < 2) return out;
    const PointGrid grid(pts);
    std::unique_ptr<PointTree> tree;
    if (grid.crowded()) tree = std::make_unique<PointTree>(pts);
    using pc_mesh::detail::for_shares;
    using pc_mesh::detail::workers_for;
    for_shares(n, workers_for(n, 4096), [&](std::size_t b, std::size_t e) {
        std::size_t idx[2];
        double d2[2];
        for (std::size_t i = b; i < e; ++i) {
            // The point itself (or a coincident partner) comes first at 0.
            const std::size_t found =
                tree ? tree->nearest(pts[i], 2, idx, d2) : grid.nearest(pts[i], 2, idx, d2);
            out[i] = found < 2 ? 0.0 : std::sqrt(d2[1]);
        }
    });
    return out;
}

}  // namespace lsc::pc_point::detail
