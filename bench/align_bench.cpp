// Outlier removal, principal-axis alignment and array archive writing on
// carved-surface scans of growing size.
//
//   cmake --build build --target align_bench && build/bench/align_bench
#include <benchmark/benchmark.h>

#include <Eigen/Geometry>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>

#include "geometry/pc_mesh.h"
#include "imaging/npz.h"
#include "imaging/synthetic.h"

namespace {

using lsc::pc_mesh::PointCloud;

// A tilted carved surface of side x side points, cached per size.
const PointCloud& scan(std::size_t side) {
    // Keyed by side, so both benchmarks share one cloud for 316 and one for 1000. A slot starts
    // out null and is filled on first use. Callers fetch the cloud before their timing loop, so
    // building it is not measured.
    static std::map<std::size_t, std::unique_ptr<PointCloud>> cache;
    auto& slot = cache[side];
    if (!slot) {
        const lsc::SyntheticSurface s = lsc::make_carved_surface(side, side, 0.5, 7);
        // The axis is normalised because AngleAxisd expects a unit vector; with any other length
        // the matrix would not be a pure rotation.
        const Eigen::Matrix3d R =
            Eigen::AngleAxisd(0.6, Eigen::Vector3d(1, -2, 0.5).normalized()).toRotationMatrix();
        slot = std::make_unique<PointCloud>();
        for (const auto& v : s.vertices) slot->points_.push_back(R * v + Eigen::Vector3d(3, 4, 5));
        // Normals are directions, so they take the rotation but not the (3, 4, 5) shift given to
        // the points.
        for (const auto& n : s.normals) slot->normals_.push_back(R * n);
    }
    return *slot;
}

void BM_transform_point_cloud(benchmark::State& state) {
    const PointCloud& pc = scan(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto r = lsc::pc_mesh::transform_point_cloud(pc);
        benchmark::DoNotOptimize(r.pcd->points_.data());
    }
    state.counters["points"] = static_cast<double>(pc.points_.size());
    // Counts points as items, so the reported rate is points per second.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(pc.points_.size()));
}
// The work may run on several threads: CPU time is summed over the whole process, and the rate
// follows wall time.
BENCHMARK(BM_transform_point_cloud)->Arg(316)->Arg(1000)->Arg(2000)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_noise_removal(benchmark::State& state) {
    const PointCloud& pc = scan(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto out = lsc::pc_mesh::noise_removal(pc, 0.5);
        benchmark::DoNotOptimize(out->points_.data());
    }
    state.counters["points"] = static_cast<double>(pc.points_.size());
}
BENCHMARK(BM_noise_removal)->Arg(316)->Arg(1000)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

// One depth-map archive: a smooth H x W raster with a NaN border, as the
// rasteriser produces (about 4 cells per point, so 2000 x 2000 is a 1M-point scan).
void BM_write_depth_npz(benchmark::State& state) {
    const std::size_t side = static_cast<std::size_t>(state.range(0));
    lsc::Grid depth(side, side);
    // At side 2000 the border is 100 cells wide, so rows and columns 100 to 1899 get a height.
    for (std::size_t r = side / 20; r < side - side / 20; ++r) {
        for (std::size_t c = side / 20; c < side - side / 20; ++c) {
            depth.at(r, c) = lsc::carved_height(0.25 * c, 0.25 * r, 0.25 * side, 0.25 * side, 7);
        }
    }
    const std::string path =
        (std::filesystem::temp_directory_path() / "lsc_align_bench_depth.npz").string();
    for (auto _ : state) lsc::pc_image::write_npz_views(path, {lsc::pc_image::npy_view("data", depth)});
    // Eight bytes per cell: 32 MB at side 2000. The ratio below is this over the file's size, so
    // above 1 means the archive is smaller than the raw data. The file must be measured before it
    // is removed.
    const double bytes = static_cast<double>(depth.data.size() * 8);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
    state.counters["ratio"] = bytes / static_cast<double>(std::filesystem::file_size(path));
    std::filesystem::remove(path);
}
BENCHMARK(BM_write_depth_npz)->Arg(1000)->Arg(2000)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
