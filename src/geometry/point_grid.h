// Exact k-nearest-neighbour queries over a uniform grid of cells, for the
// cloud's own points. Scans are surfaces: a grid sized for a few points per
// cell answers a query from the few cells around it, faster than a k-d tree
// and built in one counting pass. Queries that would walk too many rings of
// cells (a point far from all others) take the cells within the distance of k
// points found below or above them instead. Internal to geometry.
#pragma once

#include <Eigen/Core>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

namespace lsc::pc_point::detail {

/// The squared distance from q to p as the k-d tree computes it, term by term
/// in its order.
inline double tree_distance(const Eigen::Vector3d& q, const Eigen::Vector3d& p) {
    const double dx = q.x() - p.x(), dy = q.y() - p.y(), dz = q.z() - p.z();
    double d2 = 0.0;
    d2 += dx * dx;
    d2 += dy * dy;
    d2 += dz * dz;
    return d2;
}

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
    /// Indexes `points` (kept by reference; all coordinates finite) in cells
    /// sized for about `points_per_cell` points each on a surface.
    explicit PointGrid(const std::vector<Eigen::Vector3d>& points, double points_per_cell = 3.0);
    ~PointGrid();
    PointGrid(const PointGrid&) = delete;
    PointGrid& operator=(const PointGrid&) = delete;

    /// The min(k, n) points nearest to q (q itself included when it is one of
    /// the points), by ascending squared distance, into idx / d2 (room for k).
    /// Returns how many were found. Safe to call from several threads.
    std::size_t nearest(const Eigen::Vector3d& q, std::size_t k, std::size_t* idx, double* d2) const;

    /// A neighbour found by distinct_nearest: squared distance and position
    /// in the grid's own order (see sorted_point).
    struct Candidate {
        double d2;
        std::uint32_t pos;
    };
    /// Scratch space of the searches: candidates [0, size()), storage kept
    /// from one search to the next.
    class Candidates {
    public:
        std::size_t size() const { return size_; }
        Candidate* begin() { return data_.get(); }
        Candidate* end() { return data_.get() + size_; }
        Candidate& operator[](std::size_t i) { return data_[i]; }
        const Candidate& operator[](std::size_t i) const { return data_[i]; }
        void clear() { size_ = 0; }
        /// Room for `extra` more entries after the last one.
        Candidate* room(std::size_t extra) {
            if (size_ + extra > capacity_) grow(size_ + extra);
            return data_.get() + size_;
        }
        void resize(std::size_t n) { size_ = n; }  ///< within the room made

    private:
        void grow(std::size_t need);
        std::unique_ptr<Candidate[]> data_;
        std::size_t size_ = 0, capacity_ = 0;
    };
    enum class Answer {
        exact,  ///< the k nearest, all at different distances
        tie,    ///< two of the k + 1 nearest lie at exactly the same distance
    };
    /// The min(k, n) points nearest to q, into cand[0 .. k) by ascending squared
    /// distance (computed as the k-d tree computes it), when that set and its
    /// order are fixed by the distances alone: no two of them, nor the k-th and
    /// the next nearest point, at exactly the same distance. Otherwise a k-d
    /// tree may pick or order them differently, and the answer says why.
    /// `cand` is the caller's scratch space. `limit` is a guess at the squared
    /// k-th distance: only the cells within it are read, and only the points
    /// within it sorted; when fewer than k lie within, wider limits are tried,
    /// then rings of cells. Safe to call from several threads.
    Answer distinct_nearest(const Eigen::Vector3d& q, std::size_t k, Candidates& cand,
                            double limit = std::numeric_limits<double>::infinity()) const;

    /// Whether the points crowd into a few of the cells (a few far-flung points
    /// stretch the grid over a vast extent, the rest share a cell or two): a
    /// query would then read most of the cloud, and a k-d tree answers faster.
    bool crowded() const { return crowded_; }

    std::size_t size() const { return order_.size(); }
    /// The points in the grid's order (by cell), and each one's input index.
    Eigen::Vector3d sorted_point(std::size_t s) const { return {xs_[s], ys_[s], zs_[s]}; }
    std::uint32_t input_index(std::size_t s) const { return order_[s]; }

private:
    // Appends the points [b, e) of the grid's order that lie within the squared
    // distance `limit` of q.
    void append_within(const Eigen::Vector3d& q, std::uint32_t b, std::uint32_t e, double limit,
                       Candidates& cand) const;
    bool row_occupied(std::int64_t y, std::int64_t z) const {
        const std::size_t bit = static_cast<std::size_t>(z * dims_[1] + y);
        return occupied_[bit / 64] >> (bit % 64) & 1;
    }
    // Every point within the squared distance `limit` of q, in cand.
    void sphere_candidates(const Eigen::Vector3d& q, double limit, Candidates& cand) const;
    // Every point within the k-th distance of q (q in cell c), the k-th of
    // them at cand[k - 1] and the nearer ones before it, for a query that
    // rings of cells reach too slowly (a point far above a surface).
    void far_candidates(const Eigen::Vector3d& q, const std::int64_t c[3], std::size_t k,
                        Candidates& cand) const;
    // Cell of q (clamped into the grid) and the distance from q to the nearest
    // face of that cell (0 outside the grid).
    double locate(const Eigen::Vector3d& q, std::int64_t c[3]) const;

    const std::vector<Eigen::Vector3d>& points_;
    Eigen::Vector3d lo_ = Eigen::Vector3d::Zero();
    double cell_ = 1.0;
    double slack_ = 0.0;  // rounding allowance of cell positions
    std::int64_t dims_[3] = {1, 1, 1};
    std::vector<std::uint32_t> start_;         // per cell, into order_ (cells + 1)
    std::vector<std::uint32_t> order_;         // point indices by cell
    std::vector<std::uint64_t> occupied_;      // per row of cells along x: any points?
    std::vector<double> xs_, ys_, zs_;         // coordinates by cell
    bool crowded_ = false;
};

}  // namespace lsc::pc_point::detail
