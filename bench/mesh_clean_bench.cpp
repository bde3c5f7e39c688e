// Duplicate removal and outlier removal: ours against the library's, on a
// carved surface of about a million vertices (two million triangles) and on
// the same surface written as an STL-like soup (three vertices per triangle).
//
//   cmake -B build -DLITHOSCRIBE_BUILD_BENCHMARKS=ON && cmake --build build --target mesh_clean_bench
//   build/bench/mesh_clean_bench --benchmark_filter=Triangles
#include <benchmark/benchmark.h>

#include <cmath>
#include <map>

#include <open3d/geometry/KDTreeFlann.h>
#include <open3d/utility/Logging.h>

#include "geometry/mesh_clean.h"
#include "geometry/pc_mesh.h"
#include "imaging/synthetic.h"
#include "library_types.h"

namespace {

using lsc::pc_mesh::PointCloud;
using lsc::pc_mesh::TriangleMesh;
using lsc::testing::to_library;

// Grid step of the generated surface. The outlier benchmarks also take it as the cloud's
// resolution, so the surface and the search radius change together.
constexpr double kSpacing = 0.5;

/// A carved surface of about `vertices` vertices with vertex and triangle normals.
const TriangleMesh& surface(std::size_t vertices) {
    // Keyed by the requested count, not the count produced. A map never moves its elements, so
    // references already returned stay valid when another size is added.
    static std::map<std::size_t, TriangleMesh> cache;
    auto it = cache.find(vertices);
    if (it == cache.end()) {
        // The cast drops the fraction and the added 1 makes up for it, so the grid has no fewer
        // points than asked: 1,000,000 gives a side of 1001, or 1,002,001 grid points.
        const auto side = static_cast<std::size_t>(std::sqrt(double(vertices))) + 1;
        const lsc::SyntheticSurface s = lsc::make_carved_surface(side, side, kSpacing, 3);
        TriangleMesh mesh;
        mesh.vertices_ = s.vertices;
        mesh.triangles_ = s.triangles;
        lsc::pc_mesh::compute_vertex_normals(mesh);
        it = cache.emplace(vertices, std::move(mesh)).first;
    }
    return it->second;
}

/// The same surface with every triangle owning its three vertices.
const TriangleMesh& soup() {
    static const TriangleMesh mesh = [] {
        const TriangleMesh& m = surface(1'000'000);
        TriangleMesh out;
        for (const Eigen::Vector3i& t : m.triangles_) {
            // Index of the triangle's first corner, taken before its corners are appended: the
            // first triangle becomes 0, 1, 2 and the second 3, 4, 5.
            const int base = static_cast<int>(out.vertices_.size());
            for (int k = 0; k < 3; ++k) {
                // Position and normal are copied together, so the two arrays stay parallel and the
                // copies of a shared vertex are identical in both.
                out.vertices_.push_back(m.vertices_[t(k)]);
                out.vertex_normals_.push_back(m.vertex_normals_[t(k)]);
            }
            out.triangles_.emplace_back(base, base + 1, base + 2);
        }
        return out;
    }();
    return mesh;
}

using LibraryMesh = open3d::geometry::TriangleMesh;

// Times one in-place cleaning. Mesh is either our type or the library's, and both must offer
// triangles_. The input is only read, so one cached surface can serve several benchmarks.
template <class Mesh, class Clean>
void run(benchmark::State& state, const Mesh& input, Clean clean) {
    open3d::utility::SetVerbosityLevel(open3d::utility::VerbosityLevel::Error);
    for (auto _ : state) {
        state.PauseTiming();
        // Cleaning changes the mesh, so each iteration needs its own copy; otherwise the second
        // would find the duplicates already gone. The timer is paused so that the copying isn't
        // counted.
        Mesh mesh = input;
        state.ResumeTiming();
        clean(mesh);
        benchmark::DoNotOptimize(mesh.triangles_.data());
    }
}

void BM_TrianglesLibrary(benchmark::State& s) {
    // The conversion is evaluated once, before run starts its loop, so it isn't timed. The
    // temporary lives until run returns.
    run(s, to_library(surface(1'000'000)), [](LibraryMesh& m) { m.RemoveDuplicatedTriangles(); });
}
void BM_TrianglesOurs(benchmark::State& s) {
    run(s, surface(1'000'000), [](TriangleMesh& m) { lsc::pc_mesh::remove_duplicated_triangles(m); });
}
void BM_VerticesLibrary(benchmark::State& s) {
    run(s, to_library(surface(1'000'000)), [](LibraryMesh& m) { m.RemoveDuplicatedVertices(); });
}
void BM_VerticesOurs(benchmark::State& s) {
    run(s, surface(1'000'000), [](TriangleMesh& m) { lsc::pc_mesh::remove_duplicated_vertices(m); });
}
void BM_SoupVerticesLibrary(benchmark::State& s) {
    run(s, to_library(soup()), [](LibraryMesh& m) { m.RemoveDuplicatedVertices(); });
}
void BM_SoupVerticesOurs(benchmark::State& s) {
    run(s, soup(), [](TriangleMesh& m) { lsc::pc_mesh::remove_duplicated_vertices(m); });
}
// Fixed iteration counts replace the library's own choice, which bounds the run time of these slow
// cases.
BENCHMARK(BM_TrianglesLibrary)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TrianglesOurs)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_VerticesLibrary)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_VerticesOurs)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SoupVerticesLibrary)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_SoupVerticesOurs)->Unit(benchmark::kMillisecond)->Iterations(3);

/// The surface's vertices as a cloud, outlier search radius 3 x the grid spacing.
const PointCloud& cloud() {
    static const PointCloud pc = [] {
        PointCloud out;
        out.points_ = surface(1'000'000).vertices_;
        out.normals_ = surface(1'000'000).vertex_normals_;
        return out;
    }();
    return pc;
}

void BM_OutliersKdTree(benchmark::State& state) {
    const PointCloud& pc = cloud();
    const open3d::geometry::PointCloud library_cloud = to_library(pc);
    for (auto _ : state) {
        // Building the tree is part of the measured cost, so it is rebuilt in each iteration.
        open3d::geometry::KDTreeFlann tree(library_cloud);
        std::vector<int> idx;
        std::vector<double> d2;
        std::size_t kept = 0;
        // Each query point is itself in the tree and counts as a hit, so a point is kept with at
        // least 15 others within 1.5 units. The comparison adds 0 or 1. The result vectors are
        // reused between queries.
        for (const Eigen::Vector3d& p : pc.points_) kept += tree.SearchRadius(p, 3 * kSpacing, idx, d2) > 15;
        benchmark::DoNotOptimize(kept);
    }
}
void BM_OutliersOurs(benchmark::State& state) {
    // Fetched before the loop, so that building the cloud on first use isn't timed.
    const PointCloud& pc = cloud();
    for (auto _ : state) benchmark::DoNotOptimize(lsc::pc_mesh::noise_removal(pc, kSpacing));
}
BENCHMARK(BM_OutliersKdTree)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_OutliersOurs)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
BENCHMARK_MAIN();
