// The point cloud and triangle mesh every stage works on: plain arrays of
// doubles, with the member names and the meaning of the 3-D library's own
// types, so that the library's results carry over array for array. The library
// itself is loaded only for the steps that need it (geometry/library.h); these
// helpers do what its methods of the same meaning do, bit for bit.
#pragma once

#include <Eigen/Core>
#include <cmath>
#include <cstddef>
#include <memory>
#include <numeric>
#include <variant>
#include <vector>

namespace lsc {

struct PointCloud {
    std::vector<Eigen::Vector3d> points_;
    std::vector<Eigen::Vector3d> normals_;  ///< one per point, or none
    std::vector<Eigen::Vector3d> colors_;   ///< one per point (0 to 1), or none

    bool HasPoints() const { return !points_.empty(); }
    bool HasNormals() const { return !points_.empty() && normals_.size() == points_.size(); }
    bool HasColors() const { return !points_.empty() && colors_.size() == points_.size(); }
};

struct TriangleMesh {
    std::vector<Eigen::Vector3d> vertices_;
    std::vector<Eigen::Vector3d> vertex_normals_;  ///< one per vertex, or none
    std::vector<Eigen::Vector3d> vertex_colors_;   ///< one per vertex, or none
    std::vector<Eigen::Vector3i> triangles_;
    std::vector<Eigen::Vector3d> triangle_normals_;  ///< one per triangle, or none

    bool HasVertices() const { return !vertices_.empty(); }
    bool HasTriangles() const { return !vertices_.empty() && !triangles_.empty(); }
    bool HasVertexNormals() const {
        return !vertices_.empty() && vertex_normals_.size() == vertices_.size();
    }
    bool HasVertexColors() const {
        return !vertices_.empty() && vertex_colors_.size() == vertices_.size();
    }
    bool HasTriangleNormals() const {
        return HasTriangles() && triangle_normals_.size() == triangles_.size();
    }
};

/// One geometry of a stage preview.
using Shown = std::variant<std::shared_ptr<const PointCloud>, std::shared_ptr<const TriangleMesh>>;

/// Corner-wise least and greatest coordinates ((0, 0, 0) without points); a
/// NaN coordinate is passed over unless it comes first.
inline Eigen::Vector3d min_bound(const std::vector<Eigen::Vector3d>& points) {
    if (points.empty()) return Eigen::Vector3d::Zero();
    return std::accumulate(points.begin(), points.end(), points[0],
                           [](const Eigen::Vector3d& a, const Eigen::Vector3d& b) {
                               return Eigen::Vector3d(a.array().min(b.array()).matrix());
                           });
}
inline Eigen::Vector3d max_bound(const std::vector<Eigen::Vector3d>& points) {
    if (points.empty()) return Eigen::Vector3d::Zero();
    return std::accumulate(points.begin(), points.end(), points[0],
                           [](const Eigen::Vector3d& a, const Eigen::Vector3d& b) {
                               return Eigen::Vector3d(a.array().max(b.array()).matrix());
                           });
}

/// Applies a 4 x 4 transformation: points as (x, y, z, 1) divided by the
/// fourth coordinate, normals as (x, y, z, 0); colours stay.
inline void transform(PointCloud& pcd, const Eigen::Matrix4d& t) {
    for (Eigen::Vector3d& p : pcd.points_) {
        const Eigen::Vector4d q = t * Eigen::Vector4d(p(0), p(1), p(2), 1.0);
        p = q.head<3>() / q(3);
    }
    for (Eigen::Vector3d& n : pcd.normals_) {
        const Eigen::Vector4d q = t * Eigen::Vector4d(n(0), n(1), n(2), 0.0);
        n = q.head<3>();
    }
}

/// Every point coloured `colour` (components within 0 to 1).
inline void paint_uniform_colour(PointCloud& pcd, const Eigen::Vector3d& colour) {
    pcd.colors_.assign(pcd.points_.size(), colour);
}

/// Drops the points with a NaN or infinite coordinate, with their normals and
/// colours where the cloud has one per point; the others keep their order.
/// Nothing before the first such point is moved, and a cloud without any is
/// only read.
inline void drop_non_finite_points(PointCloud& pcd) {
    const auto finite = [](const Eigen::Vector3d& p) {
        return std::isfinite(p(0)) && std::isfinite(p(1)) && std::isfinite(p(2));
    };
    std::size_t k = 0;
    while (k < pcd.points_.size() && finite(pcd.points_[k])) ++k;
    if (k == pcd.points_.size()) return;
    const bool normals = pcd.HasNormals(), colours = pcd.HasColors();
    for (std::size_t i = k; i < pcd.points_.size(); ++i) {
        const Eigen::Vector3d& p = pcd.points_[i];
        if (!finite(p)) continue;
        pcd.points_[k] = p;
        if (normals) pcd.normals_[k] = pcd.normals_[i];
        if (colours) pcd.colors_[k] = pcd.colors_[i];
        ++k;
    }
    pcd.points_.resize(k);
    if (normals) pcd.normals_.resize(k);
    if (colours) pcd.colors_.resize(k);
}

}  // namespace lsc
