// Sharded runs at archive scale: the split of tens of thousands of scans over
// the tasks, a task's preparation (sizes, split, plan) and the merge of all
// parts. Inputs are sparse files of varied sizes in a temporary folder.
//
//   shard_bench --benchmark_counter_tabular=true
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "batch/meta_data.h"
#include "batch/run_request.h"
#include "batch/shard.h"

namespace fs = std::filesystem;
using namespace lsc;

namespace {

// An input tree of `scans` meshes in 100 folders, and its discovered request.
struct Archive {
    fs::path root;
    RunRequest request;

    explicit Archive(int scans) {
        root = fs::temp_directory_path() /
               ("lsc_shard_bench_" + std::to_string(::getpid()) + "_" + std::to_string(scans));
        fs::remove_all(root);
        std::mt19937 gen(3);
        std::lognormal_distribution<double> size(16.0, 1.5);  // ~9 MB typical, long tail
        for (int i = 0; i < scans; ++i) {
            const fs::path p = root / "in" / ("site" + std::to_string(i % 100)) /
                               ("scan" + std::to_string(i) + ".ply");
            fs::create_directories(p.parent_path());
            std::ofstream(p).put('x');
            fs::resize_file(p, static_cast<std::uintmax_t>(size(gen)));  // sparse
        }
        request.tool = Tool::Meshlight;
        request.data_path = (root / "in").string() + "/";
        request.save_path = (root / "out").string() + "/";
        request.meta_data_path = request.save_path + "summary_261216000000.csv";
        request.files = discover_scans(request.tool, request.data_path, request.save_path);
    }
    ~Archive() { fs::remove_all(root); }

    // What every task leaves: its plan and a part summary with one row per scan.
    void write_parts(int tasks) const {
        for (int k = 1; k <= tasks; ++k) {
            RunRequest r = request;
            prepare_shard(r, {k, tasks}, "261216000000");
            MetaData meta(mesh_columns());
            for (const auto& job : r.files) {
                meta.record("id", job.scan_id);
                meta.record("mesh_edge_resolution", 0.123456789);
                meta.fill_missing_with_error();
            }
            meta.write_csv(r.meta_data_path);
        }
    }
};

void BM_AssignParts(benchmark::State& state) {
    const Archive archive(static_cast<int>(state.range(0)));
    const auto sizes = input_sizes(archive.request.files);
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            assign_parts(archive.request.files, sizes, static_cast<int>(state.range(1))));
    }
    state.counters["scans"] = static_cast<double>(state.range(0));
    state.counters["tasks"] = static_cast<double>(state.range(1));
}
BENCHMARK(BM_AssignParts)->Args({20000, 64})->Args({50000, 256})->Unit(benchmark::kMillisecond);

// One task's start: every input examined, the split, the plan written.
void BM_PrepareShard(benchmark::State& state) {
    const Archive archive(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        RunRequest r = archive.request;
        prepare_shard(r, {1, 32}, "261216000000");
        benchmark::DoNotOptimize(r.files.size());
    }
    state.counters["scans"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_PrepareShard)->Arg(20000)->Unit(benchmark::kMillisecond);

void BM_MergeParts(benchmark::State& state) {
    const Archive archive(static_cast<int>(state.range(0)));
    archive.write_parts(static_cast<int>(state.range(1)));
    for (auto _ : state) {
        const MergeResult r = merge_parts(archive.request.save_path);
        if (!r.ok) state.SkipWithError("merge refused");
    }
    state.counters["scans"] = static_cast<double>(state.range(0));
    state.counters["tasks"] = static_cast<double>(state.range(1));
}
BENCHMARK(BM_MergeParts)->Args({20000, 32})->Args({20000, 128})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
