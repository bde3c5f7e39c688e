// Image output: the colour and greyscale sets of a 4M-cell scan, the PNG
// level and filter of the general writer, one colour-bar strip, and the
// scan's raster archives, and the archives' word encoder alone on one core.
//
//   cmake --build <build> --target images_bench && <build>/bench/images_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "imaging/colorbar.h"
#include "imaging/export_sets.h"
#include "imaging/npz.h"
#include "imaging/render.h"
#include "imaging/synthetic.h"
#include "imaging/word_deflate.h"
#include "imaging/writers.h"

namespace {

using namespace lsc;
using namespace lsc::pc_image;
namespace fs = std::filesystem;

// Mean of the defined cells in a (2r+1)^2 window, from summed-area tables.
Grid box_mean(const Grid& g, std::size_t radius) {
    const std::size_t H = g.H, W = g.W;
    // Both tables carry an extra row and column of zeros at the top and left. With W = 3, cell (0,
    // 0) is stored at i = 5 and reads entries 4, 1 and 0, all in that border, so the first cells
    // need no special case.
    std::vector<double> sum((H + 1) * (W + 1), 0.0), cnt((H + 1) * (W + 1), 0.0);
    for (std::size_t r = 0; r < H; ++r) {
        for (std::size_t c = 0; c < W; ++c) {
            const double v = g.at(r, c);
            const bool ok = !std::isnan(v);
            const std::size_t i = (r + 1) * (W + 1) + c + 1;
            // Each entry holds the total of all cells above and to the left, itself included; the
            // diagonal entry is subtracted because the two neighbours both contain it. An
            // undefined cell adds 0 to both tables, since a NaN here would spread to every later
            // entry.
            sum[i] = (ok ? v : 0.0) + sum[i - 1] + sum[i - W - 1] - sum[i - W - 2];
            cnt[i] = (ok ? 1.0 : 0.0) + cnt[i - 1] + cnt[i - W - 1] - cnt[i - W - 2];
        }
    }
    Grid out(H, W);
    for (std::size_t r = 0; r < H; ++r) {
        // The window is half-open and clipped to the grid: at radius 8, row 3 covers rows 0 to 11.
        // Comparing before subtracting keeps the unsigned index from wrapping below zero.
        const std::size_t r0 = r > radius ? r - radius : 0, r1 = std::min(H, r + radius + 1);
        for (std::size_t c = 0; c < W; ++c) {
            // Undefined cells are not filled in from their neighbours. Skipping them also means
            // the window holds at least its own centre, so the count divided by is never zero.
            if (std::isnan(g.at(r, c))) continue;
            const std::size_t c0 = c > radius ? c - radius : 0, c1 = std::min(W, c + radius + 1);
            // Four lookups give the total of any window, so the cost does not depend on the
            // radius.
            auto box = [&](const std::vector<double>& t) {
                return t[r1 * (W + 1) + c1] - t[r0 * (W + 1) + c1] - t[r1 * (W + 1) + c0] +
                       t[r0 * (W + 1) + c0];
            };
            out.at(r, c) = box(sum) / box(cnt);
        }
    }
    return out;
}

// A carved panel of n x n cells with an irregular no-data rim, its normals,
// topo maps and enhanced maps in [0, 1].
struct Scan {
    Grid depth;
    Grid3 normals;
    // The two lists are filled in the same loop, so they hold the same keys in the same order.
    NamedGrids topo, enhanced;
};

const Scan& scan_4m() {
    // Built once, on the first call, and shared by the benchmarks that need it. They call this
    // ahead of their timing loops, so the construction is not timed.
    static const Scan s = [] {
        const std::size_t n = 2000;
        const double size = 1.0, step = size / double(n - 1);
        Scan s;
        s.depth = Grid(n, n);
        for (std::size_t r = 0; r < n; ++r) {
            for (std::size_t c = 0; c < n; ++c) {
                // Row 0 is the top of the panel, y = 1, and y falls as r grows. The gradient in y
                // below therefore takes row r - 1 minus row r + 1.
                const double x = double(c) * step, y = double(n - 1 - r) * step;
                const double dx = x - 0.5, dy = y - 0.5;
                // The rim radius swings between 0.45 and 0.49 in nine lobes, so it stays inside
                // the panel's edge at 0.5. A whole number of lobes lets the curve close where
                // atan2 jumps from pi to -pi.
                const double rim = 0.47 + 0.02 * std::sin(9.0 * std::atan2(dy, dx));
                if (std::hypot(dx, dy) > rim) continue;
                s.depth.at(r, c) = carved_height(x, y, size, size, 7);
            }
        }
        s.normals = Grid3(n, n);
        // Central differences need a neighbour on each side, so the outermost rows and columns are
        // left out; they lie beyond the rim anyway.
        for (std::size_t r = 1; r + 1 < n; ++r) {
            for (std::size_t c = 1; c + 1 < n; ++c) {
                if (std::isnan(s.depth.at(r, c))) continue;
                double gx = (s.depth.at(r, c + 1) - s.depth.at(r, c - 1)) / (2 * step);
                double gy = (s.depth.at(r - 1, c) - s.depth.at(r + 1, c)) / (2 * step);
                // Next to the rim one neighbour is undefined and the difference is NaN. It is
                // taken as flat, otherwise the NaN would reach all three components through the
                // length.
                if (std::isnan(gx)) gx = 0;
                if (std::isnan(gy)) gy = 0;
                const double len = std::sqrt(gx * gx + gy * gy + 1);
                s.normals.at(r, c, 0) = -gx / len;
                s.normals.at(r, c, 1) = -gy / len;
                s.normals.at(r, c, 2) = 1 / len;
            }
        }
        // Radius 8 averages over 17 x 17 cells and radius 64 over 129 x 129, so the second map
        // keeps broader shapes.
        for (auto [key, radius] : {std::pair<const char*, std::size_t>{"texture_level", 8},
                                   {"object_level", 64}}) {
            const Grid mean = box_mean(s.depth, radius);
            Grid topo(n, n), enh(n, n);
            double spread = 0;
            for (std::size_t i = 0; i < topo.size(); ++i) {
                topo.data[i] = s.depth.data[i] - mean.data[i];
                // The largest absolute deviation scales the tanh below: a deviation of 0 maps to
                // 0.5, and one of plus or minus the spread to about 0.9997 or 0.0003.
                if (!std::isnan(topo.data[i])) spread = std::max(spread, std::fabs(topo.data[i]));
            }
            for (std::size_t i = 0; i < topo.size(); ++i) {
                const double v = topo.data[i];
                // i % n is the column, so the strip is the first 40 columns.
                if (std::isnan(v) || i % n < 40) continue;  // enhanced maps lose a strip
                enh.data[i] = 0.5 + 0.5 * std::tanh(4.0 * v / spread);
            }
            // The grids are moved only now, because the enhanced map is computed from topo.
            s.topo.emplace_back(key, std::move(topo));
            s.enhanced.emplace_back(key, std::move(enh));
        }
        return s;
    }();
    return s;
}

std::string bench_folder() {
    static const std::string dir = [] {
        // mkdtemp overwrites the X characters in place, so the template has to be a writable
        // array. Callers append file names directly to the result, hence the trailing slash.
        char tmpl[] = "/tmp/lsc_images_bench_XXXXXX";
        const std::string d = std::string(mkdtemp(tmpl)) + "/";
        for (const char* sub : {"topo_maps", "enhanced_topo_maps", "blended_maps"}) {
            fs::create_directory(d + sub);
        }
        return d;
    }();
    return dir;
}

// Output type "BOTH" as the mesh driver runs it.
void BM_ExportSetsBoth(benchmark::State& state) {
    const Scan& s = scan_4m();
    const std::string dir = bench_folder();
    const char* types[] = {"png", "jpg", "tif"};
    const std::string type = types[state.range(0)];
    for (auto _ : state) {
        rgb_save_images(dir, "rock1", s.depth, s.normals, s.topo, s.enhanced, true, type, 900,
                        true);
        grey_save_images(dir, "rock1", s.depth, s.normals, s.topo, s.enhanced, true, type, 900,
                         false);
    }
    std::uintmax_t bytes = 0;
    // Measured once after the loop, so the counter shows what is on disk at the end and not a sum
    // over iterations.
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (e.is_regular_file()) bytes += e.file_size();
    }
    state.counters["MB_written"] = double(bytes) / 1e6;
    state.SetLabel(type);
    // Clears this type's files so that they don't count towards the next type. The folder has to
    // be rebuilt by hand, since bench_folder() creates it only once and later benchmarks use the
    // same path.
    fs::remove_all(dir);
    fs::create_directories(dir + "topo_maps");
    fs::create_directories(dir + "enhanced_topo_maps");
    fs::create_directories(dir + "blended_maps");
}
BENCHMARK(BM_ExportSetsBoth)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(2);

