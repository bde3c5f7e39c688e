// The run report's share of a run: the thumbnails taken from a scan's images,
// one scan's row (thumbnail files and the page rewritten), and a page of many rows.
//
//   cmake --build <build> --target report_bench && <build>/bench/report_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "batch/frame.h"
#include "batch/report.h"
#include "imaging/thumbnail.h"

namespace {

using namespace lsc;
namespace fs = std::filesystem;

RgbImage picture(std::size_t h, std::size_t w) {
    RgbImage img(h, w);
    for (std::size_t i = 0; i < img.data.size(); ++i) img.data[i] = (i * 7 + i / 1000) % 256;
    return img;
}

// One image of h x w shrunk to a thumbnail.
void BM_Downscale(benchmark::State& state) {
    const RgbImage img = picture(state.range(0), state.range(1));
    for (auto _ : state) benchmark::DoNotOptimize(pc_image::downscale(img, pc_image::kThumbnailSide));
    state.SetBytesProcessed(state.iterations() * img.data.size());
}
BENCHMARK(BM_Downscale)->Args({1000, 1400})->Args({2000, 2000})->Unit(benchmark::kMillisecond);

// A run of `rows` scans whose four pictures are h x w: per scan the tap shrinks
// four images, then the row's thumbnails are written and the page rewritten.
// The time is per scan.
void BM_ReportScans(benchmark::State& state) {
    const std::size_t rows = state.range(0);
    const RgbImage img = picture(state.range(1), state.range(2));
    const fs::path dir = fs::temp_directory_path() / ("lsc_report_bench_" + std::to_string(::getpid()));
    double seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(dir);
        fs::create_directories(dir);
        RunRequest req;
        req.save_path = dir.string() + "/";
        req.data_path = "/in/";
        req.meta_data_path = req.save_path + "summary.csv";
        for (std::size_t i = 0; i < rows; ++i) {
            req.files.push_back({"scan" + std::to_string(i), "/in/scan.ply", req.save_path});
        }
        MetaData meta(mesh_columns());
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        RunReport report(req, req.save_path);
        for (const ScanJob& job : req.files) {
            const std::string F = req.save_path + job.scan_id + "/";
            pc_image::ThumbnailTap* tap = report.begin_scan(job, F);
            for (const std::string name :
                 {F + job.scan_id + "_depth_map.png", F + job.scan_id + "_normal_map.png",
                  F + "blended_maps/" + job.scan_id + "_blended_map_texture_level.png",
                  F + "blended_maps/" + job.scan_id + "_blended_map_object_level.png"}) {
                tap->offer(name, img);
            }
            meta.record("id", job.scan_id);
            meta.record("pc_n_points", std::int64_t{1000000});
            meta.fill_missing_with_error();
            report.end_scan(meta, job, false, "", "", "");
        }
        report.finish();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    fs::remove_all(dir);
    state.counters["per_scan_ms"] = 1000.0 * seconds / (rows * state.iterations());
}
BENCHMARK(BM_ReportScans)
    ->Args({5, 1000, 1400})
    ->Args({300, 1000, 1400})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
