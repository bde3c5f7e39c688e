#include "geometry/point_grid.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <nanoflann.hpp>

namespace lsc::pc_point::detail {

namespace {

struct Cloud3 {
    const std::vector<Eigen::Vector3d>& pts;
    std::size_t kdtree_get_point_count() const { return pts.size(); }
    double kdtree_get_pt(std::size_t i, std::size_t dim) const { return pts[i][static_cast<int>(dim)]; }
    template <class BBox>
    bool kdtree_get_bbox(BBox&) const {
        return false;
    }
};

// Points per cell the grid aims at: a k-nearest query then reads a few cells.
constexpr double kPointsPerCell = 3.0;
// A query visiting more cells than this goes to the k-d tree.
constexpr std::size_t kMaxCellsPerQuery = 4096;

// Bounded max-heap of (squared distance, index): the k best so far.
struct Best {
    std::size_t k;
    std::size_t size = 0;
    std::size_t* idx;
    double* d2;

    double worst() const { return d2[0]; }
    void offer(double d, std::size_t i) {
        if (size < k) {
            std::size_t c = size++;
            while (c > 0) {
                const std::size_t parent = (c - 1) / 2;
                if (d2[parent] >= d) break;
                d2[c] = d2[parent];
                idx[c] = idx[parent];
                c = parent;
            }
            d2[c] = d;
            idx[c] = i;
            return;
        }
        if (!(d < d2[0])) return;
        sift_down(d, i, size);
    }
    // Puts (d, i) at the root of the heap of the first `end` entries and lets
    // it sink to its place.
    void sift_down(double d, std::size_t i, std::size_t end) {
        std::size_t c = 0;
        for (;;) {
            std::size_t child = 2 * c + 1;
            if (child >= end) break;
            if (child + 1 < end && d2[child + 1] > d2[child]) ++child;
            if (d2[child] <= d) break;
            d2[c] = d2[child];
            idx[c] = idx[child];
            c = child;
        }
        d2[c] = d;
        idx[c] = i;
    }
    // Heap to ascending order, in place.
    void sort() {
        for (std::size_t end = size; end > 1; --end) {
            const double d = d2[end - 1];
            const std::size_t i = idx[end - 1];
            d2[end - 1] = d2[0];
            idx[end - 1] = idx[0];
            sift_down(d, i, end - 1);
        }
    }
};

}  // namespace

struct PointTree::Impl {
    Cloud3 cloud;
    nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<double, Cloud3>, Cloud3, 3, std::size_t> index;
    explicit Impl(const std::vector<Eigen::Vector3d>& pts)
        : cloud{pts}, index(3, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(15)) {
        index.buildIndex();
    }
};

PointTree::PointTree(const std::vector<Eigen::Vector3d>& points) : impl_(std::make_unique<Impl>(points)) {}
PointTree::~PointTree() = default;

std::size_t PointTree::nearest(const Eigen::Vector3d& q, std::size_t k, std::size_t* idx, double* d2) const {
    if (k == 0 || impl_->cloud.pts.empty()) return 0;
    nanoflann::KNNResultSet<double, std::size_t> rs(k);
    rs.init(idx, d2);
    impl_->index.findNeighbors(rs, q.data(), nanoflann::SearchParams());
    return rs.size();
}

PointGrid::PointGrid(const std::vector<Eigen::Vector3d>& points) : points_(points) {
    const std::size_t n = points.size();
    if (n >= 0xffffffffu) throw std::length_error("too many points for the neighbour grid");
    if (n == 0) {
        start_.assign(2, 0);
        return;
    }
    Eigen::Vector3d hi = points[0];
    lo_ = points[0];
    for (const auto& p : points) {
        lo_ = lo_.cwiseMin(p);
        hi = hi.cwiseMax(p);
    }
    Eigen::Vector3d ext = hi - lo_;
    double e[3] = {ext.x(), ext.y(), ext.z()};
    std::sort(e, e + 3);
    // Cell edge for about kPointsPerCell points per cell on a surface spanning
    // the two largest extents (a line: the largest one).
    if (e[1] > 0.0) {
        cell_ = std::sqrt(e[2] * e[1] * kPointsPerCell / static_cast<double>(n));
    } else if (e[2] > 0.0) {
        cell_ = e[2] * kPointsPerCell / static_cast<double>(n);
    } else {
        cell_ = 1.0;
    }
    if (!(cell_ > 0.0) || !std::isfinite(cell_)) cell_ = std::max(e[2], 1.0);
    const double max_cells = 4.0 * static_cast<double>(n) + 64.0;
    for (;;) {
        double total = 1.0;
        for (int a = 0; a < 3; ++a) {
            const double d = std::floor(ext[a] / cell_) + 1.0;
            dims_[a] = static_cast<std::int64_t>(std::min(d, 4.0e9));
            total *= d;
        }
        if (total <= max_cells) break;
        cell_ *= 1.25;
    }
    const std::size_t cells = static_cast<std::size_t>(dims_[0] * dims_[1] * dims_[2]);
    std::vector<std::uint32_t> cell_of(n);
    start_.assign(cells + 1, 0);
    for (std::size_t i = 0; i < n; ++i) {
        std::int64_t c[3];
        for (int a = 0; a < 3; ++a) {
            c[a] = std::min<std::int64_t>(dims_[a] - 1, static_cast<std::int64_t>((points[i][a] - lo_[a]) / cell_));
        }
        cell_of[i] = static_cast<std::uint32_t>((c[2] * dims_[1] + c[1]) * dims_[0] + c[0]);
        ++start_[cell_of[i] + 1];
    }
    for (std::size_t c = 0; c < cells; ++c) start_[c + 1] += start_[c];
    order_.resize(n);
    sorted_.resize(n);
    std::vector<std::uint32_t> fill(start_.begin(), start_.end() - 1);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t at = fill[cell_of[i]]++;
        order_[at] = static_cast<std::uint32_t>(i);
        sorted_[at] = points[i];
    }
}

