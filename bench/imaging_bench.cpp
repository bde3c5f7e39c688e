// Scan imaging stages on synthetic carved surfaces of 1M and 4M points:
// rasteriser, topo maps, enhancement, and the three in a row. Each case reports
// the wall time per run, the CPU time of all its threads (the figure to compare
// when the machine is busy) and, as counters, the peak resident memory of the
// process during the stage (peak_rss_MB) and before it (rss_before_MB).
//
// BM_ReliefMaps times the relief maps of the same rasters at radius 10: the
// one pass, the stretch limits and the drawing of the eight-bit images (not
// their encoding).
//
// BM_TopoSigma times one topo map of a 2000 x 2000 raster at sigmas from 2 to
// 512 cells: the smoothing's cost should not grow with sigma.
//
// BM_GaussianAccuracy compares the topo maps against a direct Gaussian cut at
// 4 sigma on a real map, reporting mean and max absolute difference relative
// to the reference map's range.
//
// BM_PlanarTriangulation times the rasteriser's planar triangulation alone of
// 500k points, whole on one core (first argument 0) or in strips on all cores
// (1): uniform random points (second argument 0) or a lattice, where every four
// neighbours lie on one circle (1).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "imaging/delaunay_fill.h"
#include "imaging/rasterise.h"
#include "imaging/relief.h"
#include "imaging/synthetic.h"
#include "imaging/topo.h"

namespace {

using namespace lsc;
using namespace lsc::pc_image;

constexpr double kSpacing = 0.2;  // scan units (mm): sigma 20 and 160 cells

const SyntheticSurface& surface(std::size_t side) {
    static std::map<std::size_t, SyntheticSurface> cache;
    auto it = cache.find(side);
    if (it == cache.end())
        it = cache.emplace(side, make_carved_surface(side, side, kSpacing, 1)).first;
    return it->second;
}

double status_mb(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0)
            return std::stod(line.substr(std::string(key).size())) / 1024.0;
    return 0;
}

/// Restarts the kernel's peak-RSS record for this process.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct PeakMeter {
    benchmark::State& state;
    double before;
    explicit PeakMeter(benchmark::State& s) : state(s) {
        reset_peak();
        before = status_mb("VmRSS:");
    }
    void report() {
        state.counters["rss_before_MB"] = before;
        state.counters["peak_rss_MB"] = status_mb("VmHWM:");
    }
};

std::size_t side_for(const benchmark::State& state) {
    return static_cast<std::size_t>(state.range(0));
}

void BM_Rasterise(benchmark::State& state) {
    const SyntheticSurface& s = surface(side_for(state));
    PeakMeter meter(state);
    for (auto _ : state) {
        RasterResult r = generate_images(s.vertices, s.normals, "bench");
        state.counters["cells_M"] = static_cast<double>(r.depth_map.size()) / 1e6;
        benchmark::DoNotOptimize(r.depth_map.data.data());
    }
    meter.report();
}

void BM_TopoMaps(benchmark::State& state) {
    const SyntheticSurface& s = surface(side_for(state));
    RasterResult r = generate_images(s.vertices, s.normals, "bench");
    release(r.normal_map);
    release(r.pix_to_coords_map);
    PeakMeter meter(state);
    for (auto _ : state) {
        NamedGrids maps = create_topo_maps(r.depth_map, "bench", r.pc_resolution);
        benchmark::DoNotOptimize(maps.data());
    }
    meter.report();
}

void BM_Enhance(benchmark::State& state) {
    const SyntheticSurface& s = surface(side_for(state));
    RasterResult r = generate_images(s.vertices, s.normals, "bench");
    const NamedGrids maps = create_topo_maps(r.depth_map, "bench", r.pc_resolution);
    release(r.normal_map);
    release(r.pix_to_coords_map);
    release(r.depth_map);
    PeakMeter meter(state);
    for (auto _ : state) {
        NamedGrids enhanced = enhance_topo_maps(maps, "bench");
        benchmark::DoNotOptimize(enhanced.data());
    }
    meter.report();
}

void BM_ReliefMaps(benchmark::State& state) {
    const SyntheticSurface& s = surface(side_for(state));
    RasterResult r = generate_images(s.vertices, s.normals, "bench", false);
    release(r.normal_map);
    PeakMeter meter(state);
    for (auto _ : state) {
        const ReliefMaps maps = compute_relief_maps(r.depth_map, r.pc_resolution / 2, 10);
        const ReliefLimits l = relief_limits(maps);
        for (const auto& [grid, limits] :
             {std::pair{&maps.slope, l.slope}, {&maps.hillshade, l.hillshade},
              {&maps.sky_view_factor, l.sky_view_factor},
              {&maps.openness_positive, l.openness_positive},
              {&maps.openness_negative, l.openness_negative}}) {
            GreyImage image = render_stretched(*grid, limits, false);
            benchmark::DoNotOptimize(image.data.data());
        }
        GreyImage composite = render_relief_composite(maps, l);
        benchmark::DoNotOptimize(composite.data.data());
        state.counters["cells_M"] = static_cast<double>(r.depth_map.size()) / 1e6;
    }
    meter.report();
}

/// The three stages of one scan as the mesh driver runs them, all rasters alive.
void BM_WholeScan(benchmark::State& state) {
    const SyntheticSurface& s = surface(side_for(state));
    PeakMeter meter(state);
    for (auto _ : state) {
        RasterResult r = generate_images(s.vertices, s.normals, "bench");
        NamedGrids maps = create_topo_maps(r.depth_map, "bench", r.pc_resolution);
        NamedGrids enhanced = enhance_topo_maps(maps, "bench");
        benchmark::DoNotOptimize(enhanced.data());
    }
    meter.report();
}

