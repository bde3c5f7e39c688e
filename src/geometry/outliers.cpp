// Outlier removal: points with too few neighbours within a radius tied to the
// scan's resolution are dropped.
//
// The criterion is exactly that of Open3D's radius outlier removal (a point is
// kept when a radius search around it, which finds the point itself, returns
// more than nb_points points), run over Open3D's own k-d tree. We drive the
// searches ourselves because the library's version records its per-point
// verdicts in a std::vector<bool> written from several threads at once, which
// can lose verdicts where two threads' ranges meet; here each thread writes
// whole bytes of its own range.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include <open3d/geometry/KDTreeFlann.h>

#include "geometry/pc_mesh.h"
#include "imaging/error.h"

namespace lsc::pc_mesh {
namespace {

const char* const kStage = "Removing outliers";
constexpr std::size_t kNbPoints = 15;
constexpr double kRadiusFactor = 3.0;
const Eigen::Vector3d kOutlierColour(0.31, 0.14, 0.65);
const Eigen::Vector3d kInlierColour(0.8, 0.8, 0.8);

// Below this many points a second thread costs more than it saves.
constexpr std::size_t kParallelMinPoints = 20000;

std::vector<std::size_t> radius_inliers(const PointCloud& pcd, double radius) {
    const std::size_t n = pcd.points_.size();
    open3d::geometry::KDTreeFlann tree;
    if (!tree.SetGeometry(pcd)) throw LscError(kStage, "", "cannot build the neighbour search tree");

    std::vector<std::uint8_t> keep(n, 0);
    auto work = [&](std::size_t begin, std::size_t end) {
        std::vector<int> indices;
        std::vector<double> dist2;
        for (std::size_t i = begin; i < end; ++i) {
            const int found = tree.SearchRadius(pcd.points_[i], radius, indices, dist2);
            keep[i] = found > static_cast<int>(kNbPoints) ? 1 : 0;
        }
    };
    const std::size_t threads =
        n < kParallelMinPoints ? 1 : std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
    if (threads == 1) {
        work(0, n);
    } else {
        std::vector<std::thread> pool;
        std::vector<std::exception_ptr> errors(threads);
        for (std::size_t t = 0; t < threads; ++t) {
            pool.emplace_back([&, t] {
                try {
                    work(n * t / threads, n * (t + 1) / threads);
                } catch (...) {
                    errors[t] = std::current_exception();
                }
            });
        }
        for (std::thread& th : pool) th.join();
        for (const std::exception_ptr& e : errors) {
            if (e) std::rethrow_exception(e);
        }
    }
    std::vector<std::size_t> kept;
    kept.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (keep[i]) kept.push_back(i);
    }
    return kept;
}

// The outlier preview: kept points light grey, removed points purple, every
// input point exactly once. Only these two preview copies are painted.
void display_inlier_outlier(const PointCloud& cloud, const std::vector<std::size_t>& ind) {
    std::shared_ptr<PointCloud> inlier_cloud = cloud.SelectByIndex(ind);
    std::shared_ptr<PointCloud> outlier_cloud = cloud.SelectByIndex(ind, true);
    outlier_cloud->PaintUniformColor(kOutlierColour);
    inlier_cloud->PaintUniformColor(kInlierColour);
    visualize_point_clouds({inlier_cloud, outlier_cloud}, "Outliers");
}

}  // namespace

std::shared_ptr<PointCloud> noise_removal(const PointCloud& pcd, double resolution,
                                          bool visualize) {
    const double radius = kRadiusFactor * resolution;
    if (!std::isfinite(radius) || radius <= 0) {
        throw LscError(kStage, "",
                       "the outlier search radius (3 x resolution) must be a positive number, "
                       "resolution is " + std::to_string(resolution));
    }
    std::vector<std::size_t> ind;
    std::shared_ptr<PointCloud> cleaned;
    try {
        if (!pcd.points_.empty()) ind = radius_inliers(pcd, radius);
        // Keeps the points' order, normals and colours.
        cleaned = pcd.SelectByIndex(ind);
    } catch (const LscError&) {
        throw;
    } catch (const std::exception& e) {
        throw LscError(kStage, "", e.what());
    }
    if (visualize) display_inlier_outlier(pcd, ind);
    return cleaned;
}

}  // namespace lsc::pc_mesh
