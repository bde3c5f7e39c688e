// Scan rasteriser: spacing estimate, sample grid, gap test and the linear
// interpolation of depth and normals over a planar Delaunay triangulation.
//
// Neighbour queries use a uniform bucket grid over the x-y extent (about two
// points per bucket) searched ring by ring until no closer point can exist, so
// every distance is exact. Strongly clustered clouds, for which buckets would
// fill up unevenly, use a k-d tree instead. The triangulation is built on a
// thread of its own beside the spacing and the gap test, or, for clouds in a
// middle range of sizes, once they are worked out (triangulate_beside).
#include "imaging/rasterise.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <future>
#include <limits>
#include <nanoflann.hpp>
#include <sstream>
#include <string>

#include "base/count_text.h"
#include "base/error.h"
#include "base/memory.h"
#include "base/parallel.h"
#include "base/rounding.h"
#include "imaging/delaunay_fill.h"

namespace lsc::pc_image {
namespace {

using base::parallel_chunks;

constexpr const char* kStage = "Creating images";
constexpr double kInf = std::numeric_limits<double>::infinity();

[[noreturn]] void fail(const std::string& scan_id, const std::string& reason) {
    throw LscError(kStage, scan_id, reason);
}

/// Points sorted into square buckets of side cs covering the x-y extent.
struct BucketGrid {
    double x0 = 0, y0 = 0, cs = 1;
    std::size_t nx = 1, ny = 1;
    std::vector<std::uint32_t> start;  // nx * ny + 1 offsets into the arrays below
    std::vector<double> xs, ys;        // coordinates in bucket order
    std::vector<std::uint32_t> index;  // original point index in bucket order
    std::uint64_t load = 0;            // sum over buckets of count^2

    std::size_t bx(double x) const {
        const long long f = base::floor_to_ll((x - x0) / cs);
        return f <= 0 ? 0 : std::min(nx - 1, static_cast<std::size_t>(f));
    }
    std::size_t by(double y) const {
        const long long f = base::floor_to_ll((y - y0) / cs);
        return f <= 0 ? 0 : std::min(ny - 1, static_cast<std::size_t>(f));
    }

    /// Lower bound on the distance from (px, py) to any point outside the
    /// square of buckets at Chebyshev distance <= r from (bx, by); infinite when
    /// that square already covers the whole grid.
    double ring_bound(double px, double py, std::size_t bxi, std::size_t byi, std::size_t r) const {
        double b = kInf;
        if (bxi > r) b = std::min(b, px - (x0 + static_cast<double>(bxi - r) * cs));
        if (bxi + r + 1 < nx) b = std::min(b, x0 + static_cast<double>(bxi + r + 1) * cs - px);
        if (byi > r) b = std::min(b, py - (y0 + static_cast<double>(byi - r) * cs));
        if (byi + r + 1 < ny) b = std::min(b, y0 + static_cast<double>(byi + r + 1) * cs - py);
        return b * (1.0 - 1e-12);
    }

