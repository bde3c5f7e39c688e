// Point preparation on a generated 500k-point carved panel (500 stray points
// on a lattice above it, so with tied distances): LAS reading, normal
// estimation and the nearest-neighbour spacing, each on its own, and conv_las +
// process_point_cloud together.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <ostream>
#include <streambuf>

#include "geometry/las_write.h"
#include "geometry/pc_point.h"
#include "geometry/point_normals.h"
#include "imaging/synthetic.h"
#include "las/las.h"
#include "library_types.h"

namespace {

// LSC_BENCH_LAS names another LAS file to time instead (such as the 4M-point
// one of bench/run_bench.sh).
const std::string& las_file() {
    // Resolved once per process, so the environment variable is read only on the first call. A
    // generated file left by an earlier run is reused as it is: delete it after changing the shape
    // or the stray points below.
    static const std::string path = [] {
        if (const char* given = std::getenv("LSC_BENCH_LAS")) return std::string(given);
        const auto p = std::filesystem::temp_directory_path() / "lsc_point_prep_bench_500k.las";
        if (!std::filesystem::exists(p)) {
            // 791 x 633 gives 500,703 points, and the 790 gaps along the longer side span 500
            // units.
            auto s = lsc::make_carved_surface(791, 633, 500.0 / 790, 3);
            for (std::size_t i = 0; i < 500; ++i) {
                // Lattice of 25 columns by 20 rows, 20 units apart, at heights 30 to 36. For i =
                // 57 the point is (140, 40, 31).
                s.vertices.emplace_back(i % 25 * 20.0, i / 25 * 20.0, 30.0 + i % 7);
            }
            lsc::pc_point::write_las(p.string(), s.vertices);
        }
        return p.string();
    }();
    return path;
}

// Loads a new cloud on each call, so a benchmark may change its own without affecting another. The
// reader returns x, y, z interleaved in one flat array, hence the division by 3.
std::shared_ptr<lsc::PointCloud> points() {
    auto pcd = std::make_shared<lsc::PointCloud>();
    const auto xyz = lsc::las::read_las_file(las_file());
    pcd->points_.resize(xyz.size() / 3);
    for (std::size_t i = 0; i < pcd->points_.size(); ++i) {
        pcd->points_[i] = {xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2]};
    }
    return pcd;
}

void BM_ReadLas(benchmark::State& state) {
    // Called once ahead of the loop so that generating the file doesn't fall into the first timed
    // iteration.
    las_file();
    for (auto _ : state) benchmark::DoNotOptimize(lsc::las::read_las_file(las_file()));
}
// Wall time is used because the main thread's CPU time would leave out work done on other threads.
BENCHMARK(BM_ReadLas)->Unit(benchmark::kMillisecond)->UseRealTime();

// The library's estimation and ours (the one the readers use).
void BM_EstimateNormalsLibrary(benchmark::State& state) {
    auto pcd = lsc::testing::to_library(*points());
    for (auto _ : state) {
        // Open3D orients new normals by any already present, so they are cleared to give each
        // iteration the same work.
        pcd.normals_.clear();
        pcd.EstimateNormals();
    }
}
BENCHMARK(BM_EstimateNormalsLibrary)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EstimateNormalsOwn(benchmark::State& state) {
    const auto pcd = points();
    for (auto _ : state) {
        pcd->normals_.clear();
        lsc::pc_point::detail::estimate_normals(*pcd);
    }
}
BENCHMARK(BM_EstimateNormalsOwn)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NearestDistanceLibrary(benchmark::State& state) {
    const auto pcd = lsc::testing::to_library(*points());
    for (auto _ : state) benchmark::DoNotOptimize(pcd.ComputeNearestNeighborDistance());
}
BENCHMARK(BM_NearestDistanceLibrary)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NearestDistanceOwn(benchmark::State& state) {
    // Loaded outside the loop: only the search is timed, not the file reading.
    const auto pcd = points();
    for (auto _ : state) benchmark::DoNotOptimize(lsc::pc_point::detail::nearest_distances(pcd->points_));
}
BENCHMARK(BM_NearestDistanceOwn)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadAndPrepare(benchmark::State& state) {
    las_file();
    for (auto _ : state) {
        // The cloud is read again in every iteration, so the time covers file reading as well as
        // preparation.
        auto pcd = lsc::pc_point::conv_las(las_file(), false, 1.0);
        benchmark::DoNotOptimize(lsc::pc_point::process_point_cloud(pcd, false, 1.0, false, false, nullptr));
    }
}
BENCHMARK(BM_ReadAndPrepare)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
