// Outlier removal: points with too few neighbours within a radius tied to the
// scan's resolution are dropped.
//
// The criterion is exactly that of Open3D's radius outlier removal: a point is
// kept when a radius search around it, which finds the point itself, returns
// more than nb_points points. The library's k-d tree counts a point q as found
// around p when ((0 + dx * dx) + dy * dy) + dz * dz < radius * radius, with
// dx = p.x - q.x and so on, summed in that order; points exactly at the radius
// are not found. We count the same way, over a bucket grid of cell size just
// above the radius (the 27 cells around a point hold every candidate), and stop
// as soon as a point has enough neighbours, on all cores. Each thread writes
// whole bytes of its own range (the library's version records its verdicts in a
// std::vector<bool> written from several threads at once, which can lose
// verdicts where two threads' ranges meet).
//
// Clouds the grid cannot hold (non-finite coordinates, or an extent of millions
// of radii) go through Open3D's k-d tree, searched point by point.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "base/parallel.h"
#include "geometry/library.h"
#include "geometry/parallel.h"
#include "geometry/pc_mesh.h"
#include "base/error.h"

namespace lsc::pc_mesh {
namespace {

const char* const kStage = "Removing outliers";
constexpr std::size_t kNbPoints = 15;
constexpr double kRadiusFactor = 3.0;
const Eigen::Vector3d kOutlierColour(0.31, 0.14, 0.65);
const Eigen::Vector3d kInlierColour(0.8, 0.8, 0.8);

// Below this many points per thread a second thread costs more than it saves.
constexpr std::size_t kPointsPerThread = 20000;
// Grid cells per axis at most: keeps cell keys in 63 bits and cell indices exact.
constexpr std::int64_t kMaxCellsPerAxis = std::int64_t{1} << 20;

/// The library's squared distance, term by term in its order.
inline double squared_distance(const double* q, const double* p) {
    const double dx = q[0] - p[0];
    const double dy = q[1] - p[1];
    const double dz = q[2] - p[2];
    double d2 = 0.0;
    d2 += dx * dx;
    d2 += dy * dy;
    d2 += dz * dz;
    return d2;
}

std::vector<std::uint8_t> kd_tree_verdicts(const PointCloud& pcd, double radius) {
    const std::size_t n = pcd.points_.size();
    const std::vector<int> found =
        library::radius_counts(pcd.points_, radius, detail::workers_for(n, kPointsPerThread));
    std::vector<std::uint8_t> keep(n, 0);
    for (std::size_t i = 0; i < n; ++i) keep[i] = found[i] > static_cast<int>(kNbPoints) ? 1 : 0;
    return keep;
}

/// Points sorted into grid cells, cells numbered x fastest, then y, then z.
struct CellGrid {
    std::int64_t nx = 0, ny = 0, nz = 0;
    std::int64_t cells = 0;                     // nx * ny * nz
    detail::ScratchArray<std::array<double, 3>> points;  // in cell order
    detail::ScratchArray<std::uint32_t> original;        // input index of each sorted point
    // Occupied cells in order: key and first sorted point; one extra entry at the end.
    std::vector<std::int64_t> cell_key;
    std::vector<std::uint32_t> cell_start;
};

/// Sorts the points into cells of the given size; false when the grid would be
/// unreasonable (non-finite coordinates, too many cells along an axis).
bool build_grid(const PointCloud& pcd, double cell, CellGrid& grid) {
    const std::size_t n = pcd.points_.size();
    if (n >= std::size_t{0xffffffff}) return false;
    Eigen::Vector3d lo = pcd.points_[0], hi = pcd.points_[0];
    for (const Eigen::Vector3d& p : pcd.points_) {
        if (!std::isfinite(p(0)) || !std::isfinite(p(1)) || !std::isfinite(p(2))) return false;
        lo = lo.cwiseMin(p);
        hi = hi.cwiseMax(p);
    }
    std::array<std::int64_t, 3> dims{};
    for (int a = 0; a < 3; ++a) {
        const double cells = std::floor((hi(a) - lo(a)) / cell);
        if (!(cells < static_cast<double>(kMaxCellsPerAxis))) return false;
        dims[static_cast<std::size_t>(a)] = static_cast<std::int64_t>(cells) + 1;
    }
    grid.nx = dims[0];
    grid.ny = dims[1];
    grid.nz = dims[2];

    const unsigned workers = detail::workers_for(n, kPointsPerThread);
    detail::ScratchArray<std::int64_t> key(n);
    detail::for_shares(n, workers, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) {
            const Eigen::Vector3d& p = pcd.points_[i];
            std::array<std::int64_t, 3> c{};
            for (int a = 0; a < 3; ++a) {
                const auto v = static_cast<std::int64_t>((p(a) - lo(a)) / cell);
                c[static_cast<std::size_t>(a)] = std::min(v, dims[static_cast<std::size_t>(a)] - 1);
            }
            key[i] = (c[2] * grid.ny + c[1]) * grid.nx + c[0];
        }
    });