    /// Calls visit(k) for every point k (bucket order) in the buckets at
    /// Chebyshev distance exactly r from (bxi, byi).
    template <class Visit>
    void for_ring(std::size_t bxi, std::size_t byi, std::size_t r, Visit&& visit) const {
        const long long cx = static_cast<long long>(bxi), cy = static_cast<long long>(byi);
        const long long R = static_cast<long long>(r);
        const long long NX = static_cast<long long>(nx), NY = static_cast<long long>(ny);
        auto bucket = [&](long long x, long long y) {
            if (x < 0 || y < 0 || x >= NX || y >= NY) return;
            const std::size_t b = static_cast<std::size_t>(y * NX + x);
            for (std::uint32_t k = start[b]; k < start[b + 1]; ++k) visit(k);
        };
        if (R == 0) {
            bucket(cx, cy);
            return;
        }
        for (long long x = cx - R; x <= cx + R; ++x) {
            bucket(x, cy - R);
            bucket(x, cy + R);
        }
        for (long long y = cy - R + 1; y <= cy + R - 1; ++y) {
            bucket(cx - R, y);
            bucket(cx + R, y);
        }
    }
};

BucketGrid build_buckets(const std::vector<Eigen::Vector3d>& pts, double x_min, double y_min,
                         double ex, double ey) {
    BucketGrid g;
    const double n = static_cast<double>(pts.size());
    g.x0 = x_min;
    g.y0 = y_min;
    g.cs = std::sqrt(2.0 * ex * ey / n);
    // keep the bucket count near n / 2 even for long thin extents
    g.cs = std::max({g.cs, ex / (n / 2.0 + 1.0), ey / (n / 2.0 + 1.0)});
    g.nx = std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(ex / g.cs)));
    g.ny = std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(ey / g.cs)));
    const std::size_t nb = g.nx * g.ny;
    std::vector<std::uint32_t> bucket_of;
    base::assign_large(bucket_of, pts.size(), std::uint32_t{0});
    base::assign_large(g.start, nb + 1, std::uint32_t{0});
    for (std::size_t i = 0; i < pts.size(); ++i) {
        const std::size_t b = g.by(pts[i].y()) * g.nx + g.bx(pts[i].x());
        bucket_of[i] = static_cast<std::uint32_t>(b);
        ++g.start[b + 1];
    }
    for (std::size_t b = 0; b < nb; ++b) {
        const std::uint64_t c = g.start[b + 1];
        g.load += c * c;
        g.start[b + 1] += g.start[b];
    }
    std::vector<std::uint32_t> fill(g.start.begin(), g.start.end() - 1);
    base::assign_large(g.xs, pts.size(), 0.0);
    base::assign_large(g.ys, pts.size(), 0.0);
    base::assign_large(g.index, pts.size(), std::uint32_t{0});
    for (std::size_t i = 0; i < pts.size(); ++i) {
        const std::uint32_t k = fill[bucket_of[i]]++;
        g.xs[k] = pts[i].x();
        g.ys[k] = pts[i].y();
        g.index[k] = static_cast<std::uint32_t>(i);
    }
    return g;
}

/// Mean distance of every point to its 2nd..5th nearest points (itself first),
/// by the bucket grid.
std::vector<double> neighbour_spacing_buckets(const BucketGrid& g) {
    const std::size_t n = g.xs.size();
    std::vector<double> dist_nn;
    base::assign_large(dist_nn, n, 0.0);
    parallel_chunks(
        n,
        [&](std::size_t b, std::size_t e, unsigned) {
            for (std::size_t i = b; i < e; ++i) {
                const double px = g.xs[i], py = g.ys[i];
                const std::size_t bxi = g.bx(px), byi = g.by(py);
                std::array<double, 4> best{kInf, kInf, kInf, kInf};  // squared, ascending
                // Keeps the four smallest squared distances met, in order, without
                // branches (most points met are not among them, unpredictably).
                auto offer = [&](std::uint32_t k) {
                    const double dx = g.xs[k] - px, dy = g.ys[k] - py;
                    const double d2 = k == i ? kInf : dx * dx + dy * dy;
                    best[3] = std::min(best[3], std::max(best[2], d2));
                    best[2] = std::min(best[2], std::max(best[1], d2));
                    best[1] = std::min(best[1], std::max(best[0], d2));
                    best[0] = std::min(best[0], d2);
                };
                // Rings 0 and 1 first, as three runs of neighbouring buckets (the
                // buckets of a grid row are contiguous in bucket order): about two
                // points a bucket put the fourth neighbour inside them nearly
                // always. The kept distances are the four smallest of those met,
                // whatever the order, so this is the ring-by-ring search's result.
                const std::size_t cx0 = bxi > 0 ? bxi - 1 : 0, cx1 = std::min(g.nx - 1, bxi + 1);
                const std::size_t cy0 = byi > 0 ? byi - 1 : 0, cy1 = std::min(g.ny - 1, byi + 1);
                for (std::size_t y = cy0; y <= cy1; ++y) {
                    const std::uint32_t kb = g.start[y * g.nx + cx0],
                                        ke = g.start[y * g.nx + cx1 + 1];
                    for (std::uint32_t k = kb; k < ke; ++k) offer(k);
                }
                for (std::size_t r = 1;; ++r) {
                    if (r > 1) g.for_ring(bxi, byi, r, offer);
                    const double bound = g.ring_bound(px, py, bxi, byi, r);
                    if (bound == kInf || (best[3] < kInf && best[3] <= bound * bound)) break;
                }
                dist_nn[g.index[i]] = (std::sqrt(best[0]) + std::sqrt(best[1]) +
                                       std::sqrt(best[2]) + std::sqrt(best[3])) /
                                      4.0;
            }
        },
        1024);
    return dist_nn;
}