PointGrid::~PointGrid() = default;

const PointTree& PointGrid::tree() const {
    std::call_once(tree_once_, [&] { tree_ = std::make_unique<PointTree>(points_); });
    return *tree_;
}

std::size_t PointGrid::nearest(const Eigen::Vector3d& q, std::size_t k, std::size_t* idx, double* d2) const {
    const std::size_t n = points_.size();
    if (k == 0 || n == 0) return 0;
    k = std::min(k, n);
    std::int64_t c[3];
    double margin = std::numeric_limits<double>::infinity();
    for (int a = 0; a < 3; ++a) {
        const double t = (q[a] - lo_[a]) / cell_;
        c[a] = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor(t)), 0, dims_[a] - 1);
        // Distance from q to the faces of its cell (0 outside the grid).
        const double below = q[a] - (lo_[a] + static_cast<double>(c[a]) * cell_);
        const double above = lo_[a] + static_cast<double>(c[a] + 1) * cell_ - q[a];
        margin = std::min(margin, std::max(0.0, std::min(below, above)));
    }
    Best best{k, 0, idx, d2};
    std::size_t visited = 0;
    auto scan_row = [&](std::int64_t y, std::int64_t z, std::int64_t x0, std::int64_t x1) {
        x0 = std::max<std::int64_t>(x0, 0);
        x1 = std::min<std::int64_t>(x1, dims_[0] - 1);
        if (x0 > x1) return;
        visited += static_cast<std::size_t>(x1 - x0 + 1);
        const std::size_t row = static_cast<std::size_t>((z * dims_[1] + y) * dims_[0]);
        const std::uint32_t b = start_[row + static_cast<std::size_t>(x0)];
        const std::uint32_t e = start_[row + static_cast<std::size_t>(x1) + 1];
        for (std::uint32_t j = b; j < e; ++j) best.offer((sorted_[j] - q).squaredNorm(), order_[j]);
    };
    for (std::int64_t r = 0;; ++r) {
        const std::int64_t z0 = std::max<std::int64_t>(c[2] - r, 0), z1 = std::min(c[2] + r, dims_[2] - 1);
        const std::int64_t y0 = std::max<std::int64_t>(c[1] - r, 0), y1 = std::min(c[1] + r, dims_[1] - 1);
        for (std::int64_t z = z0; z <= z1; ++z) {
            for (std::int64_t y = y0; y <= y1; ++y) {
                ++visited;  // rows count too: a sparse grid must not be walked forever
                if (z == c[2] - r || z == c[2] + r || y == c[1] - r || y == c[1] + r) {
                    scan_row(y, z, c[0] - r, c[0] + r);
                } else {
                    scan_row(y, z, c[0] - r, c[0] - r);
                    scan_row(y, z, c[0] + r, c[0] + r);
                }
            }
        }
        // Cells of the next ring lie at least r cells plus the margin away.
        const double reach = static_cast<double>(r) * cell_ + margin;
        if (best.size == k && best.worst() <= reach * reach) break;
        bool inside = false;
        for (int a = 0; a < 3; ++a) inside |= c[a] - r > 0 || c[a] + r < dims_[a] - 1;
        if (!inside) break;  // the whole grid has been read
        if (visited > kMaxCellsPerQuery) return tree().nearest(q, k, idx, d2);
    }
    best.sort();
    return best.size;
}

}  // namespace lsc::pc_point::detail
