// Per-point neighbourhood work on point clouds, done with one k-d tree query
// per point on every core: normal estimation with the geometry library's
// default rule and the nearest-neighbour spacing. Internal to geometry.
#pragma once

#include <Eigen/Core>
#include <vector>

#include "geometry/cloud.h"

namespace lsc::pc_point::detail {

/// The unit normal of a neighbourhood covariance: the eigenvector of its
/// smallest eigenvalue by the closed-form symmetric 3 x 3 solution (roots of
/// the characteristic polynomial, eigenvectors from row cross products), with
/// the sign that solution yields; zero for a zero matrix.
Eigen::Vector3d smallest_eigenvector(const Eigen::Matrix3d& covariance);

/// Covariance of the points of `indices` (mean of the products minus the
/// product of the means).
Eigen::Matrix3d neighbourhood_covariance(const std::vector<Eigen::Vector3d>& points,
                                         const std::size_t* indices, std::size_t count);

/// The library's default normal estimation: the covariance of each point's 30
/// nearest points (itself included; the identity below 3), its smallest
/// eigenvector, (0, 0, 1) when that is zero, and, when the cloud had normals,
/// the sign that agrees with the old normal (the old normal kept when the new
/// one is zero). Requires finite coordinates. With `nearest`, also fills it
/// with each point's distance to its nearest other point, as nearest_distances
/// does (k must be at least 2 for that).
void estimate_normals(PointCloud& pcd, std::size_t k = 30,
                      std::vector<double>* nearest = nullptr);

/// Distance from each point to its nearest other point (0 for a coincident
/// pair or a lone point). Requires finite coordinates.
std::vector<double> nearest_distances(const std::vector<Eigen::Vector3d>& points);

}  // namespace lsc::pc_point::detail