struct CloudXY {
    const std::vector<Eigen::Vector3d>& pts;
    std::size_t kdtree_get_point_count() const { return pts.size(); }
    double kdtree_get_pt(std::size_t i, std::size_t dim) const {
        return pts[i][static_cast<int>(dim)];
    }
    template <class BBox>
    bool kdtree_get_bbox(BBox&) const {
        return false;
    }
};

using TreeXY = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<double, CloudXY>,
                                                   CloudXY, 2, std::size_t>;

/// The same spacing by a k-d tree, for clouds that fill buckets unevenly.
std::vector<double> neighbour_spacing_kdtree(const std::vector<Eigen::Vector3d>& pts) {
    CloudXY cloud{pts};
    TreeXY tree(2, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(16));  // builds the index
    std::vector<double> dist_nn;
    base::assign_large(dist_nn, pts.size(), 0.0);
    parallel_chunks(
        pts.size(),
        [&](std::size_t b, std::size_t e, unsigned) {
            std::array<std::size_t, 5> idx;
            std::array<double, 5> d2;
            for (std::size_t i = b; i < e; ++i) {
                const double q[2] = {pts[i].x(), pts[i].y()};
                nanoflann::KNNResultSet<double, std::size_t> rs(5);
                rs.init(idx.data(), d2.data());
                tree.findNeighbors(rs, q, nanoflann::SearchParams());
                // The point itself is at distance 0, the smallest possible, so the
                // first entry is it or a coincident partner: either way 0.
                double sum = 0;
                for (int k = 1; k < 5; ++k) sum += std::sqrt(d2[k]);
                dist_nn[i] = sum / 4.0;
            }
        },
        1024);
    return dist_nn;
}

