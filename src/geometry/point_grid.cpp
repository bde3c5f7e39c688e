#include "geometry/point_grid.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <nanoflann.hpp>

#include "base/parallel.h"
#include "base/rounding.h"
#include "geometry/parallel.h"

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

// Candidate lists up to this long are sorted by buckets of distance.
constexpr std::size_t kBucketSortMax = 256;
// Leaf size of the k-d tree: the library's.
constexpr std::size_t kLeafSize = 15;
// Trees of fewer points are built on one thread.
constexpr std::size_t kParallelBuild = 50000;
// A query visiting more cells than this reads the cells within the distance
// of points found below and above it instead.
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
    using Index =
        nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<double, Cloud3>, Cloud3, 3, std::size_t>;
    Cloud3 cloud;
    Index index;
    // Builds the second half below the root on another thread; holds its nodes.
    Index helper;

    explicit Impl(const std::vector<Eigen::Vector3d>& pts)
        : cloud{pts},
          index(3, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(
                              kLeafSize, nanoflann::KDTreeSingleIndexAdaptorFlags::SkipInitialBuildIndex)),
          helper(3, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(
                               kLeafSize, nanoflann::KDTreeSingleIndexAdaptorFlags::SkipInitialBuildIndex)) {
        build();
    }

    // The tree the library builds (leaf size 15, the same splits and the same
    // order of points in the leaves), its two halves below the root built at
    // the same time: each half only reorders its own range of points.
    void build() {
        const std::size_t n = cloud.pts.size();
        if (n < kParallelBuild || pc_mesh::detail::workers_for(n, kParallelBuild / 2) < 2) {
            index.buildIndex();
            return;
        }
        index.m_size = n;
        index.m_size_at_index_build = n;
        index.init_vind();
        index.computeBoundingBox(index.root_bbox);
        auto& box = index.root_bbox;
        Index::Offset half = 0;
        Index::Dimension feature = 0;
        double cut = 0.0;
        index.middleSplit_(index, 0, n, half, feature, cut, box);
        auto* root = index.pool.template allocate<Index::Node>();
        root->node_type.sub.divfeat = feature;
        auto low_box = box, high_box = box;
        low_box[feature].high = cut;
        high_box[feature].low = cut;
        helper.m_size = n;
        helper.m_size_at_index_build = n;
        helper.vAcc = index.vAcc;
        pc_mesh::detail::run_workers(2, [&](unsigned w) {
            if (w == 0) {
                root->child1 = index.divideTree(index, 0, half, low_box);
            } else {
                root->child2 = helper.divideTree(helper, half, n, high_box);
            }
        });
        std::copy(helper.vAcc.begin() + static_cast<std::ptrdiff_t>(half), helper.vAcc.end(),
                  index.vAcc.begin() + static_cast<std::ptrdiff_t>(half));
        std::vector<std::size_t>().swap(helper.vAcc);
        root->node_type.sub.divlow = low_box[feature].high;
        root->node_type.sub.divhigh = high_box[feature].low;
        for (int a = 0; a < 3; ++a) {
            box[a].low = std::min(low_box[a].low, high_box[a].low);
            box[a].high = std::max(low_box[a].high, high_box[a].high);
        }
        index.root_node = root;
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

PointGrid::PointGrid(const std::vector<Eigen::Vector3d>& points, double points_per_cell) : points_(points) {
    const std::size_t n = points.size();
    if (n >= 0xffffffffu) throw std::length_error("too many points for the neighbour grid");
    if (n == 0) {
        start_.assign(2, 0);
        occupied_.assign(1, 0);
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
        cell_ = std::sqrt(e[2] * e[1] * points_per_cell / static_cast<double>(n));
    } else if (e[2] > 0.0) {
        cell_ = e[2] * points_per_cell / static_cast<double>(n);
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
    // Cell indices and the faces of cells are computed with rounding: a point
    // may sit in the neighbouring cell by that much.
    const double magnitude = std::max(lo_.cwiseAbs().maxCoeff(), hi.cwiseAbs().maxCoeff());
    slack_ = 1e-9 * cell_ + 1e-13 * magnitude;
    const std::size_t cells = static_cast<std::size_t>(dims_[0] * dims_[1] * dims_[2]);
    // The arrays below are a few bytes a point each, tens of megabytes for a
    // large scan: fresh ones go on huge pages where those are wanted.
    // A point's cell is worked out twice (counting, then placing) rather than
    // kept: four bytes a point less while the grid is built.
    const auto cell_of = [&](std::size_t i) {
        std::int64_t c[3];
        for (int a = 0; a < 3; ++a) {
            c[a] = std::min<std::int64_t>(dims_[a] - 1, static_cast<std::int64_t>((points[i][a] - lo_[a]) / cell_));
        }
        return static_cast<std::uint32_t>((c[2] * dims_[1] + c[1]) * dims_[0] + c[0]);
    };
    base::assign_large(start_, cells + 1, std::uint32_t{0});
    for (std::size_t i = 0; i < n; ++i) ++start_[cell_of(i) + 1];
    // The points of its cell and the cells around it are what a query reads:
    // the mean over the points of their cell's count tells how evenly they
    // spread. A surface gives about points_per_cell.
    double load = 0;
    for (std::size_t c = 0; c < cells; ++c) {
        load += static_cast<double>(start_[c + 1]) * static_cast<double>(start_[c + 1]);
        start_[c + 1] += start_[c];
    }
    crowded_ = load > 16.0 * points_per_cell * static_cast<double>(n);
    // One bit per row of cells along x: whether it holds any point. Far
    // searches pass over many empty rows; the bits spare them a cache miss each.
    const std::size_t rows = static_cast<std::size_t>(dims_[1] * dims_[2]);
    occupied_.assign((rows + 63) / 64, 0);
    for (std::size_t r = 0; r < rows; ++r) {
        const std::size_t at = r * static_cast<std::size_t>(dims_[0]);
        if (start_[at] != start_[at + static_cast<std::size_t>(dims_[0])]) {
            occupied_[r / 64] |= std::uint64_t{1} << (r % 64);
        }
    }
    base::size_large(order_, n);
    for (auto* axis : {&xs_, &ys_, &zs_}) base::size_large(*axis, n);
    // Each cell's start serves as its fill position; once every point is in
    // place a cell's position is the next cell's start, so the starts move up
    // by one (no copy of them, which would be as large as the grid).
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t at = start_[cell_of(i)]++;
        order_[at] = static_cast<std::uint32_t>(i);
        xs_[at] = points[i].x();
        ys_[at] = points[i].y();
        zs_[at] = points[i].z();
    }
    const auto last = start_.begin() + static_cast<std::ptrdiff_t>(cells);
    std::copy_backward(start_.begin(), last, last + 1);
    start_[0] = 0;
}

PointGrid::~PointGrid() = default;

double PointGrid::locate(const Eigen::Vector3d& q, std::int64_t c[3]) const {
    double margin = std::numeric_limits<double>::infinity();
    for (int a = 0; a < 3; ++a) {
        const double t = (q[a] - lo_[a]) / cell_;
        // Saturating: a far query (or reach) lands in the edge cell.
        c[a] = std::clamp<std::int64_t>(base::floor_to_ll(t), 0, dims_[a] - 1);
        const double below = q[a] - (lo_[a] + static_cast<double>(c[a]) * cell_);
        const double above = lo_[a] + static_cast<double>(c[a] + 1) * cell_ - q[a];
        margin = std::min(margin, std::max(0.0, std::min(below, above)));
    }
    return margin;
}

namespace {

// Calls scan(first, end) for the sorted points of every cell of ring r around
// cell c (cells whose largest index offset from c is r), row by row; returns
// the cells and rows walked, and sets `whole` when the ring reaches no farther
// than the grid's faces in any direction.
template <class Scan>
std::size_t walk_ring(const std::int64_t c[3], std::int64_t r, const std::int64_t dims[3],
                      const std::vector<std::uint32_t>& start, const std::vector<std::uint64_t>& occupied,
                      bool& whole, Scan&& scan) {
    std::size_t visited = 0;
    auto row = [&](std::int64_t y, std::int64_t z, std::int64_t x0, std::int64_t x1) {
        x0 = std::max<std::int64_t>(x0, 0);
        x1 = std::min<std::int64_t>(x1, dims[0] - 1);
        if (x0 > x1) return;
        visited += static_cast<std::size_t>(x1 - x0 + 1);
        const std::size_t bit = static_cast<std::size_t>(z * dims[1] + y);
        if (!(occupied[bit / 64] >> (bit % 64) & 1)) return;
        const std::size_t at = static_cast<std::size_t>((z * dims[1] + y) * dims[0]);
        scan(start[at + static_cast<std::size_t>(x0)], start[at + static_cast<std::size_t>(x1) + 1]);
    };
    const std::int64_t z0 = std::max<std::int64_t>(c[2] - r, 0), z1 = std::min(c[2] + r, dims[2] - 1);
    const std::int64_t y0 = std::max<std::int64_t>(c[1] - r, 0), y1 = std::min(c[1] + r, dims[1] - 1);
    for (std::int64_t z = z0; z <= z1; ++z) {
        for (std::int64_t y = y0; y <= y1; ++y) {
            ++visited;  // rows count too: a sparse grid must not be walked forever
            if (z == c[2] - r || z == c[2] + r || y == c[1] - r || y == c[1] + r) {
                row(y, z, c[0] - r, c[0] + r);
            } else {
                row(y, z, c[0] - r, c[0] - r);
                row(y, z, c[0] + r, c[0] + r);
            }
        }
    }
    whole = true;
    for (int a = 0; a < 3; ++a) whole &= c[a] - r <= 0 && c[a] + r >= dims[a] - 1;
    return visited;
}

}  // namespace

void PointGrid::Candidates::grow(std::size_t need) {
    const std::size_t capacity = std::max<std::size_t>(need, 2 * capacity_ + 256);
    auto bigger = std::make_unique_for_overwrite<Candidate[]>(capacity);
    std::copy(data_.get(), data_.get() + size_, bigger.get());
    data_ = std::move(bigger);
    capacity_ = capacity;
}

void PointGrid::append_within(const Eigen::Vector3d& q, std::uint32_t b, std::uint32_t e, double limit,
                              Candidates& cand) const {
    constexpr std::uint32_t kChunk = 64;
    double d2[kChunk];
    const double qx = q.x(), qy = q.y(), qz = q.z();
    for (std::uint32_t from = b; from < e; from += kChunk) {
        const std::uint32_t len = std::min(kChunk, e - from);
        const double* x = xs_.data() + from;
        const double* y = ys_.data() + from;
        const double* z = zs_.data() + from;
        // Term by term in the tree's order: the same value as tree_distance.
        for (std::uint32_t t = 0; t < len; ++t) {
            const double dx = qx - x[t], dy = qy - y[t], dz = qz - z[t];
            double v = 0.0;
            v += dx * dx;
            v += dy * dy;
            v += dz * dz;
            d2[t] = v;
        }
        Candidate* out = cand.room(len);
        std::size_t kept = 0;
        for (std::uint32_t t = 0; t < len; ++t) {
            out[kept] = {d2[t], from + t};
            kept += d2[t] <= limit ? 1 : 0;
        }
        cand.resize(cand.size() + kept);
    }
}

void PointGrid::sphere_candidates(const Eigen::Vector3d& q, double limit, Candidates& cand) const {
    cand.clear();
    // Every cell that the sphere of radius sqrt(limit) around q reaches, row by
    // row, each row cut to those cells; the slack keeps points that rounding
    // put into a neighbouring cell.
    const double reach = std::sqrt(limit) + slack_;
    const auto gap = [&](int a, std::int64_t i) {  // from q to cell i along axis a, less the slack
        const double low = lo_[a] + static_cast<double>(i) * cell_;
        const double g = std::max(low - q[a], q[a] - (low + cell_));
        return std::max(0.0, g - slack_);
    };
    const auto first = [&](int a, double v) {
        return std::clamp<std::int64_t>(base::floor_to_ll((v - lo_[a]) / cell_), 0,
                                        dims_[a] - 1);
    };
    const std::int64_t z0 = first(2, q[2] - reach), z1 = first(2, q[2] + reach);
    const std::int64_t y0 = first(1, q[1] - reach), y1 = first(1, q[1] + reach);
    for (std::int64_t z = z0; z <= z1; ++z) {
        const double gz = gap(2, z);
        for (std::int64_t y = y0; y <= y1; ++y) {
            if (!row_occupied(y, z)) continue;
            const std::size_t at = static_cast<std::size_t>((z * dims_[1] + y) * dims_[0]);
            const double gy = gap(1, y);
            const double left = reach * reach - gz * gz - gy * gy;
            if (left < 0.0) continue;
            const double half = std::sqrt(left);
            const std::int64_t x0 = first(0, q[0] - half), x1 = first(0, q[0] + half);
            append_within(q, start_[at + static_cast<std::size_t>(x0)], start_[at + static_cast<std::size_t>(x1) + 1],
                          limit, cand);
        }
    }
}

void PointGrid::far_candidates(const Eigen::Vector3d& q, const std::int64_t c[3], std::size_t k,
                               Candidates& cand) const {
    const auto closer = [](const Candidate& a, const Candidate& b) { return a.d2 < b.d2; };
    constexpr double kAll = std::numeric_limits<double>::infinity();
    // A first k points: the cells of a column through q, widened until it
    // holds k of them. Above a surface the column meets the points below q.
    cand.clear();
    for (std::int64_t w = 0; cand.size() < k; w = 2 * w + 1) {
        cand.clear();
        const std::int64_t y0 = std::max<std::int64_t>(c[1] - w, 0), y1 = std::min(c[1] + w, dims_[1] - 1);
        const std::int64_t x0 = std::max<std::int64_t>(c[0] - w, 0), x1 = std::min(c[0] + w, dims_[0] - 1);
        for (std::int64_t z = 0; z < dims_[2]; ++z) {
            for (std::int64_t y = y0; y <= y1; ++y) {
                if (!row_occupied(y, z)) continue;
                const std::size_t at = static_cast<std::size_t>((z * dims_[1] + y) * dims_[0]);
                append_within(q, start_[at + static_cast<std::size_t>(x0)],
                              start_[at + static_cast<std::size_t>(x1) + 1], kAll, cand);
            }
        }
    }
    std::nth_element(cand.begin(), cand.begin() + static_cast<std::ptrdiff_t>(k - 1), cand.end(), closer);
    // Then every point within the distance of the k-th of them.
    sphere_candidates(q, cand[k - 1].d2, cand);
    if (cand.size() < k) {  // cannot happen; should rounding ever defeat the reach, read everything
        cand.clear();
        append_within(q, 0, static_cast<std::uint32_t>(size()), kAll, cand);
    }
    std::nth_element(cand.begin(), cand.begin() + static_cast<std::ptrdiff_t>(k - 1), cand.end(), closer);
}

std::size_t PointGrid::nearest(const Eigen::Vector3d& q, std::size_t k, std::size_t* idx, double* d2) const {
    const std::size_t n = points_.size();
    if (k == 0 || n == 0) return 0;
    k = std::min(k, n);
    std::int64_t c[3];
    const double margin = locate(q, c);
    Best best{k, 0, idx, d2};
    std::size_t visited = 0;
    for (std::int64_t r = 0;; ++r) {
        bool whole = false;
        visited += walk_ring(c, r, dims_, start_, occupied_, whole, [&](std::uint32_t b, std::uint32_t e) {
            for (std::uint32_t j = b; j < e; ++j) best.offer(tree_distance(q, sorted_point(j)), order_[j]);
        });
        // Cells of the next ring lie at least r cells plus the margin away.
        const double reach = static_cast<double>(r) * cell_ + margin;
        if (best.size == k && best.worst() <= reach * reach) break;
        if (whole) break;  // the whole grid has been read
        if (visited > kMaxCellsPerQuery) {
            Candidates cand;
            far_candidates(q, c, k, cand);
            std::sort(cand.begin(), cand.begin() + static_cast<std::ptrdiff_t>(k),
                      [](const Candidate& a, const Candidate& b) { return a.d2 < b.d2; });
            for (std::size_t j = 0; j < k; ++j) {
                idx[j] = order_[cand[j].pos];
                d2[j] = cand[j].d2;
            }
            return k;
        }
    }
    best.sort();
    return best.size;
}

namespace {

// Sorts the candidates, all within squared distance `limit`, by squared
// distance: scattered into buckets of equal width, then insertion-sorted.
void bucket_sort(PointGrid::Candidates& cand, double limit) {
    constexpr std::size_t kBuckets = 64;
    const std::size_t n = cand.size();
    PointGrid::Candidate spare[kBucketSortMax];
    std::uint16_t bucket[kBucketSortMax];
    std::uint16_t start[kBuckets + 1] = {};
    const double scale = static_cast<double>(kBuckets) / limit;
    for (std::size_t j = 0; j < n; ++j) {
        const double b = cand[j].d2 * scale;
        bucket[j] = static_cast<std::uint16_t>(b < static_cast<double>(kBuckets - 1) ? b : kBuckets - 1);
        ++start[bucket[j] + 1];
    }
    for (std::size_t b = 0; b < kBuckets; ++b) start[b + 1] += start[b];
    for (std::size_t j = 0; j < n; ++j) spare[start[bucket[j]]++] = cand[j];
    for (std::size_t j = 0; j < n; ++j) {
        const PointGrid::Candidate c = spare[j];
        std::size_t at = j;
        for (; at > 0 && cand[at - 1].d2 > c.d2; --at) cand[at] = cand[at - 1];
        cand[at] = c;
    }
}

}  // namespace

PointGrid::Answer PointGrid::distinct_nearest(const Eigen::Vector3d& q, std::size_t k,
                                              Candidates& cand, double limit) const {
    cand.clear();
    k = std::min(k, size());
    if (k == 0) return Answer::exact;
    std::int64_t c[3];
    const double margin = locate(q, c);
    const auto closer = [](const Candidate& a, const Candidate& b) { return a.d2 < b.d2; };
    // Within the limit (widened up to three times if it holds fewer than k
    // points), else ring by ring around q's cell.
    for (int attempt = 0; attempt < 4 && limit < std::numeric_limits<double>::infinity(); ++attempt) {
        sphere_candidates(q, limit, cand);
        if (cand.size() >= k) {
            if (cand.size() > kBucketSortMax) {
                std::nth_element(cand.begin(), cand.begin() + static_cast<std::ptrdiff_t>(k - 1), cand.end(),
                                 closer);
            }
            break;
        }
        // Widened in small steps: a limit just short of k points (the k-th
        // neighbour's distance varies from point to point by some tens of
        // percent) gets a second try at half as much again, not four times the
        // area to scan and sort.
        limit *= 1.5;
    }
    if (cand.size() < k) {
        cand.clear();
        limit = std::numeric_limits<double>::infinity();
        std::size_t visited = 0;
        bool done = false;
        for (std::int64_t r = 0; !done; ++r) {
            bool whole = false;
            visited += walk_ring(c, r, dims_, start_, occupied_, whole, [&](std::uint32_t b, std::uint32_t e) {
                append_within(q, b, e, std::numeric_limits<double>::infinity(), cand);
            });
            if (cand.size() >= k) {
                std::nth_element(cand.begin(), cand.begin() + static_cast<std::ptrdiff_t>(k - 1), cand.end(),
                                 closer);
                // Every point outside the rings read so far lies farther than this.
                const double reach = std::max(0.0, static_cast<double>(r) * cell_ + margin - slack_);
                done = whole || cand[k - 1].d2 < reach * reach;
            } else {
                done = whole;
            }
            if (!done && visited > kMaxCellsPerQuery) {
                far_candidates(q, c, k, cand);
                done = true;
            }
        }
    }
    if (cand.size() <= kBucketSortMax && limit < std::numeric_limits<double>::infinity()) {
        // A few more candidates than k, spread evenly over [0, limit] in squared
        // distance on a surface: sorted by buckets of it, then by insertion.
        bucket_sort(cand, limit);
        for (std::size_t j = 1; j < std::min(k + 1, cand.size()); ++j) {
            if (cand[j].d2 == cand[j - 1].d2) return Answer::tie;
        }
        return Answer::exact;
    }
    const double kth = cand[k - 1].d2;
    for (std::size_t j = k; j < cand.size(); ++j) {
        if (cand[j].d2 == kth) return Answer::tie;
    }
    std::sort(cand.begin(), cand.begin() + static_cast<std::ptrdiff_t>(k), closer);
    for (std::size_t j = 1; j < k; ++j) {
        if (cand[j].d2 == cand[j - 1].d2) return Answer::tie;
    }
    return Answer::exact;
}

}  // namespace lsc::pc_point::detail