// Size against time of the general writer's PNG on the normal image (the
// least compressible colour image) and on the texture.
void BM_PngLevel(benchmark::State& state) {
    const Scan& s = scan_4m();
    const int level = int(state.range(0));
    const auto filter = static_cast<PngFilter>(state.range(1));
    const bool grey = state.range(2) != 0;
    // Rendered on the first call and kept for all argument combinations, so only the encoding is
    // timed.
    static const RgbImage colour = render_normal(s.normals);
    static const GreyImage texture = render_texture(s.normals);
    PngOptions opt;
    opt.level = level;
    opt.filter = filter;
    std::size_t size = 0;
    for (auto _ : state) {
        size = grey ? encode_png("x.png", texture, opt).size() : encode_png("x.png", colour, opt).size();
    }
    state.counters["MB"] = double(size) / 1e6;
    // Indexed by the same number that is cast to PngFilter, so the order here has to follow that
    // enum.
    const char* names[] = {"none", "sub", "up", "paeth", "adaptive"};
    state.SetLabel(std::string(grey ? "texture " : "colour normal ") + names[state.range(1)]);
}
// Levels, filters and the colour or grey choice give 4 x 4 x 2 = 32 cases; level 0 without a
// filter on the colour image is added as one more.
BENCHMARK(BM_PngLevel)
    ->ArgsProduct({{1, 2, 3, 6}, {0, 1, 2, 4}, {0, 1}})
    ->Args({0, 0, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

// The raster archives of "Output Array Files": depth, normals, the two topo
// maps and the two enhanced maps (224 MB of float64), written one after
// another as the drivers do.
void BM_RasterArchives(benchmark::State& state) {
    const Scan& s = scan_4m();
    const std::string dir = bench_folder();
    // The views are made once, before timing. The grids they describe belong to the static scan,
    // which outlives them.
    std::vector<std::pair<std::string, NpyView>> archives = {
        {"depth_map.npz", npy_view("data", s.depth)}, {"normal_map.npz", npy_view("data", s.normals)}};
    for (const auto& [key, grid] : s.topo) archives.push_back({"topo_" + key + ".npz", npy_view("data", grid)});
    for (const auto& [key, grid] : s.enhanced) archives.push_back({"enhanced_" + key + ".npz", npy_view("data", grid)});
    double raw = 0;
    // A single-channel raster is 4M cells of 8 bytes, 32 MB; the normals have three values per
    // cell, 96 MB.
    for (const auto& a : archives) raw += 8.0 * double(s.depth.size()) * (a.first == "normal_map.npz" ? 3 : 1);
    for (auto _ : state) {
        for (const auto& [name, view] : archives) write_npz_views(dir + name, {view});
    }
    std::uintmax_t bytes = 0;
    // Sizes are read before the archives are deleted. Only this benchmark's own files go; the
    // shared folder stays.
    for (const auto& a : archives) bytes += fs::file_size(dir + a.first);
    state.counters["MB_raw"] = raw / 1e6;
    state.counters["MB_written"] = double(bytes) / 1e6;
    state.SetBytesProcessed(static_cast<std::int64_t>(raw) * state.iterations());
    for (const auto& a : archives) fs::remove(dir + a.first);
}
BENCHMARK(BM_RasterArchives)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The word encoder on the same six rasters, in the archive writer's 4 MiB
// pieces, on the calling thread only: its speed per core.
void BM_WordDeflate(benchmark::State& state) {
    const Scan& s = scan_4m();
    std::vector<NpyView> views = {npy_view("data", s.depth), npy_view("data", s.normals)};
    for (const auto& [key, grid] : s.topo) views.push_back(npy_view("data", grid));
    for (const auto& [key, grid] : s.enhanced) views.push_back(npy_view("data", grid));
    constexpr std::size_t kPiece = std::size_t{4} << 20;
    // Sized for the worst case of one full piece and overwritten by each piece, as only the
    // encoded lengths are kept.
    std::vector<unsigned char> out(deflate_words_bound(kPiece));
    std::size_t raw = 0, written = 0;
    for (auto _ : state) {
        // Reset on each pass, so the counters end up with the totals of one pass.
        raw = written = 0;
        for (const NpyView& v : views) {
            // Size in bytes: eight per value times each dimension of the shape.
            std::size_t n = 8;
            for (std::size_t d : v.shape) n *= d;
            const auto* data = reinterpret_cast<const unsigned char*>(v.f8);
            // A 32,000,000-byte raster splits into eight pieces: seven full ones and a last one of
            // 2,639,872 bytes.
            for (std::size_t at = 0; at < n; at += kPiece) {
                const std::size_t end = std::min(n, at + kPiece);
                // The encoder gets the whole raster with a byte range, not a pointer to the piece.
                // The row length is turned from values into bytes, and the flag is true only for
                // the raster's last piece.
                written += deflate_words(data, at, end, v.row * 8, end == n, out.data());
            }
            raw += n;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["MB_raw"] = double(raw) / 1e6;
    state.counters["MB_written"] = double(written) / 1e6;
    state.SetBytesProcessed(static_cast<std::int64_t>(raw) * state.iterations());
}
BENCHMARK(BM_WordDeflate)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ColorbarStrip(benchmark::State& state) {
    for (auto _ : state) {
        // Needs no scan, so running this case alone does not build the 4M-cell panel.
        benchmark::DoNotOptimize(encode_colorbar("x.png", "jet", Limits{-0.0023, 0.0041}, "Topo Colorbar"));
    }
}
BENCHMARK(BM_ColorbarStrip)->Unit(benchmark::kMillisecond);

void BM_RenderTexture(benchmark::State& state) {
    const Scan& s = scan_4m();
    // Times the drawing alone; BM_PngLevel covers the encoding of the same image.
    for (auto _ : state) benchmark::DoNotOptimize(render_texture(s.normals));
}
BENCHMARK(BM_RenderTexture)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