/// keep[cell] = 1 where some point lies within threshold of the cell's sample.
/// `pts` are the points of `g`; `clustered` says they fill its buckets unevenly.
std::vector<std::uint8_t> gap_test(const BucketGrid& g, const std::vector<Eigen::Vector3d>& pts,
                                   bool clustered, const detail::SampleGrid& grid,
                                   double threshold) {
    const std::size_t H = grid.H, W = grid.W;
    std::vector<std::uint8_t> keep;
    base::assign_large(keep, H * W, std::uint8_t{0});
    const double s = grid.s;
    const double reach = threshold / s;  // in cells
    const double n = static_cast<double>(g.xs.size());
    const double mark_cost = n * (2.0 * reach + 3.0) * (2.0 * reach + 3.0);
    const double query_cost = 20.0 * static_cast<double>(H) * static_cast<double>(W);

    if (mark_cost <= query_cost) {
        // Mark the cells around every point; each worker owns a band of rows.
        // The distance test is sqrt(dx^2 + dy^2) <= threshold, decided on the
        // squared distance where that is far from the threshold and by the root
        // only near it, so the marks are those of the root everywhere.
        // (At scales where the squares leave the normal range the root decides
        // every case.)
        const double t2 = threshold * threshold;
        const bool squares = t2 > 1e-290 && t2 < 1e290;
        const double t2_in = squares ? t2 * (1.0 - 1e-12) : -1.0;
        const double t2_out = squares ? t2 * (1.0 + 1e-12) : kInf;
        parallel_chunks(
            H,
            [&](std::size_t rb, std::size_t re, unsigned) {
                const auto band_lo = static_cast<long long>(rb),
                           band_hi = static_cast<long long>(re) - 1;
                const auto Hl = static_cast<long long>(H), Wl = static_cast<long long>(W);
                // Only points of the bucket rows near the band can reach it (the
                // margin covers the cell of slack on either side below).
                const double margin = threshold + 3.0 * s;
                const std::size_t row_lo = g.by(grid.y(re - 1) - margin);
                const std::size_t row_hi = g.by(grid.y(rb) + margin);
                const std::uint32_t first = g.start[row_lo * g.nx];
                const std::uint32_t last = g.start[(row_hi + 1) * g.nx];
                for (std::uint32_t i = first; i < last; ++i) {
                    const double px = g.xs[i], py = g.ys[i];
                    const long long k_lo = base::floor_to_ll((py - threshold - grid.y_min) / s) - 1;
                    const long long k_hi = base::ceil_to_ll((py + threshold - grid.y_min) / s) + 1;
                    const long long r_lo = std::max(band_lo, Hl - 1 - k_hi);
                    const long long r_hi = std::min(band_hi, Hl - 1 - k_lo);
                    if (r_lo > r_hi) continue;
                    const long long c_lo =
                        std::max(0LL, base::floor_to_ll((px - threshold - grid.x_min) / s) - 1);
                    const long long c_hi =
                        std::min(Wl - 1, base::ceil_to_ll((px + threshold - grid.x_min) / s) + 1);
                    for (long long r = r_lo; r <= r_hi; ++r) {
                        const double dy = grid.y(static_cast<std::size_t>(r)) - py;
                        const double dy2 = dy * dy;
                        // No cell of the row passes when dy alone is too far.
                        if (dy2 > t2_out || (dy2 >= t2_in && std::sqrt(dy2) > threshold)) continue;
                        auto within = [&](long long c) {
                            const double dx = grid.x(static_cast<std::size_t>(c)) - px;
                            const double d2 = dx * dx + dy2;
                            if (d2 < t2_in) return true;
                            if (d2 > t2_out) return false;
                            return std::sqrt(d2) <= threshold;
                        };
                        // The passing columns of a row form one run (the distance
                        // falls, then rises with c): find its ends, fill between.
                        long long a = c_lo, b = c_hi;
                        while (a <= b && !within(a)) ++a;
                        while (b > a && !within(b)) --b;
                        if (a <= b)
                            std::fill(keep.begin() + r * Wl + a, keep.begin() + r * Wl + b + 1, 1);
                    }
                }
            },
            8);
        return keep;
    }

    // Wide threshold: ask, for every cell, whether any point lies within it.
    if (clustered) {
        // A few far-flung points crowd the rest into a bucket or two, and the
        // ring search from every cell would visit them all (a 20,000-point scan
        // with one point thrown 40 thousand cells away spent 90 s here). The
        // nearest point by a k-d tree gives the same answer: the least squared
        // distance, summed the same way, then the same root.
        CloudXY cloud{pts};
        TreeXY tree(2, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(16));
        parallel_chunks(
            H,
            [&](std::size_t rb, std::size_t re, unsigned) {
                for (std::size_t r = rb; r < re; ++r) {
                    for (std::size_t c = 0; c < W; ++c) {
                        const double q[2] = {grid.x(c), grid.y(r)};
                        std::size_t nearest = 0;
                        double d2 = kInf;
                        nanoflann::KNNResultSet<double, std::size_t> rs(1);
                        rs.init(&nearest, &d2);
                        tree.findNeighbors(rs, q, nanoflann::SearchParams());
                        keep[r * W + c] = std::sqrt(d2) <= threshold ? 1 : 0;
                    }
                }
            },
            8);
        return keep;
    }
    parallel_chunks(
        H,
        [&](std::size_t rb, std::size_t re, unsigned) {
            for (std::size_t r = rb; r < re; ++r) {
                const double py = grid.y(r);
                const std::size_t byi = g.by(py);
                for (std::size_t c = 0; c < W; ++c) {
                    const double px = grid.x(c);
                    const std::size_t bxi = g.bx(px);
                    bool found = false;
                    for (std::size_t ring = 0; !found; ++ring) {
                        g.for_ring(bxi, byi, ring, [&](std::uint32_t k) {
                            const double dx = g.xs[k] - px, dy = g.ys[k] - py;
                            if (std::sqrt(dx * dx + dy * dy) <= threshold) found = true;
                        });
                        if (g.ring_bound(px, py, bxi, byi, ring) > threshold) break;
                    }
                    keep[r * W + c] = found ? 1 : 0;
                }
            }
        },
        8);
    return keep;
}

/// Whether the (x, y) of the points lie on one line (or at one place): their
/// extent across their principal direction is below kLineTolerance of their
/// extent along it. Measured in the points' own frame, the test gives the same
/// answer whether or not the cloud was turned before (turning a line by its
/// principal axes leaves it a width of rounding, some 1e-15 of its length).
/// 1e-9 lies far above rounding (1e-16 of a coordinate, or 1e-10 of a metre
/// for coordinates a million units from their origin) and far below any real
/// surface (a strip one micrometre wide and a kilometre long).
constexpr double kLineTolerance = 1e-9;