    // Order of the points by cell (stable): a counting sort when the cells are
    // few enough to count, a sort of the keys otherwise.
    // The occupied cells are counted on the way, so that their lists below take
    // no more room than they need.
    detail::ScratchArray<std::uint32_t> order(n);
    const std::int64_t all_cells = grid.nx * grid.ny * grid.nz;  // < 2^60
    grid.cells = all_cells;
    std::size_t occupied = 0;
    if (all_cells <= static_cast<std::int64_t>(4 * n + 4096)) {
        std::vector<std::uint32_t> start;
        base::assign_large(start, static_cast<std::size_t>(all_cells) + 1, std::uint32_t{0});
        for (std::size_t i = 0; i < n; ++i) ++start[static_cast<std::size_t>(key[i]) + 1];
        for (std::size_t c = 1; c < start.size(); ++c) {
            occupied += start[c] != 0;
            start[c] += start[c - 1];
        }
        for (std::size_t i = 0; i < n; ++i) {
            order[start[static_cast<std::size_t>(key[i])]++] = static_cast<std::uint32_t>(i);
        }
    } else {
        for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
        std::stable_sort(&order[0], &order[0] + n,
                         [&](std::uint32_t a, std::uint32_t b) { return key[a] < key[b]; });
        for (std::size_t s = 0; s < n; ++s) {
            occupied += s == 0 || key[order[s]] != key[order[s - 1]];
        }
    }

    // The cell lists, then the keys go before the sorted copy of the points comes.
    base::reserve_large(grid.cell_key, occupied + 1);
    base::reserve_large(grid.cell_start, occupied + 1);
    for (std::size_t s = 0; s < n; ++s) {
        const std::int64_t k = key[order[s]];
        if (grid.cell_key.empty() || grid.cell_key.back() != k) {
            grid.cell_key.push_back(k);
            grid.cell_start.push_back(static_cast<std::uint32_t>(s));
        }
    }
    key = detail::ScratchArray<std::int64_t>();

    grid.points = detail::ScratchArray<std::array<double, 3>>(n);
    grid.original = std::move(order);
    detail::for_shares(n, workers, [&](std::size_t b, std::size_t e) {
        for (std::size_t s = b; s < e; ++s) {
            const Eigen::Vector3d& p = pcd.points_[grid.original[s]];
            grid.points[s] = {p(0), p(1), p(2)};
        }
    });
    grid.cell_key.push_back(all_cells);
    grid.cell_start.push_back(static_cast<std::uint32_t>(n));
    return true;
}

