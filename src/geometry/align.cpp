// Principal-axis alignment: moves a scan into its own principal-axis frame,
// turns it about z for the most elongated bounding rectangle and turns every
// normal towards +z.
#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>
#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <limits>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "geometry/pc_mesh.h"
#include "base/count_text.h"
#include "base/error.h"
#include "base/parallel.h"

namespace lsc::pc_mesh {
namespace {

const char* const kStage = "Transforming point cloud";
constexpr std::size_t kPcaBatch = 1000;
constexpr int kAngles = 180;  // whole degrees 0..179; d + 180 gives the same extents
constexpr std::size_t kSearchBlock = 1024;
constexpr std::size_t kParallelMinPoints = 50000;

std::size_t worker_count(std::size_t items) {
    if (items < kParallelMinPoints) return 1;
    return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
}

// Runs fn(part, begin, end) over `parts` contiguous slices of [0, n).
template <class Fn>
void run_parts(std::size_t n, std::size_t parts, const Fn& fn) {
    base::run_workers(static_cast<unsigned>(std::max<std::size_t>(parts, 1)), [&](unsigned t) {
        fn(std::size_t{t}, n * t / parts, n * (t + 1) / parts);
    });
}

// Step 4: a point in the principal-axis frame (rows of C are the axes).
inline Eigen::Vector3d project(const Eigen::Matrix3d& C, const Eigen::Vector3d& mean,
                               const Eigen::Vector3d& p) {
    const Eigen::Vector3d d = p - mean;
    return {C.row(0).dot(d), C.row(1).dot(d), C.row(2).dot(d)};
}

// ---------------------------------------------------------------------------
// Principal component analysis fed in batches.
//
// Each batch contributes its count, mean and centred scatter matrix; batches
// are merged with the pairwise update of Chan et al., which is exact: the
// merged mean and scatter equal those of the whole cloud up to rounding, so
// the axes equal those of a whole-cloud analysis. Working memory is one batch.

struct Moments {
    double n = 0;
    Eigen::Vector3d mean = Eigen::Vector3d::Zero();
    Eigen::Matrix3d scatter = Eigen::Matrix3d::Zero();
};

void merge(Moments& acc, const Moments& b) {
    if (b.n == 0) return;
    if (acc.n == 0) {
        acc = b;
        return;
    }
    const double n = acc.n + b.n;
    const Eigen::Vector3d delta = b.mean - acc.mean;
    acc.scatter += b.scatter + (delta * delta.transpose()) * (acc.n * b.n / n);
    acc.mean += delta * (b.n / n);
    acc.n = n;
}

Moments batch_moments(const std::vector<Eigen::Vector3d>& pts, std::size_t begin,
                      std::size_t end) {
    Moments m;
    m.n = static_cast<double>(end - begin);
    for (std::size_t i = begin; i < end; ++i) m.mean += pts[i];
    m.mean /= m.n;
    for (std::size_t i = begin; i < end; ++i) {
        const Eigen::Vector3d d = pts[i] - m.mean;
        m.scatter.noalias() += d * d.transpose();
    }
    return m;
}

struct Pca {
    Eigen::Matrix3d components;  // rows, by decreasing variance
    Eigen::Vector3d mean;
};

Pca batched_pca(const std::vector<Eigen::Vector3d>& pts) {
    Moments acc;
    for (std::size_t b = 0; b < pts.size(); b += kPcaBatch) {
        merge(acc, batch_moments(pts, b, std::min(pts.size(), b + kPcaBatch)));
    }
    if (!acc.mean.allFinite() || !acc.scatter.allFinite()) {
        throw LscError(kStage, "", "the point cloud holds non-finite coordinates");
    }
    // Eigenvalues come in increasing order: the largest variance is the last column.
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(acc.scatter);
    if (solver.info() != Eigen::Success) {
        throw LscError(kStage, "", "the principal axes of the point cloud cannot be found");
    }
    Pca pca;
    pca.mean = acc.mean;
    for (int k = 0; k < 3; ++k) {
        Eigen::Vector3d c = solver.eigenvectors().col(2 - k).normalized();
        // Sign convention of the usual incremental PCA (scikit-learn's svd_flip
        // with u_based_decision=False, applied to the rows of Vt): the entry of
        // largest magnitude in each component is made positive, the first such
        // entry on a tie.
        Eigen::Index largest = 0;
        for (Eigen::Index j = 1; j < 3; ++j) {
            if (std::abs(c[j]) > std::abs(c[largest])) largest = j;
        }
        if (c[largest] < 0) c = -c;
        pca.components.row(k) = c.transpose();
    }
    return pca;
}

// ---------------------------------------------------------------------------
// Angle search: extents of the projected x and y turned by every whole degree.
// Only the four extremes per angle are kept, never a turned copy of the cloud.
//
// Only points on the boundary of the projection's convex hull can be extreme
// at any angle. A cheap first pass finds the extreme points in 16 directions;
// they span a convex polygon inside the hull, and every point lying deeper than
// a small margin inside that polygon is dropped: at any angle some polygon
// corner (itself a point of the cloud) lies farther out by at least the margin,
// far more than rounding can bridge. The extremes, and so the chosen angle, are
// exactly those of a search over all points; for a scan panel only a thin band
// along its outline is left to search.

constexpr int kProbeDirections = 8;  // every 22.5 degrees, both senses

struct Candidates {
    Eigen::ArrayXd x, y;
};

Candidates boundary_candidates(const std::vector<Eigen::Vector3d>& pts, const Eigen::Matrix3d& C,
                               const Eigen::Vector3d& mean) {
    const std::size_t n = pts.size();
    auto xy = [&](std::size_t i) {
        const Eigen::Vector3d q = project(C, mean, pts[i]);
        return Eigen::Vector2d(q.x(), q.y());
    };
    std::array<double, kProbeDirections> ux, uy;
    for (int k = 0; k < kProbeDirections; ++k) {
        const double a = k * std::numbers::pi / kProbeDirections;
        ux[k] = std::cos(a);
        uy[k] = std::sin(a);
    }
    // The extremes in each direction, the first point reaching each: every
    // core takes a run of points, and the runs are joined in order.
    struct Support {
        std::array<double, kProbeDirections> lo, hi;
        std::array<std::size_t, kProbeDirections> ilo{}, ihi{};
        Support() {
            lo.fill(std::numeric_limits<double>::infinity());
            hi.fill(-std::numeric_limits<double>::infinity());
        }
        void take(double v, int k, std::size_t i) {
            if (v > hi[k]) {
                hi[k] = v;
                ihi[k] = i;
            }
            if (v < lo[k]) {
                lo[k] = v;
                ilo[k] = i;
            }
        }
    };
    const std::size_t threads = worker_count(n);
    std::vector<Support> found(threads);
    run_parts(n, threads, [&](std::size_t t, std::size_t begin, std::size_t end) {
        Support& s = found[t];
        for (std::size_t i = begin; i < end; ++i) {
            const Eigen::Vector2d q = xy(i);
            for (int k = 0; k < kProbeDirections; ++k) s.take(ux[k] * q.x() + uy[k] * q.y(), k, i);
        }
    });
    Support all;
    for (const Support& s : found) {
        for (int k = 0; k < kProbeDirections; ++k) {
            if (s.hi[k] > all.hi[k]) {
                all.hi[k] = s.hi[k];
                all.ihi[k] = s.ihi[k];
            }
            if (s.lo[k] < all.lo[k]) {
                all.lo[k] = s.lo[k];
                all.ilo[k] = s.ilo[k];
            }
        }
    }
    const auto& lo = all.lo;
    const auto& hi = all.hi;
    const auto& ilo = all.ilo;
    const auto& ihi = all.ihi;
    // Support points in order of increasing direction run counter-clockwise
    // round the hull: maxima for 0..157.5 degrees, then minima (180..337.5).
    std::vector<Eigen::Vector2d> poly;
    auto push = [&](std::size_t i) {
        const Eigen::Vector2d v = xy(i);
        if (poly.empty() || poly.back() != v) poly.push_back(v);
    };
    for (int k = 0; k < kProbeDirections; ++k) push(ihi[k]);
    for (int k = 0; k < kProbeDirections; ++k) push(ilo[k]);
    while (poly.size() > 1 && poly.back() == poly.front()) poly.pop_back();

    // Inward unit normals and offsets of the polygon's edges.
    std::vector<Eigen::Vector3d> edges;  // (nx, ny, offset)
    for (std::size_t j = 0; poly.size() >= 3 && j < poly.size(); ++j) {
        const Eigen::Vector2d d = poly[(j + 1) % poly.size()] - poly[j];
        const Eigen::Vector2d inward = Eigen::Vector2d(-d.y(), d.x()).normalized();
        edges.emplace_back(inward.x(), inward.y(), inward.dot(poly[j]));
    }
    double scale = 0;
    for (int k = 0; k < kProbeDirections; ++k) {
        scale = std::max({scale, std::abs(lo[k]), std::abs(hi[k]), hi[k] - lo[k]});
    }
    const double margin = 1e-9 * scale;

    // The points left, in their order: each core keeps those of its run, and
    // the runs are joined in order.
    std::vector<std::vector<Eigen::Vector2d>> left(threads);
    run_parts(n, threads, [&](std::size_t t, std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const Eigen::Vector2d q = xy(i);
            bool deep_inside = !edges.empty();
            for (const Eigen::Vector3d& e : edges) {
                if (!(e.x() * q.x() + e.y() * q.y() - e.z() >= margin)) {
                    deep_inside = false;
                    break;
                }
            }
            if (!deep_inside) left[t].push_back(q);
        }
    });
    Eigen::Index kept = 0;
    for (const auto& part : left) kept += static_cast<Eigen::Index>(part.size());
    Candidates c;
    c.x.resize(kept);
    c.y.resize(kept);
    Eigen::Index at = 0;
    for (const auto& part : left) {
        for (const Eigen::Vector2d& q : part) {
            c.x[at] = q.x();
            c.y[at] = q.y();
            ++at;
        }
    }
    return c;
}

struct Extents {
    std::array<double, kAngles> xmin, xmax, ymin, ymax;
    Extents() {
        xmin.fill(std::numeric_limits<double>::infinity());
        ymin.fill(std::numeric_limits<double>::infinity());
        xmax.fill(-std::numeric_limits<double>::infinity());
        ymax.fill(-std::numeric_limits<double>::infinity());
    }
    void merge(const Extents& o) {
        for (int d = 0; d < kAngles; ++d) {
            xmin[d] = std::min(xmin[d], o.xmin[d]);
            xmax[d] = std::max(xmax[d], o.xmax[d]);
            ymin[d] = std::min(ymin[d], o.ymin[d]);
            ymax[d] = std::max(ymax[d], o.ymax[d]);
        }
    }
};

double angle_radians(int d) { return static_cast<double>(d) * std::numbers::pi / 180.0; }

// Points are visited in blocks that stay in cache while all angles are evaluated.
void search_range(const Candidates& c, Eigen::Index begin, Eigen::Index end,
                  const std::array<double, kAngles>& cs, const std::array<double, kAngles>& sn,
                  Extents& ext) {
    Eigen::ArrayXd rot(static_cast<Eigen::Index>(kSearchBlock));
    for (Eigen::Index b = begin; b < end; b += static_cast<Eigen::Index>(kSearchBlock)) {
        const Eigen::Index len = std::min(static_cast<Eigen::Index>(kSearchBlock), end - b);
        const auto x = c.x.segment(b, len);
        const auto y = c.y.segment(b, len);
        auto r = rot.head(len);
        for (int d = 0; d < kAngles; ++d) {
            r = cs[d] * x - sn[d] * y;
            ext.xmin[d] = std::min(ext.xmin[d], r.minCoeff());
            ext.xmax[d] = std::max(ext.xmax[d], r.maxCoeff());
            r = sn[d] * x + cs[d] * y;
            ext.ymin[d] = std::min(ext.ymin[d], r.minCoeff());
            ext.ymax[d] = std::max(ext.ymax[d], r.maxCoeff());
        }
    }
}

// The whole degree whose turn gives the largest x extent / y extent.
//
// A y extent of zero at some angle (the projection is a line along x there)
// gives an infinite ratio, which wins; the first such angle is taken. Only when
// the y extent is zero at every angle (all points project onto one spot) is
// there nothing to choose, and the scan fails. Among equal ratios the smallest
// angle wins.
int best_angle(const std::vector<Eigen::Vector3d>& pts, const Eigen::Matrix3d& C,
               const Eigen::Vector3d& mean, const std::array<double, kAngles>& cs,
               const std::array<double, kAngles>& sn) {
    const Candidates cand = boundary_candidates(pts, C, mean);
    const std::size_t threads = worker_count(static_cast<std::size_t>(cand.x.size()));
    std::vector<Extents> parts(threads);
    run_parts(static_cast<std::size_t>(cand.x.size()), threads,
              [&](std::size_t t, std::size_t begin, std::size_t end) {
                  search_range(cand, static_cast<Eigen::Index>(begin),
                               static_cast<Eigen::Index>(end), cs, sn, parts[t]);
              });
    for (std::size_t t = 1; t < threads; ++t) parts[0].merge(parts[t]);
    const Extents& ext = parts[0];

    int best = -1;
    double best_ratio = -1.0;
    for (int d = 0; d < kAngles; ++d) {
        const double width = ext.xmax[d] - ext.xmin[d];
        const double height = ext.ymax[d] - ext.ymin[d];
        if (!(height > 0)) {
            if (width > 0 && best_ratio < std::numeric_limits<double>::infinity()) {
                best = d;
                best_ratio = std::numeric_limits<double>::infinity();
            }
            continue;
        }
        const double ratio = width / height;
        if (ratio > best_ratio) {
            best = d;
            best_ratio = ratio;
        }
    }
    if (best < 0) {
        throw LscError(kStage, "",
                       "degenerate projection: all points fall on one spot of the x-y plane");
    }
    return best;
}

}  // namespace