bool on_one_line(const std::vector<Eigen::Vector3d>& pts) {
    const double n = static_cast<double>(pts.size());
    double mx = 0, my = 0;
    for (const auto& p : pts) mx += p.x(), my += p.y();
    mx /= n;
    my /= n;
    double sxx = 0, syy = 0, sxy = 0;
    for (const auto& p : pts) {
        const double dx = p.x() - mx, dy = p.y() - my;
        sxx += dx * dx;
        syy += dy * dy;
        sxy += dx * dy;
    }
    // The principal direction is well defined for a line even where the
    // smaller variance itself is lost to rounding; extents are measured along
    // it and across it.
    const double angle = 0.5 * std::atan2(2.0 * sxy, sxx - syy);
    const double c = std::cos(angle), s = std::sin(angle);
    double a_lo = kInf, a_hi = -kInf, b_lo = kInf, b_hi = -kInf;
    for (const auto& p : pts) {
        const double dx = p.x() - mx, dy = p.y() - my;
        const double along = c * dx + s * dy, across = c * dy - s * dx;
        a_lo = std::min(a_lo, along);
        a_hi = std::max(a_hi, along);
        b_lo = std::min(b_lo, across);
        b_hi = std::max(b_hi, across);
    }
    const double length = std::max(a_hi - a_lo, b_hi - b_lo);
    const double width = std::min(a_hi - a_lo, b_hi - b_lo);
    return !(width > kLineTolerance * length);
}

constexpr const char* kOnOneLine =
    "all points lie on one line in x and y, so there is no surface to rasterise";

// What a scan holds at its fullest moments, measured by the peak resident size
// of whole runs (/usr/bin/time -v) and each stage's peak heap in use
// (LSC_STAGE_MEMORY), less the program's own 50 MB:
// - while rasterising: the cloud's points and normals (48 bytes a point), then
//   the neighbour buckets and spacings (32) or, once those are gone, the
//   triangle list (24) with the records of the two strips of the triangulation
//   under way (some 100 bytes a point of a strip, counted as 170, what an
//   earlier triangulation took); per cell the gap mask (which
//   becomes the valid bytes) and the depth raster (9 bytes), with the normals
//   as image bytes (6), for the archives of a large scan also the triangle
//   holding each cell (4), of a small one a whole normal map instead (24); a
//   coordinate map held (16) comes on top. (For the archives the coordinate
//   map is made while its archive is written, never held.) A generated carved
//   panel of 16M points (63.2M cells) held 2217 MB in use with arrays.
// - from the topo maps to the saved images, with the cloud gone: the depth
//   raster, both topo maps and the smoothing's work raster (32 bytes a cell)
//   beside the texture image (1; the normal image is saved before), then ever
//   less as each raster gives way to its colour codes (3 bytes); with arrays,
//   the archives' few pieces too. The same panel held at most 32 bytes a cell
//   in use there, 34 resident, with arrays or without.
// - the relief maps: the depth raster with the five maps and the multi-
//   directional hillshade (51 bytes a cell), then, the depth raster gone, the
//   maps with their images under way. A generated panel of 4M points (15.8M
//   cells) held 50 bytes a cell in use there, 55 resident.
// - reading a file: the points with their normals and the reader's own arrays
//   (the LAS reader's neighbour search for the normals, a mesh's triangles):
//   89.6 bytes a point in use for 16M LAS points, 91.9 for 100M, 94 a vertex
//   for PLY meshes of 1M and 8M vertices, 84 for a 1M-point PCD file.
// The figures below round these up.
constexpr double kBytesPerPoint = 80.0, kBytesPerStripPoint = 170.0;
constexpr double kReadingBytesPerPoint = 100.0;
constexpr double kRasterBytesPerCell = 9.0, kNormalSampleBytesPerCell = 6.0;
constexpr double kCellTriangleBytesPerCell = 4.0, kNormalMapBytesPerCell = 24.0;
constexpr double kCoordinateMapBytesPerCell = 16.0;
constexpr double kBytesPerCell = 44.0, kReliefBytesPerCell = 60.0;