void BM_TopoSigma(benchmark::State& state) {
    static const Grid depth = [] {
        Grid d(2000, 2000);
        for (std::size_t r = 0; r < d.H; ++r)
            for (std::size_t c = 0; c < d.W; ++c) {
                const double x = static_cast<double>(c), y = static_cast<double>(r);
                const bool hole = std::hypot(x - 1200, y - 700) < 250;
                d.at(r, c) = hole ? kNaN : 0.001 * x + std::sin(x / 40) * std::cos(y / 55);
            }
        return d;
    }();
    const double sigma = static_cast<double>(state.range(0));
    for (auto _ : state) {
        Grid t = create_topo_map(depth, "bench", sigma);
        benchmark::DoNotOptimize(t.data.data());
    }
}

/// Direct normalised Gaussian, separable, kernel cut at 4 sigma, zero outside.
Grid direct_topo(const Grid& d, double sigma) {
    const int R = static_cast<int>(std::ceil(4 * sigma));
    std::vector<double> k(2 * R + 1);
    for (int i = -R; i <= R; ++i) k[i + R] = std::exp(-0.5 * i * i / (sigma * sigma));
    const long long H = static_cast<long long>(d.H), W = static_cast<long long>(d.W);
    auto filter = [&](std::vector<double> img) {
        std::vector<double> tmp(img.size());
        for (long long r = 0; r < H; ++r)
            for (long long c = 0; c < W; ++c) {
                double a = 0;
                for (long long cc = std::max(0LL, c - R); cc <= std::min(W - 1, c + R); ++cc)
                    a += k[cc - c + R] * img[r * W + cc];
                tmp[r * W + c] = a;
            }
        for (long long r = 0; r < H; ++r)
            for (long long c = 0; c < W; ++c) {
                double a = 0;
                for (long long rr = std::max(0LL, r - R); rr <= std::min(H - 1, r + R); ++rr)
                    a += k[rr - r + R] * tmp[rr * W + c];
                img[r * W + c] = a;
            }
        return img;
    };
    std::vector<double> v(d.size()), w(d.size());
    for (std::size_t i = 0; i < d.size(); ++i) {
        v[i] = std::isnan(d.data[i]) ? 0 : d.data[i];
        w[i] = std::isnan(d.data[i]) ? 0 : 1;
    }
    v = filter(std::move(v));
    w = filter(std::move(w));
    Grid t(d.H, d.W);
    for (std::size_t i = 0; i < d.size(); ++i)
        if (!std::isnan(d.data[i])) t.data[i] = d.data[i] - v[i] / w[i];
    return t;
}

void BM_GaussianAccuracy(benchmark::State& state) {
    const SyntheticSurface& s = surface(static_cast<std::size_t>(state.range(0)));
    const RasterResult r = generate_images(s.vertices, s.normals, "bench");
    for (auto _ : state) {
        for (auto [name, scale] : {std::pair<const char*, double>{"texture", kTextureLevelScale},
                                   {"object", kObjectLevelScale}}) {
            const double sigma = scale / r.pc_resolution;
            const Grid fast = create_topo_map(r.depth_map, "bench", sigma);
            const Grid ref = direct_topo(r.depth_map, sigma);
            double lo = INFINITY, hi = -INFINITY, sum = 0, worst = 0;
            std::size_t n = 0;
            for (std::size_t i = 0; i < ref.size(); ++i) {
                if (std::isnan(ref.data[i])) continue;
                lo = std::min(lo, ref.data[i]);
                hi = std::max(hi, ref.data[i]);
                const double diff = std::abs(fast.data[i] - ref.data[i]);
                sum += diff;
                worst = std::max(worst, diff);
                ++n;
            }
            state.counters[std::string(name) + "_sigma"] = sigma;
            state.counters[std::string(name) + "_mean_rel"] = sum / n / (hi - lo);
            state.counters[std::string(name) + "_max_rel"] = worst / (hi - lo);
        }
    }
}

void BM_PlanarTriangulation(benchmark::State& state) {
    const bool in_strips = state.range(0) != 0;
    const bool lattice = state.range(1) != 0;
    std::vector<Eigen::Vector3d> points;
    std::mt19937_64 rng(17);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (int i = 0; i < 500000; ++i) {
        if (lattice) {
            points.emplace_back(i % 700, i / 700, 0.0);
        } else {
            points.emplace_back(700 * u(rng), 714 * u(rng), 0.0);
        }
    }
    std::size_t triangles = 0;
    for (auto _ : state) {
        const detail::PlanarTriangulation t(points, in_strips);
        triangles = t.triangle_count();
    }
    state.counters["triangles"] = static_cast<double>(triangles);
}

// 1000 x 1000 and 2000 x 2000 vertices: 1M and 4M points, about 4M and 16M cells.
void scan_sizes(benchmark::internal::Benchmark* b) {
    b->Arg(1000)
        ->Arg(2000)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->MeasureProcessCPUTime()
        ->UseRealTime();
}

}  // namespace

BENCHMARK(BM_Rasterise)->Apply(scan_sizes);
BENCHMARK(BM_TopoMaps)->Apply(scan_sizes);
BENCHMARK(BM_Enhance)->Apply(scan_sizes);
BENCHMARK(BM_WholeScan)->Apply(scan_sizes);
BENCHMARK(BM_ReliefMaps)->Apply(scan_sizes);
BENCHMARK(BM_TopoSigma)
    ->RangeMultiplier(4)
    ->Range(2, 512)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_GaussianAccuracy)->Arg(400)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_PlanarTriangulation)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

BENCHMARK_MAIN();