std::vector<std::uint8_t> grid_verdicts(const CellGrid& grid, double radius) {
    const double r2 = radius * radius;
    const std::size_t n = grid.original.size();
    const std::size_t cells = grid.cell_key.size() - 1;
    std::vector<std::uint8_t> keep(n, 0);
    const unsigned workers = detail::workers_for(n, kPointsPerThread);
    detail::for_shares(cells, workers, [&](std::size_t c_begin, std::size_t c_end) {
        // Where each neighbour row's run starts and ends: the first occupied
        // cell at or after a key. Each such key is the cell's own key plus a
        // fixed offset (clamped to the grid), and the cells come in key order,
        // so each of the 18 lookups keeps a cursor that only moves forward:
        // a few steps, a binary search for a long jump. The last key is
        // grid.cells itself, so every lookup lands on an entry.
        std::array<std::size_t, 18> cursor{};
        const auto first_at_or_after = [&](std::size_t slot, std::int64_t k) {
            k = std::min(k, grid.cells);
            std::size_t at = cursor[slot];
            if (grid.cell_key[at] < k) {
                if (at + 8 < grid.cell_key.size() && grid.cell_key[at + 8] < k) {
                    at = static_cast<std::size_t>(
                        std::lower_bound(grid.cell_key.begin() + static_cast<std::ptrdiff_t>(at + 8),
                                         grid.cell_key.end(), k) -
                        grid.cell_key.begin());
                } else {
                    while (grid.cell_key[at] < k) ++at;
                }
            }
            cursor[slot] = at;
            return grid.cell_start[at];
        };
        std::array<std::pair<std::uint32_t, std::uint32_t>, 9> runs{};
        for (std::size_t c = c_begin; c < c_end; ++c) {
            const std::int64_t k = grid.cell_key[c];
            const std::int64_t ix = k % grid.nx;
            const std::int64_t iy = k / grid.nx % grid.ny;
            const std::int64_t iz = k / grid.nx / grid.ny;
            // The 3 x 3 rows of cells around this one, each a contiguous run of
            // sorted points (at the grid's x edges a run may take in a cell of the
            // next or previous row: harmless, the distance test decides). The
            // middle row first: most neighbours are there.
            std::size_t n_runs = 0, slot = 0;
            for (const std::int64_t dz : {0, -1, 1}) {
                const std::int64_t z = iz + dz;
                for (const std::int64_t dy : {0, -1, 1}) {
                    const std::int64_t y = iy + dy;
                    slot += 2;
                    if (z < 0 || z >= grid.nz || y < 0 || y >= grid.ny) continue;
                    const std::int64_t row = (z * grid.ny + y) * grid.nx + ix;
                    const std::uint32_t b = first_at_or_after(slot - 2, std::max<std::int64_t>(row - 1, 0));
                    const std::uint32_t e = first_at_or_after(slot - 1, row + 2);
                    if (b < e) runs[n_runs++] = {b, e};
                }
            }
            for (std::uint32_t s = grid.cell_start[c]; s < grid.cell_start[c + 1]; ++s) {
                const double* q = grid.points[s].data();
                // Whole runs at a time, without a branch per candidate.
                std::size_t found = 0;
                for (std::size_t r = 0; r < n_runs && found <= kNbPoints; ++r) {
                    for (std::uint32_t t = runs[r].first; t < runs[r].second; ++t) {
                        found += squared_distance(q, grid.points[t].data()) < r2;
                    }
                }
                keep[grid.original[s]] = found > kNbPoints ? 1 : 0;
            }
        }
    });
    return keep;
}

// One byte a point: 1 where it is kept.
std::vector<std::uint8_t> radius_verdicts(const PointCloud& pcd, double radius) {
    if (pcd.points_.empty()) return {};
    CellGrid grid;
    // A little over the radius, so that rounding in the cell numbers can never
    // put a point within the radius two cells away.
    if (build_grid(pcd, radius * (1 + 1e-6), grid)) return grid_verdicts(grid, radius);
    return kd_tree_verdicts(pcd, radius);
}

std::vector<std::size_t> kept_indices(const std::vector<std::uint8_t>& keep) {
    std::vector<std::size_t> kept;
    base::reserve_large(kept, static_cast<std::size_t>(std::count(keep.begin(), keep.end(), 1)));
    for (std::size_t i = 0; i < keep.size(); ++i) {
        if (keep[i]) kept.push_back(i);
    }
    return kept;
}