/// Whether the triangulation of n points runs beside the spacing estimate and
/// the gap test, which keeps both cores busy through its serial steps (a
/// tenth of the raster's time at 500k points, some 7 s at 100M). It does for
/// clouds under 2M points, whose buckets and triangulation records come to
/// some 500 MB at most, and for clouds whose neighbour buckets and spacings
/// (32 bytes a point) and two strips under way weigh less than the rasters
/// that follow them (15 bytes a cell, about four cells a point): from some
/// 13M points on, where the strips are a sixteenth of the cloud each. In
/// between (the 2^20-point strips are then large beside the cloud) it waits.
// Clouds under this many points are small: they are triangulated beside the
// spacing estimate (triangulate_beside), and keep the memory their
// triangulation frees for their rasters.
constexpr std::size_t kSmallCloudPoints = std::size_t{1} << 21;

bool triangulate_beside(std::size_t n) {
    const double points = static_cast<double>(n);
    const double strips = static_cast<double>(detail::PlanarTriangulation::points_at_once(n));
    return n < kSmallCloudPoints ||
           32.0 * points + kBytesPerStripPoint * strips <=
               4.0 * (kRasterBytesPerCell + kNormalSampleBytesPerCell) * points;
}

std::string cells_text(double H, double W) {
    std::ostringstream t;
    t.precision(15);
    t << W << " × " << H << " cells";
    return t.str();
}

}  // namespace

double scan_memory_estimate(double H, double W, std::size_t n, const RasterUse& use) {
    const double cells = H * W;
    const double points = static_cast<double>(n);
    double per_cell = kRasterBytesPerCell;
    switch (use.normals) {
        case NormalOutput::Map: per_cell += kNormalMapBytesPerCell; break;
        case NormalOutput::Samples: per_cell += kNormalSampleBytesPerCell; break;
        case NormalOutput::SamplesAndSource:
            per_cell += kNormalSampleBytesPerCell + kCellTriangleBytesPerCell;
            break;
    }
    if (use.coordinate_map) per_cell += kCoordinateMapBytesPerCell;
    const double triangulated = static_cast<double>(detail::PlanarTriangulation::points_at_once(n));
    const double rasterising =
        points * kBytesPerPoint + triangulated * kBytesPerStripPoint + cells * per_cell;
    return std::max(rasterising, cells * (use.relief ? kReliefBytesPerCell : kBytesPerCell));
}

namespace {

void check_points_need(std::size_t n, double need, const base::MemoryBudget& budget,
                       const std::string& scan_id, const std::string& stage) {
    if (budget.bytes > 0 && need > static_cast<double>(budget.bytes)) {
        throw LscError(stage, scan_id,
                       "the point cloud has " + std::to_string(n) + " points (about " +
                           base::format_memory_size(need) + " for this scan); the limit is " +
                           base::format_memory_size(static_cast<double>(budget.bytes)) + " (" +
                           budget.source + ")");
    }
}

}  // namespace

void check_point_count(std::size_t n, const base::MemoryBudget& budget, const std::string& scan_id,
                       const std::string& stage) {
    check_points_need(n, scan_memory_estimate(0, 0, n), budget, scan_id, stage);
}

void check_declared_point_count(std::size_t n, bool may_shrink, const base::MemoryBudget& budget,
                                const std::string& scan_id, const std::string& stage) {
    const double reading = kReadingBytesPerPoint * static_cast<double>(n);
    check_points_need(n, may_shrink ? reading : std::max(reading, scan_memory_estimate(0, 0, n)),
                      budget, scan_id, stage);
}

void check_raster_size(double H, double W, std::size_t n, const RasterUse& use,
                       const base::MemoryBudget& budget, const std::string& scan_id) {
    const double cells = H * W;
    const double per_point = cells / static_cast<double>(std::max<std::size_t>(n, 1));
    const std::string points = std::to_string(n) + (n == 1 ? " point" : " points");
    if (per_point > kMaxCellsPerPoint) {
        std::ostringstream t;
        t << "the raster would be " << cells_text(H, W) << " for " << points << " ("
          << std::llround(std::min(per_point, 1e18)) << " cells per point); the limit is "
          << kMaxCellsPerPoint << " cells per point (scans of a surface hold 4 to 7): some "
          << "coordinates lie far from the others (a damaged file?)";
        fail(scan_id, t.str());
    }
    const double need = scan_memory_estimate(H, W, n, use);
    if (budget.bytes > 0 && need > static_cast<double>(budget.bytes)) {
        fail(scan_id, "the raster would be " + cells_text(H, W) + " (about " +
                          base::format_memory_size(need) + " for this scan) for " + points +
                          "; the limit is " +
                          base::format_memory_size(static_cast<double>(budget.bytes)) + " (" +
                          budget.source + ")");
    }
}

