// LAZ decoding speed on the largest fixture files: coordinates only and whole
// records, on one thread and on all cores. Points per second are reported as
// items_per_second. The ReadFile cases read a LAZ file and its LAS twin into
// real coordinates the way the point reader does (file to fresh array), so
// their difference is what compression costs a run.
//
//   build/bench/laz_decode_bench --benchmark_repetitions=3
#include <benchmark/benchmark.h>

#include <cstring>
#include <list>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "las/las.h"
#include "las/laz.h"

namespace {

// The source holds raw pointers into bytes, so the two belong together: resizing the vector, or
// copying a File and dropping the original, would leave them dangling.
struct File {
    std::vector<std::uint8_t> bytes;
    lsc::las::LazSource source;
};

template <class T>
T get(const std::vector<std::uint8_t>& b, std::size_t at) {
    T v;
    std::memcpy(&v, b.data() + at, sizeof v);
    return v;
}

// Reads a fixture and the header fields the decoder needs.
const File& file(const std::string& name) {
    // Callers hold on to the returned reference while later calls add entries; a vector could move
    // its elements as it grew.
    static std::list<std::pair<std::string, File>> cache;  // stable addresses
    for (auto& [n, f] : cache)
        if (n == name) return f;
    // The entry is put in the list first and filled in place, so the pointers set below refer to
    // the buffer that stays.
    cache.emplace_back(name, File{});
    File& f = cache.back().second;
    std::ifstream in(std::string(LSC_SHARED_FIXTURES_DIR) + "/las/" + name, std::ios::binary);
    f.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    const auto& b = f.bytes;
    lsc::las::LazSource& s = f.source;
    s.file = b.data();
    s.file_size = b.size();
    const std::uint16_t header_size = get<std::uint16_t>(b, 94);
    s.point_data_offset = get<std::uint32_t>(b, 96);
    // LAZ marks compression in the top bits of the format byte; the mask leaves the point format,
    // so 0x83 gives 3.
    s.point_format = b[104] & 0x3F;
    s.record_length = get<std::uint16_t>(b, 105);
    s.point_count = get<std::uint32_t>(b, 107);
    // From LAS 1.4 on there is a 64-bit count at offset 247, and a zero there keeps the 32-bit
    // one. The version is tested first because a 1.2 header is only 227 bytes long, so offset 247
    // would fall outside it.
    if (b[25] >= 4 && get<std::uint64_t>(b, 247) != 0) s.point_count = get<std::uint64_t>(b, 247);
    std::size_t at = header_size;
    // Walks the variable length records that follow the header. Each has 54 bytes of its own
    // header, with the user ID at 2 and the payload length at 20. After a 227-byte header, a first
    // payload of 100 bytes puts the second record at 227 + 54 + 100 = 381.
    for (std::uint32_t i = 0; i < get<std::uint32_t>(b, 100); ++i) {
        const std::uint16_t len = get<std::uint16_t>(b, at + 20);
        // The text has 14 characters, so comparing 16 takes in its terminating zero and a longer
        // ID with the same start does not match.
        if (std::strncmp(reinterpret_cast<const char*>(b.data() + at + 2), "laszip encoded", 16) == 0) {
            s.laszip_vlr = b.data() + at + 54;
            s.laszip_vlr_size = len;
        }
        at += 54 + len;
    }
    return f;
}

// The registrations below pick files by position, and their names state the format, so reordering
// this list would mislabel the results.
const char* const kFiles[] = {
    "laz-perf/autzen_trim.laz",                   // format 3, 110000 points, 3 chunks
    "pdal/las_with_several_extra_byte_bloc.laz",  // format 8, 697721 points, 14 chunks
    "pdal/lone-star.copc.laz",                    // format 6, 518862 points, 15 variable chunks
};

void BM_Xyz(benchmark::State& state, int which, unsigned threads, bool coords_only) {
    // Loaded before the loop, so only decoding from memory is timed. The output array, three
    // integers per point, is also allocated once and reused.
    const File& f = file(kFiles[which]);
    std::vector<std::int32_t> out(3 * f.source.point_count);
    for (auto _ : state) {
        lsc::las::decode_laz_xyz(f.source, out.data(), {threads, coords_only});
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * f.source.point_count));
    state.SetLabel(kFiles[which]);
}

void BM_Records(benchmark::State& state, int which, unsigned threads) {
    const File& f = file(kFiles[which]);
    // Whole records take record_length bytes each, in contrast to the three integers per point in
    // BM_Xyz.
    std::vector<std::uint8_t> out(f.source.point_count * f.source.record_length);
    for (auto _ : state) {
        lsc::las::decode_laz_records(f.source, out.data(), threads);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * f.source.point_count));
    state.SetLabel(kFiles[which]);
}

void BM_ReadFile(benchmark::State& state, const char* name) {
    const std::string path = std::string(LSC_SHARED_FIXTURES_DIR) + "/las/" + name;
    std::uint64_t points = 0;
    for (auto _ : state) {
        // Unlike the decode cases, each iteration opens the file and fills a new array, so
        // reading, allocation and zero-filling are part of the time. The reader asks for its
        // destination through the callback, once it knows the number of points.
        std::vector<double> xyz;
        const lsc::las::Header h = lsc::las::read_las_file_into(path, [&](std::size_t n) {
            xyz.resize(3 * n);
            return xyz.data();
        });
        // The count is known only from the header that the read returns, so it is carried out of
        // the loop for the rate.
        points = h.point_count;
        benchmark::DoNotOptimize(xyz.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * points));
}

}  // namespace

BENCHMARK_CAPTURE(BM_ReadFile, laz_fmt3, "laz-perf/autzen_trim.laz")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ReadFile, las_twin_fmt3, "laz-perf/autzen_trim.las")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Records, fmt3_1thread, 0, 1)->Unit(benchmark::kMillisecond);
// A thread argument of 0 stands for all cores, 1 for a single thread. The multi-threaded cases use
// wall time, since the default CPU time covers only the main thread and would miss the workers.
BENCHMARK_CAPTURE(BM_Records, fmt3_allcores, 0, 0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Records, fmt8_1thread, 1, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Records, fmt8_allcores, 1, 0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Records, fmt6_1thread, 2, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Xyz, fmt3_1thread, 0, 1, true)->Unit(benchmark::kMillisecond);
// This case and the next differ only in the last flag, so their gap shows what skipping the other
// fields saves; the format 6 pair below works the same way.
BENCHMARK_CAPTURE(BM_Xyz, fmt8_full_1thread, 1, 1, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Xyz, fmt8_coords_only_1thread, 1, 1, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Xyz, fmt8_coords_only_allcores, 1, 0, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Xyz, fmt6_full_1thread, 2, 1, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Xyz, fmt6_coords_only_1thread, 2, 1, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Xyz, fmt6_coords_only_allcores, 2, 0, true)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
