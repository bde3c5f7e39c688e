// LAS reading speed: a generated 20M-point file of point format 1 (28-byte
// records), read whole from a warm page cache into real coordinates (a new
// vector, or a caller's array), and into stored integers. The file is written into
// /tmp on the first run and kept there (LSC_LAS_BENCH_FILE overrides the path).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "las/las.h"
#include "../tests/las/las_writer.h"

namespace {

constexpr std::size_t kPoints = 20'000'000;

std::filesystem::path bench_file() {
    if (const char* p = std::getenv("LSC_LAS_BENCH_FILE")) return p;
    return std::filesystem::temp_directory_path() / "lsc_las_bench_20M_fmt1.las";
}

std::vector<std::uint8_t> make_records(std::size_t first, std::size_t n, std::mt19937& rng) {
    std::vector<std::uint8_t> b(n * 28);
    std::uniform_int_distribution<std::int32_t> jitter(-50, 50);
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t i = first + k;
        const std::int32_t xyz[3] = {static_cast<std::int32_t>(i % 4472) * 100 + jitter(rng),
                                     static_cast<std::int32_t>(i / 4472) * 100 + jitter(rng),
                                     jitter(rng) * 7};
        std::memcpy(b.data() + k * 28, xyz, 12);
        for (int j = 12; j < 28; ++j) b[k * 28 + j] = static_cast<std::uint8_t>(i * 31 + j);
    }
    return b;
}

const std::filesystem::path& ensure_file() {
    static const std::filesystem::path path = [] {
        const auto p = bench_file();
        lsc::test::LasSpec s;
        s.minor = 2;
        s.format_byte = 1;
        s.record_length = 28;
        s.scale = {0.001, 0.001, 0.0001};
        s.offset = {512000, 4200000, 100};
        std::vector<std::uint8_t> header = lsc::test::make_las(s);
        lsc::test::put<std::uint32_t>(header, 107, static_cast<std::uint32_t>(kPoints));
        const std::uintmax_t want = header.size() + kPoints * 28;
        std::error_code ec;
        if (std::filesystem::file_size(p, ec) == want) return p;
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
        std::mt19937 rng(7);
        constexpr std::size_t kBlock = 1'000'000;
        for (std::size_t i = 0; i < kPoints; i += kBlock) {
            const auto b = make_records(i, kBlock, rng);
            out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
        }
        return p;
    }();
    return path;
}

void BM_ReadLasFile(benchmark::State& state) {
    const auto& path = ensure_file();
    (void)lsc::las::read_las_file(path);  // warm the page cache
    for (auto _ : state) {
        std::vector<double> xyz = lsc::las::read_las_file(path);
        benchmark::DoNotOptimize(xyz.data());
    }
    state.counters["points/s"] =
        benchmark::Counter(static_cast<double>(kPoints), benchmark::Counter::kIsIterationInvariantRate);
}

// As the point reader calls it: straight into a caller's array of 3-vectors
// (a point cloud's own storage, not zero-filled first).
void BM_ReadLasFileIntoCallerArray(benchmark::State& state) {
    const auto& path = ensure_file();
    struct Vec3 {
        double v[3];
        Vec3() {}  // left uninitialised, like a point cloud's vectors
    };
    for (auto _ : state) {
        std::vector<Vec3> cloud;
        lsc::las::read_las_file_into(path, [&](std::size_t n) {
            cloud.resize(n);
            return reinterpret_cast<double*>(cloud.data());
        });
        benchmark::DoNotOptimize(cloud.data());
    }
    state.counters["points/s"] =
        benchmark::Counter(static_cast<double>(kPoints), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_StoredIntegersFromFile(benchmark::State& state) {
    const auto& path = ensure_file();
    for (auto _ : state) {
        lsc::las::LasPoints p = lsc::las::read_las_ints_file(path);
        benchmark::DoNotOptimize(p.xyz_int.data());
    }
    state.counters["points/s"] =
        benchmark::Counter(static_cast<double>(kPoints), benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

BENCHMARK(BM_ReadLasFile)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_ReadLasFileIntoCallerArray)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_StoredIntegersFromFile)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

BENCHMARK_MAIN();