RasterResult generate_images(const std::vector<Eigen::Vector3d>& points,
                             const std::vector<Eigen::Vector3d>& normals,
                             const std::string& scan_id, bool with_coordinate_map,
                             const base::MemoryBudget& budget, NormalOutput normals_as,
                             bool relief) {
    const std::size_t n = points.size();
    if (n < 5)
        fail(scan_id,
             "the point cloud has " + base::count_text(n, "point", "points") + "; at least 5 are needed");
    if (normals.size() != n)
        fail(scan_id, "the point cloud has " + base::count_text(n, "point", "points") + " but " +
                          std::to_string(normals.size()) + " normals");
    if (n > detail::PlanarTriangulation::kMaxPoints) fail(scan_id, "too many points");
    double x_min = kInf, x_max = -kInf, y_min = kInf, y_max = -kInf;
    for (std::size_t i = 0; i < n; ++i) {
        if (!points[i].allFinite())
            fail(scan_id, "point " + std::to_string(i) + " has a non-finite coordinate");
        if (!normals[i].allFinite())
            fail(scan_id, "normal " + std::to_string(i) + " has a non-finite component");
        x_min = std::min(x_min, points[i].x());
        x_max = std::max(x_max, points[i].x());
        y_min = std::min(y_min, points[i].y());
        y_max = std::max(y_max, points[i].y());
    }
    const double ex = x_max - x_min, ey = y_max - y_min;
    if (!(ex > 0) || !(ey > 0) || on_one_line(points)) fail(scan_id, kOnOneLine);
    // The triangulation and the neighbour buckets grow with the points.
    check_point_count(n, budget, scan_id, kStage);

    // Most clouds are triangulated on a thread of their own beside the
    // spacing estimate and the gap test (triangulate_beside), the others after
    // them (see below). A scan that fails before the triangulation is needed
    // (a raster too large, say) stops it instead of waiting for it.
    using Triangulation = std::shared_ptr<const detail::PlanarTriangulation>;
    std::atomic<bool> stop_triangulation{false};
    std::future<Triangulation> beside;
    if (triangulate_beside(n)) {
        beside = std::async(std::launch::async, [&points, &stop_triangulation] {
            return Triangulation(std::make_shared<const detail::PlanarTriangulation>(
                points, true, 0, &stop_triangulation));
        });
    }
    struct StopUnlessTaken {
        std::atomic<bool>& stop;
        bool taken = false;
        ~StopUnlessTaken() {
            if (!taken) stop = true;  // before the future's destructor waits for the work
        }
    } stop_unless_taken{stop_triangulation};

    BucketGrid buckets = build_buckets(points, x_min, y_min, ex, ey);
    const bool clustered = buckets.load > 64ull * n;
    std::vector<double> dist_nn =
        clustered ? neighbour_spacing_kdtree(points) : neighbour_spacing_buckets(buckets);

    double sum = 0;
    for (double d : dist_nn) sum += d;
    const double pc_resolution = sum / static_cast<double>(n);
    double var = 0;
    for (double d : dist_nn) var += (d - pc_resolution) * (d - pc_resolution);
    const double sigma = std::sqrt(var / static_cast<double>(n));
    const double threshold = pc_resolution + 3.0 * sigma;
    std::vector<double>().swap(dist_nn);

    const double s = pc_resolution / 2.0;
    if (!(s > 0)) {
        fail(scan_id,
             "the point spacing is 0 (every point has four or more partners at the same x and y)");
    }
    const double wf = std::ceil(ex / s), hf = std::ceil(ey / s);
    check_raster_size(hf, wf, n, RasterUse{normals_as, with_coordinate_map, relief}, budget,
                      scan_id);
    detail::SampleGrid grid;
    grid.x_min = x_min;
    grid.y_min = y_min;
    grid.s = s;
    grid.W = static_cast<std::size_t>(wf);
    grid.H = static_cast<std::size_t>(hf);

    std::vector<std::uint8_t> keep = gap_test(buckets, points, clustered, grid, threshold);
    buckets = BucketGrid{};

    // The other clouds are triangulated once the spacing estimate and the gap
    // test are done (all three use both cores): the neighbour buckets and the
    // records of the triangulation under way are then never alive together,
    // and a raster too large for the budget is refused before the longest
    // step. The rasters are made once the triangulation has shrunk to its
    // triangle list, and the coordinate map (needed by no later step here)
    // once that is gone too.
    RasterResult out;
    out.pc_resolution = pc_resolution;
    out.grid = grid;
    {
        stop_unless_taken.taken = true;
        const Triangulation tri =
            beside.valid() ? beside.get() : std::make_shared<const detail::PlanarTriangulation>(points);
        if (tri->dimension() < 2)
            fail(scan_id, kOnOneLine);
        // What the triangulation of a large cloud freed goes back to the
        // system before the rasters take its place: they fill a few large
        // blocks, the freed memory lies in holes too small for them. A smaller
        // cloud keeps it (its rasters reuse it, and faulting it in again
        // would cost more time than the peak it saves: none at 1M points).
        if (n >= kSmallCloudPoints) base::release_free_memory();
        out.depth_map.H = grid.H;
        out.depth_map.W = grid.W;
        base::assign_large(out.depth_map.data, grid.H * grid.W, kNaN);
        if (normals_as == NormalOutput::Map) {
            out.normal_map.H = grid.H;
            out.normal_map.W = grid.W;
            base::assign_large(out.normal_map.data, 3 * grid.H * grid.W, kNaN);
            tri->fill(points, normals, grid, keep, out.depth_map, out.normal_map);
        } else {
            NormalSamples& ns = out.normal_samples;
            ns.colour.H = grid.H;
            ns.colour.W = grid.W;
            base::assign_large(ns.colour.data, 3 * grid.H * grid.W, std::uint8_t{0});
            base::assign_large(ns.luminance, grid.H * grid.W, std::uint16_t{0});
            // The gap mask becomes the valid bytes.
            ns.valid = std::move(keep);
            if (normals_as == NormalOutput::SamplesAndSource) {
                base::assign_large(out.cell_triangle, grid.H * grid.W,
                                   detail::PlanarTriangulation::kNoTriangle);
                tri->fill(points, normals, grid, ns.valid, out.depth_map, ns.colour, ns.luminance,
                          &out.cell_triangle);
                out.triangulation = tri;
            } else {
                tri->fill(points, normals, grid, ns.valid, out.depth_map, ns.colour, ns.luminance);
            }
        }
    }
    std::vector<std::uint8_t>().swap(keep);

    if (!with_coordinate_map) return out;
    out.pix_to_coords_map.H = grid.H;
    out.pix_to_coords_map.W = grid.W;
    base::size_large(out.pix_to_coords_map.data, 2 * grid.H * grid.W);
    // The values its archive view makes, so that the layout has one home.
    coordinate_map_view("data", grid).generate(0, out.pix_to_coords_map.data.size(),
                                               out.pix_to_coords_map.data.data());
    return out;
}