std::pair<std::vector<double>, std::vector<double>> rotate(const std::vector<double>& x_arr,
                                                           const std::vector<double>& y_arr,
                                                           double angle) {
    if (x_arr.size() != y_arr.size()) {
        throw LscError(kStage, "",
                       "cannot rotate " + std::to_string(x_arr.size()) + " x values with " +
                           std::to_string(y_arr.size()) + " y values");
    }
    const double c = std::cos(angle);
    const double s = std::sin(angle);
    std::vector<double> x_rot(x_arr.size()), y_rot(y_arr.size());
    for (std::size_t i = 0; i < x_arr.size(); ++i) {
        x_rot[i] = c * x_arr[i] - s * y_arr[i];
        y_rot[i] = s * x_arr[i] + c * y_arr[i];
    }
    return {std::move(x_rot), std::move(y_rot)};
}

namespace {

// The alignment of `pcd` into `out`, which may be `pcd` itself: each point and
// normal is read before its own place is written.
TransformResult transform_into(const PointCloud& pcd, std::shared_ptr<PointCloud> out,
                               bool visualize) {
    const std::vector<Eigen::Vector3d>& pts = pcd.points_;
    const std::size_t n = pts.size();
    if (n < 3) {
        throw LscError(kStage, "",
                       "the point cloud has " + base::count_text(n, "point", "points") +
                           "; at least three are needed to find its principal axes");
    }
    if (pcd.normals_.size() != n) {
        throw LscError(kStage, "",
                       "the point cloud has " + base::count_text(n, "point", "points") + " but " +
                           std::to_string(pcd.normals_.size()) + " normals");
    }

    // 1. Principal axes and mean.
    const Pca pca = batched_pca(pts);
    Eigen::Vector3d c0 = pca.components.row(0).transpose();
    Eigen::Vector3d c1 = pca.components.row(1).transpose();
    Eigen::Vector3d c2 = pca.components.row(2).transpose();

    // 2. Handedness: make (c0, c1, c2) right-handed.
    if (c2.dot(c0.cross(c1)) < 0) c2 = -c2;

    // 3. Orientation: the third axis faces the side of the mean normal. Negating
    // c0 and c2 together is a half-turn about c1, so the frame stays right-handed.
    Eigen::Vector3d normal_sum = Eigen::Vector3d::Zero();
    for (const Eigen::Vector3d& nrm : pcd.normals_) normal_sum += nrm;
    const Eigen::Vector3d mean_normal = normal_sum / static_cast<double>(n);
    if (c2.dot(mean_normal) < 0) {
        c0 = -c0;
        c2 = -c2;
    }

    TransformResult result;
    result.components.row(0) = c0.transpose();
    result.components.row(1) = c1.transpose();
    result.components.row(2) = c2.transpose();
    result.mean = pca.mean;
    const Eigen::Matrix3d& C = result.components;

    // 5. Angle search over whole degrees, on the projected points (step 4),
    // which are computed on the fly here.
    std::array<double, kAngles> cs, sn;
    for (int d = 0; d < kAngles; ++d) {
        cs[d] = std::cos(angle_radians(d));
        sn[d] = std::sin(angle_radians(d));
    }
    const int angle = best_angle(pts, C, pca.mean, cs, sn);

    // 4. and 6.-8. Projection (normals are not centred), turn about z, normals
    // towards +z, extents: one pass that writes the output cloud. Writing fresh
    // memory is the main cost here, so it is shared among threads.
    const double c = cs[angle];
    const double s = sn[angle];
    out->points_.resize(n);
    out->normals_.resize(n);
    struct Part {
        Eigen::Vector3d lo = Eigen::Vector3d::Constant(std::numeric_limits<double>::infinity());
        Eigen::Vector3d hi = Eigen::Vector3d::Constant(-std::numeric_limits<double>::infinity());
        std::int64_t flipped = 0;
    };
    std::vector<Part> parts(worker_count(n));
    run_parts(n, parts.size(), [&](std::size_t t, std::size_t begin, std::size_t end) {
        Part& part = parts[t];
        for (std::size_t i = begin; i < end; ++i) {
            Eigen::Vector3d p = project(C, pca.mean, pts[i]);
            const double px = p.x();
            p.x() = c * px - s * p.y();
            p.y() = s * px + c * p.y();
            part.lo = part.lo.cwiseMin(p);
            part.hi = part.hi.cwiseMax(p);
            out->points_[i] = p;

            const Eigen::Vector3d& in_n = pcd.normals_[i];
            Eigen::Vector3d nrm(C.row(0).dot(in_n), C.row(1).dot(in_n), C.row(2).dot(in_n));
            const double nx = nrm.x();
            nrm.x() = c * nx - s * nrm.y();
            nrm.y() = s * nx + c * nrm.y();
            if (nrm.z() < 0) {
                nrm = -nrm;
                ++part.flipped;
            }
            out->normals_[i] = nrm;
        }
    });
    Eigen::Vector3d lo = parts[0].lo, hi = parts[0].hi;
    std::int64_t flipped = 0;
    for (const Part& part : parts) {
        lo = lo.cwiseMin(part.lo);
        hi = hi.cwiseMax(part.hi);
        flipped += part.flipped;
    }

    result.rot_z_cc_deg = angle;
    result.scan_stats.width = hi.x() - lo.x();
    result.scan_stats.height = hi.y() - lo.y();
    result.scan_stats.depth = hi.z() - lo.z();
    result.scan_stats.rot_z_cc_deg = angle;
    result.scan_stats.n_wrong_n_dir = flipped;
    result.pcd = std::move(out);

    if (visualize) visualize_point_clouds({result.pcd}, "Final Point Cloud");
    return result;
}

}  // namespace

TransformResult transform_point_cloud(const PointCloud& pcd, bool visualize) {
    return transform_into(pcd, std::make_shared<PointCloud>(), visualize);
}

TransformResult transform_in_place(std::shared_ptr<PointCloud> pcd, bool visualize) {
    std::vector<Eigen::Vector3d>().swap(pcd->colors_);
    const PointCloud& input = *pcd;
    return transform_into(input, std::move(pcd), visualize);
}

}  // namespace lsc::pc_mesh