// Moves the kept entries of a per-point array to its front, in their order,
// and drops the rest (its storage stays, so nothing is copied twice). An array
// that does not hold one entry a point is dropped whole, as a selection drops it.
template <class T, class Alloc>
void compact(std::vector<T, Alloc>& values, const std::vector<std::uint8_t>& keep) {
    if (values.size() != keep.size()) {
        std::vector<T, Alloc>().swap(values);
        return;
    }
    std::size_t k = 0;
    for (std::size_t i = 0; i < keep.size(); ++i) {
        if (!keep[i]) continue;
        if (k != i) values[k] = values[i];
        ++k;
    }
    values.resize(k);
}

/// The library's selection by sorted, distinct indices (points, and normals
/// and colours where the cloud has one per point), copied on all cores.
std::shared_ptr<PointCloud> select_sorted(const PointCloud& pcd, const std::vector<std::size_t>& ind) {
    auto out = std::make_shared<PointCloud>();
    const std::size_t k = ind.size();
    const bool normals = pcd.HasNormals(), colours = pcd.HasColors();
    base::size_large(out->points_, k);
    if (normals) base::size_large(out->normals_, k);
    if (colours) base::size_large(out->colors_, k);
    detail::for_shares(k, detail::workers_for(k, kPointsPerThread), [&](std::size_t b, std::size_t e) {
        for (std::size_t j = b; j < e; ++j) {
            const std::size_t i = ind[j];
            out->points_[j] = pcd.points_[i];
            if (normals) out->normals_[j] = pcd.normals_[i];
            if (colours) out->colors_[j] = pcd.colors_[i];
        }
    });
    return out;
}

// The outlier preview: kept points light grey, removed points purple, every
// input point exactly once. Only these two preview copies are painted.
void display_inlier_outlier(const PointCloud& cloud, const std::vector<std::size_t>& ind) {
    std::shared_ptr<PointCloud> inlier_cloud = select_sorted(cloud, ind);
    std::vector<std::size_t> others;
    others.reserve(cloud.points_.size() - ind.size());
    for (std::size_t i = 0, j = 0; i < cloud.points_.size(); ++i) {
        if (j < ind.size() && ind[j] == i) {
            ++j;
        } else {
            others.push_back(i);
        }
    }
    std::shared_ptr<PointCloud> outlier_cloud = select_sorted(cloud, others);
    paint_uniform_colour(*outlier_cloud, kOutlierColour);
    paint_uniform_colour(*inlier_cloud, kInlierColour);
    visualize_point_clouds({inlier_cloud, outlier_cloud}, "Outliers");
}

// The search radius for a resolution, checked.
double search_radius(double resolution) {
    const double radius = kRadiusFactor * resolution;
    if (!std::isfinite(radius) || radius <= 0) {
        throw LscError(kStage, "",
                       "the outlier search radius (3 x resolution) must be a positive number, "
                       "resolution is " + std::to_string(resolution));
    }
    return radius;
}

// Runs `work`, reporting any failure but our own as a failure of this stage.
template <class Work>
auto in_stage(Work&& work) {
    try {
        return work();
    } catch (const LscError&) {
        throw;
    } catch (const std::exception& e) {
        throw LscError(kStage, "", e.what());
    }
}

}  // namespace

std::shared_ptr<PointCloud> noise_removal(const PointCloud& pcd, double resolution,
                                          bool visualize) {
    const double radius = search_radius(resolution);
    std::vector<std::size_t> ind;
    std::shared_ptr<PointCloud> cleaned = in_stage([&] {
        ind = kept_indices(radius_verdicts(pcd, radius));
        // Keeps the points' order, normals and colours.
        return select_sorted(pcd, ind);
    });
    if (visualize) display_inlier_outlier(pcd, ind);
    return cleaned;
}

void remove_noise(PointCloud& pcd, double resolution, bool visualize) {
    const double radius = search_radius(resolution);
    const std::vector<std::uint8_t> keep = in_stage([&] { return radius_verdicts(pcd, radius); });
    if (visualize) display_inlier_outlier(pcd, kept_indices(keep));
    compact(pcd.points_, keep);
    compact(pcd.normals_, keep);
    compact(pcd.colors_, keep);
}

}  // namespace lsc::pc_mesh