NpyView normal_map_view(const std::string& key, const RasterResult& raster,
                        const std::vector<Eigen::Vector3d>& points,
                        const std::vector<Eigen::Vector3d>& normals) {
    const SampleGrid& grid = raster.grid;
    const std::size_t cells = grid.H * grid.W;
    if (raster.cell_triangle.size() != cells || (cells > 0 && !raster.triangulation)) {
        throw LscError(kStage, key, "the raster keeps nothing to make its normal map from");
    }
    NpyView v{key, {grid.H, grid.W, 3}, nullptr, nullptr, 3 * grid.W};
    v.generate = [&raster, &points, &normals](std::size_t first, std::size_t count, double* out) {
        // Whole cells, a block at a time, from the one holding the first value;
        // the values asked for are copied out of them.
        constexpr std::size_t kBlockCells = 256;
        double block[3 * kBlockCells];
        for (std::size_t at = first, end = first + count; at < end;) {
            const std::size_t cell = at / 3;
            const std::size_t cells = std::min(kBlockCells, (end + 2) / 3 - cell);
            raster.triangulation->interpolated_normals(points, normals, raster.grid,
                                                       raster.cell_triangle.data(), cell, cells,
                                                       block);
            const std::size_t to = std::min(3 * cells, end - 3 * cell);
            out = std::copy(block + (at - 3 * cell), block + to, out);
            at = 3 * cell + to;
        }
    };
    return v;
}

}  // namespace lsc::pc_image
