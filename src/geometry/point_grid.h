// Exact k-nearest-neighbour queries over a uniform grid of cells, for the
// cloud's own points. Scans are surfaces: a grid sized for a few points per
// cell answers a query from the few cells around it, faster than a k-d tree
// and built in one counting pass. Queries that would walk too many cells
// (a point far from all others) go to a k-d tree instead. Internal to geometry.
#pragma once

#include <Eigen/Core>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace lsc::pc_point::detail {

/// Exact k-nearest queries by a k-d tree: neighbours at exactly equal
/// distances come in the same order as in the geometry library's own search.
class PointTree {
public:
    explicit PointTree(const std::vector<Eigen::Vector3d>& points);
    ~PointTree();
    PointTree(const PointTree&) = delete;
    PointTree& operator=(const PointTree&) = delete;
    /// As PointGrid::nearest.
    std::size_t nearest(const Eigen::Vector3d& q, std::size_t k, std::size_t* idx, double* d2) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

class PointGrid {
public:
    /// Indexes `points` (kept by reference; all coordinates finite).
    explicit PointGrid(const std::vector<Eigen::Vector3d>& points);
    ~PointGrid();
    PointGrid(const PointGrid&) = delete;
    PointGrid& operator=(const PointGrid&) = delete;

    /// The min(k, n) points nearest to q (q itself included when it is one of
    /// the points), by ascending squared distance, into idx / d2 (room for k).
    /// Returns how many were found. Safe to call from several threads.
    std::size_t nearest(const Eigen::Vector3d& q, std::size_t k, std::size_t* idx, double* d2) const;

private:
    const PointTree& tree() const;

    const std::vector<Eigen::Vector3d>& points_;
    Eigen::Vector3d lo_ = Eigen::Vector3d::Zero();
    double cell_ = 1.0;
    std::int64_t dims_[3] = {1, 1, 1};
    std::vector<std::uint32_t> start_;         // per cell, into order_ (cells + 1)
    std::vector<std::uint32_t> order_;         // point indices by cell
    std::vector<Eigen::Vector3d> sorted_;      // points by cell
    mutable std::once_flag tree_once_;
    mutable std::unique_ptr<PointTree> tree_;
};

}  // namespace lsc::pc_point::detail
