// Mesh reading costs: the edge-resolution estimate (100,000,000 draws on the
// mesh as read, 100,000 after simplification) and a whole read of a PLY file:
// the file check and the library's read, against the one-pass reader.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <string>

#include <open3d/io/TriangleMeshIO.h>
#include <open3d/utility/Logging.h>

#include "geometry/mesh_check.h"
#include "geometry/pc_mesh.h"
#include "geometry/ply_read.h"
#include "imaging/synthetic.h"
#include "library_types.h"

namespace {

using lsc::pc_mesh::TriangleMesh;

/// A carved surface of about `triangles` triangles (two per grid cell).
const TriangleMesh& surface(std::size_t triangles) {
    static std::map<std::size_t, TriangleMesh> cache;
    auto it = cache.find(triangles);
    if (it == cache.end()) {
        const auto side = static_cast<std::size_t>(std::sqrt(triangles / 2.0)) + 1;
        const lsc::SyntheticSurface s = lsc::make_carved_surface(side, side, 0.5, 3);
        TriangleMesh mesh;
        mesh.vertices_ = s.vertices;
        mesh.vertex_normals_ = s.normals;
        mesh.triangles_ = s.triangles;
        it = cache.emplace(triangles, std::move(mesh)).first;
    }
    return it->second;
}

void BM_EstimateFirstRead(benchmark::State& state) {
    const TriangleMesh& mesh = surface(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(lsc::pc_mesh::estimate_edge_resolution(mesh, 100'000'000));
    }
    state.counters["triangles"] = static_cast<double>(mesh.triangles_.size());
}
BENCHMARK(BM_EstimateFirstRead)
    ->Arg(200'000)
    ->Arg(2'000'000)
    ->Arg(8'000'000)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

void BM_EstimateLater(benchmark::State& state) {
    const TriangleMesh& mesh = surface(2'000'000);
    for (auto _ : state) {
        benchmark::DoNotOptimize(lsc::pc_mesh::estimate_edge_resolution(mesh, 100'000));
    }
}
BENCHMARK(BM_EstimateLater)->Unit(benchmark::kMillisecond);

/// The checks before and after reading, against the read itself, on a PLY of
/// range(0) triangles, binary (range(1) 0) or ASCII (1).
class PlyFile : public benchmark::Fixture {
public:
    void SetUp(const benchmark::State& state) override {
        open3d::utility::SetVerbosityLevel(open3d::utility::VerbosityLevel::Error);
        path_ = (std::filesystem::temp_directory_path() /
                 ("lsc_bench_" + std::to_string(::getpid()) + ".ply"))
                    .string();
        open3d::io::WriteTriangleMesh(path_, lsc::testing::to_library(surface(static_cast<std::size_t>(state.range(0)))),
                                      /*write_ascii=*/state.range(1) != 0);
    }
    void TearDown(const benchmark::State&) override { std::filesystem::remove(path_); }

protected:
    std::string path_;
};

BENCHMARK_DEFINE_F(PlyFile, CheckOnly)(benchmark::State& state) {
    for (auto _ : state) lsc::pc_mesh::check_mesh_file(path_);
}
BENCHMARK_REGISTER_F(PlyFile, CheckOnly)->Args({200'000, 0})->Args({2'000'000, 0})->Args({8'000'000, 0})->Args({600'000, 1})->Unit(benchmark::kMillisecond);

BENCHMARK_DEFINE_F(PlyFile, OpenThreeDReadOnly)(benchmark::State& state) {
    for (auto _ : state) {
        open3d::geometry::TriangleMesh mesh;
        benchmark::DoNotOptimize(open3d::io::ReadTriangleMesh(path_, mesh));
    }
}
BENCHMARK_REGISTER_F(PlyFile, OpenThreeDReadOnly)->Args({200'000, 0})->Args({2'000'000, 0})->Args({8'000'000, 0})->Args({600'000, 1})->Unit(benchmark::kMillisecond);

/// The one pass that replaces the check and the library's read above.
BENCHMARK_DEFINE_F(PlyFile, OnePassRead)(benchmark::State& state) {
    for (auto _ : state) {
        TriangleMesh mesh;
        benchmark::DoNotOptimize(lsc::pc_mesh::read_ply_mesh(path_, mesh));
    }
}
BENCHMARK_REGISTER_F(PlyFile, OnePassRead)->Args({200'000, 0})->Args({2'000'000, 0})->Args({8'000'000, 0})->Args({600'000, 1})->Unit(benchmark::kMillisecond);

BENCHMARK_DEFINE_F(PlyFile, ReadMesh)(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(lsc::pc_mesh::read_mesh(path_, false, 1.0, false, 8));
    }
}
BENCHMARK_REGISTER_F(PlyFile, ReadMesh)->Args({200'000, 0})->Args({2'000'000, 0})->Args({8'000'000, 0})->Args({600'000, 1})->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
