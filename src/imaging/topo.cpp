// Topo maps and their enhancement.
//
// Smoothing: the normalised Gaussian, that is the Gaussian-filtered depth (NaN
// cells as 0) divided by the Gaussian-filtered validity, with the sampled
// Gaussian cut at gaussian_radius(sigma) cells. All its weights are
// non-negative, so a cell's smoothed value is a true weighted mean of valid
// depths, however far away most of its weight lies. The filter is separable:
// every column, then every row, is convolved with the 1-D kernel. Cells beyond
// the raster's border count as cells without data (zero padding of both the
// depth and the validity), so a cell near the border is the mean over the valid
// cells inside the raster only. Depth and validity travel together as the
// real and imaginary parts of complex lines. Wide kernels are applied through
// discrete Fourier transforms of each line, zero-padded to at least the line's
// length plus the kernel radius so that no line wraps onto itself, which makes
// the result the cut kernel's convolution up to rounding, at a cost that does
// not grow with sigma; narrow kernels are summed directly.
//
// Opening: cells beyond the border count as set during the erosion, so data
// that touches the raster's edges (it always does: the raster spans the data)
// is not stripped there.
#include "imaging/topo.h"

#include <fftw3.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "imaging/clahe.h"
#include "base/error.h"
#include "base/parallel.h"

namespace lsc::pc_image {
namespace {

using base::assign_large;
using base::parallel_chunks;

/// A raster of H x W copies of value (on huge pages when those are wanted).
Grid large_grid(std::size_t H, std::size_t W, double value) {
    Grid g;
    g.H = H;
    g.W = W;
    assign_large(g.data, H * W, value);
    return g;
}

/// One cell's depth (real part) and validity (imaginary part): both rasters of
/// the normalised quotient travel together, so one pass of the filter, and
/// one complex transform, serves both.
using Cell = std::complex<double>;

/// Lines of a pass are filtered in groups of this many, interleaved in a work
/// buffer (element i of line j at i * kLanes + j): a group of columns then reads
/// a whole cache line of each row, and the transforms run over all lanes at once.
/// Four lanes keep the two work buffers of a long line within a core's cache.
constexpr std::size_t kLanes = 4;

/// Up to this kernel radius the direct sum is cheaper than the transforms.
constexpr std::size_t kDirectMaxRadius = 12;

/// Uninitialised cells aligned as the transform library wants them.
class CellBuffer {
public:
    explicit CellBuffer(std::size_t cells)
        : p_(reinterpret_cast<Cell*>(fftw_alloc_complex(std::max<std::size_t>(cells, 1)))) {
        if (p_ == nullptr) throw std::bad_alloc();
        base::advise_huge_pages(p_, cells * sizeof(Cell));
    }
    ~CellBuffer() { fftw_free(p_); }
    CellBuffer(const CellBuffer&) = delete;
    CellBuffer& operator=(const CellBuffer&) = delete;
    Cell* get() const { return p_; }
    fftw_complex* raw() const { return reinterpret_cast<fftw_complex*>(p_); }

private:
    Cell* p_;
};

/// Out-of-place forward (a to b) and backward (b to a) transforms of kLanes
/// interleaved lines of length n. Planning and destroying plans is not
/// thread-safe, hence the lock; executing a plan on other buffers of the same
/// alignment is. Plans are estimated, not measured (measuring costs more than
/// it saves on one raster), which takes milliseconds, so each topo map makes
/// its own and nothing is kept between scans.
class Transforms {
public:
    explicit Transforms(std::size_t n) {
        const std::lock_guard<std::mutex> guard(planner_lock());
        CellBuffer a(n * kLanes), b(n * kLanes);
        const int len = static_cast<int>(n), lanes = static_cast<int>(kLanes);
        forward = fftw_plan_many_dft(1, &len, lanes, a.raw(), nullptr, lanes, 1, b.raw(), nullptr,
                                     lanes, 1, FFTW_FORWARD, FFTW_ESTIMATE);
        backward = fftw_plan_many_dft(1, &len, lanes, b.raw(), nullptr, lanes, 1, a.raw(),
                                      nullptr, lanes, 1, FFTW_BACKWARD, FFTW_ESTIMATE);
        if (forward == nullptr || backward == nullptr) {
            destroy();
            throw LscError("Creating topo maps", "",
                           "cannot plan a transform of length " + std::to_string(n));
        }
    }
    ~Transforms() {
        const std::lock_guard<std::mutex> guard(planner_lock());
        destroy();
    }
    Transforms(const Transforms&) = delete;
    Transforms& operator=(const Transforms&) = delete;

    fftw_plan forward = nullptr;
    fftw_plan backward = nullptr;

private:
    static std::mutex& planner_lock() {
        static std::mutex lock;
        return lock;
    }
    void destroy() {
        if (forward != nullptr) fftw_destroy_plan(forward);
        if (backward != nullptr) fftw_destroy_plan(backward);
        forward = backward = nullptr;
    }
};

/// Smallest length >= n whose only prime factors are 2, 3 and 5: the library
/// transforms these fastest (lengths with factors of 7 took half as long again).
std::size_t fast_length(std::size_t n) {
    for (std::size_t m = std::max<std::size_t>(n, 1);; ++m) {
        std::size_t r = m;
        for (std::size_t p : {2, 3, 5})
            while (r % p == 0) r /= p;
        if (r == 1) return m;
    }
}

/// Taps g(0..radius) of the sampled Gaussian exp(-k^2 / (2 sigma^2)), scaled
/// so that the whole kernel, g(-radius..radius), sums to 1.
std::vector<double> gaussian_taps(double sigma, std::size_t radius) {
    std::vector<double> taps(radius + 1);
    double sum = 0;
    for (std::size_t k = 0; k <= radius; ++k) {
        const double x = static_cast<double>(k) / sigma;
        taps[k] = std::exp(-0.5 * x * x);
        sum += k == 0 ? taps[k] : 2 * taps[k];
    }
    for (double& t : taps) t /= sum;
    return taps;
}

/// The filter of one pass over lines of length len: the kernel cut at its
/// radius, applied either directly or through transforms of length n.
struct LineFilter {
    std::size_t len = 0;
    std::vector<double> taps;      // g(0..radius)
    std::size_t n = 0;             // transform length, 0 for the direct sum
    std::vector<double> spectrum;  // the kernel's spectrum over n, times 1 / n
    std::unique_ptr<const Transforms> plans;

    std::size_t radius() const { return taps.size() - 1; }
    /// Cells of each of the two work buffers.
    std::size_t buffer_cells() const { return (n > 0 ? n : len + 2 * radius()) * kLanes; }
};

LineFilter line_filter(std::size_t len, const std::vector<double>& all_taps) {
    LineFilter f;
    f.len = len;
    // Taps beyond len - 1 never meet two cells of one line.
    f.taps.assign(all_taps.begin(),
                  all_taps.begin() + static_cast<std::ptrdiff_t>(std::min(all_taps.size(), len)));
    const std::size_t radius = f.radius();
    if (radius <= kDirectMaxRadius) return f;
    // Zero padding to len + radius keeps the cyclic convolution from wrapping
    // a line's end onto its start.
    f.n = fast_length(len + radius);
    f.plans = std::make_unique<const Transforms>(f.n);
    // The kernel is real and even, so its spectrum is real; lane 0 carries it.
    CellBuffer a(f.buffer_cells()), b(f.buffer_cells());
    std::fill(a.get(), a.get() + f.buffer_cells(), Cell(0.0));
    a.get()[0] = f.taps[0];
    for (std::size_t k = 1; k <= radius; ++k)
        a.get()[k * kLanes] = a.get()[(f.n - k) * kLanes] = f.taps[k];
    fftw_execute_dft(f.plans->forward, a.raw(), b.raw());
    f.spectrum.resize(f.n);
    for (std::size_t k = 0; k < f.n; ++k)
        f.spectrum[k] = b.get()[k * kLanes].real() / static_cast<double>(f.n);
    return f;
}

/// Filters up to kLanes lines: load(j, i) gives element i of line j, and
/// store(j, i, value) takes its filtered value. a and b hold f.buffer_cells().
template <class Load, class Store>
void filter_lines(std::size_t lines, const LineFilter& f, Cell* a, Cell* b, Load&& load,
                  Store&& store) {
    const std::size_t len = f.len, R = f.radius();
    // the lines start at 0 for the transforms, after R zeros for the direct sum
    const std::size_t lead = f.n > 0 ? 0 : R;
    const std::size_t padded = f.n > 0 ? f.n : len + 2 * R;
    std::fill(a, a + lead * kLanes, Cell(0.0));
    for (std::size_t i = 0; i < len; ++i) {
        Cell* dst = a + (lead + i) * kLanes;
        std::size_t j = 0;
        for (; j < lines; ++j) dst[j] = load(j, i);
        for (; j < kLanes; ++j) dst[j] = 0.0;
    }
    std::fill(a + (lead + len) * kLanes, a + padded * kLanes, Cell(0.0));

    const Cell* out = a;
    if (f.n > 0) {
        fftw_execute_dft(f.plans->forward, reinterpret_cast<fftw_complex*>(a),
                         reinterpret_cast<fftw_complex*>(b));
        for (std::size_t k = 0; k < f.n; ++k) {
            const double s = f.spectrum[k];
            for (std::size_t j = 0; j < kLanes; ++j) b[k * kLanes + j] *= s;
        }
        fftw_execute_dft(f.plans->backward, reinterpret_cast<fftw_complex*>(b),
                         reinterpret_cast<fftw_complex*>(a));
    } else {
        for (std::size_t i = 0; i < len; ++i) {
            const Cell* mid = a + (i + R) * kLanes;
            Cell acc[kLanes];
            for (std::size_t j = 0; j < kLanes; ++j) acc[j] = f.taps[0] * mid[j];
            for (std::size_t k = 1; k <= R; ++k) {
                const Cell* lo = mid - k * kLanes;
                const Cell* hi = mid + k * kLanes;
                for (std::size_t j = 0; j < kLanes; ++j) acc[j] += f.taps[k] * (lo[j] + hi[j]);
            }
            std::copy(acc, acc + kLanes, b + i * kLanes);
        }
        out = b;
    }
    for (std::size_t i = 0; i < len; ++i)
        for (std::size_t j = 0; j < lines; ++j) store(j, i, out[i * kLanes + j]);
}

/// Filters lines [0, count) in groups of kLanes spread over the workers;
/// load(line, i) and store(line, i, value) as in filter_lines.
template <class Load, class Store>
void filter_pass(std::size_t count, const LineFilter& f, Load&& load, Store&& store) {
    const std::size_t groups = (count + kLanes - 1) / kLanes;
    parallel_chunks(
        groups,
        [&](std::size_t gb, std::size_t ge, unsigned) {
            CellBuffer a(f.buffer_cells()), b(f.buffer_cells());
            for (std::size_t g = gb; g < ge; ++g) {
                const std::size_t first = g * kLanes;
                filter_lines(
                    std::min(kLanes, count - first), f, a.get(), b.get(),
                    [&](std::size_t j, std::size_t i) { return load(first + j, i); },
                    [&](std::size_t j, std::size_t i, Cell v) { store(first + j, i, v); });
            }
        },
        2);
}

/// Clears every 4-connected component of set cells that has fewer than
/// min_size cells; nothing happens when min_size <= 1. Components are built
/// from horizontal runs: runs in neighbouring rows that share a column join.
template <class IsSet, class Clear>
void drop_small_components(std::size_t H, std::size_t W, std::size_t min_size, IsSet is_set,
                           Clear clear) {
    if (min_size <= 1 || H == 0 || W == 0) return;
    struct Run {
        std::uint32_t begin, end;  // columns [begin, end)
    };
    // runs of each row, found in parallel
    std::vector<std::vector<Run>> row_runs(H);
    parallel_chunks(
        H,
        [&](std::size_t rb, std::size_t re, unsigned) {
            for (std::size_t r = rb; r < re; ++r) {
                std::vector<Run>& runs = row_runs[r];
                std::size_t c = 0;
                while (c < W) {
                    while (c < W && !is_set(r * W + c)) ++c;
                    if (c == W) break;
                    const std::size_t b = c;
                    while (c < W && is_set(r * W + c)) ++c;
                    runs.push_back({static_cast<std::uint32_t>(b), static_cast<std::uint32_t>(c)});
                }
            }
        },
        64);
    std::vector<std::size_t> first(H + 1, 0);
    for (std::size_t r = 0; r < H; ++r) first[r + 1] = first[r] + row_runs[r].size();
    const std::size_t n_runs = first[H];
    std::vector<std::uint32_t> parent(n_runs);
    for (std::size_t i = 0; i < n_runs; ++i) parent[i] = static_cast<std::uint32_t>(i);
    auto root = [&](std::uint32_t i) {
        while (parent[i] != i) {
            parent[i] = parent[parent[i]];
            i = parent[i];
        }
        return i;
    };
    for (std::size_t r = 1; r < H; ++r) {
        const auto& up = row_runs[r - 1];
        const auto& cur = row_runs[r];
        std::size_t j = 0;
        for (std::size_t i = 0; i < cur.size(); ++i) {
            while (j < up.size() && up[j].end <= cur[i].begin) ++j;
            for (std::size_t k = j; k < up.size() && up[k].begin < cur[i].end; ++k) {
                const std::uint32_t a = root(static_cast<std::uint32_t>(first[r] + i));
                const std::uint32_t b = root(static_cast<std::uint32_t>(first[r - 1] + k));
                if (a != b) parent[std::max(a, b)] = std::min(a, b);
            }
        }
    }
    std::vector<std::uint64_t> size(n_runs, 0);
    for (std::size_t r = 0; r < H; ++r)
        for (std::size_t i = 0; i < row_runs[r].size(); ++i)
            size[root(static_cast<std::uint32_t>(first[r] + i))] +=
                row_runs[r][i].end - row_runs[r][i].begin;
    for (std::size_t r = 0; r < H; ++r)
        for (std::size_t i = 0; i < row_runs[r].size(); ++i)
            if (size[root(static_cast<std::uint32_t>(first[r] + i))] < min_size)
                for (std::uint32_t c = row_runs[r][i].begin; c < row_runs[r][i].end; ++c)
                    clear(r * W + c);
}

std::size_t fragment_threshold(std::size_t count) {
    return static_cast<std::size_t>(kFragmentFraction * static_cast<double>(count));
}

void signed_log_stretch_in_place(Grid& map);

/// Half-widths of the radius-5 disk per row offset -5..5 (81 offsets in all).
constexpr std::array<int, 11> kDiskHalfWidth = {0, 3, 4, 4, 4, 5, 4, 4, 4, 3, 0};

}  // namespace

std::size_t gaussian_radius(double sigma) {
    // beyond any raster's size, and still a whole number of cells
    const double radius = std::min(std::ceil(kGaussianReach * sigma), 1e15);
    return radius >= 1 ? static_cast<std::size_t>(radius) : 1;
}

namespace {

/// What the topo maps of one depth raster share: the filtered validity
/// between the two passes (one allocation serves both levels; fresh memory
/// costs as much to map as a pass over it) and the mean depth.
struct TopoWork {
    std::unique_ptr<double[]> weight;
    double offset = 0;
    bool has_offset = false;
};

Grid topo_map(const Grid& depth_map, const std::string& scan_id, double sigma, TopoWork& work) {
    if (!std::isfinite(sigma) || sigma < 0)
        throw LscError("Creating topo maps", scan_id,
                       "invalid smoothing width " + std::to_string(sigma));
    if (depth_map.data.size() != depth_map.H * depth_map.W)
        throw LscError("Creating topo maps", scan_id, "depth raster has the wrong number of cells");
    const std::size_t H = depth_map.H, W = depth_map.W, n = H * W;
    Grid topo = large_grid(H, W, kNaN);
    if (n == 0) return topo;
    const double* depth = depth_map.data.data();
    if (sigma == 0) {
        for (std::size_t i = 0; i < n; ++i)
            if (!std::isnan(depth[i])) topo.data[i] = 0.0;
        return topo;
    }
    // Depths are filtered relative to their mean: a scan far from its origin
    // (z in the thousands, relief in hundredths) then keeps its precision.
    if (!work.has_offset) {
        double sum = 0;
        std::size_t valid_cells = 0;
        for (std::size_t i = 0; i < n; ++i)
            if (!std::isnan(depth[i])) sum += depth[i], ++valid_cells;
        work.offset = valid_cells > 0 ? sum / static_cast<double>(valid_cells) : 0.0;
        work.has_offset = true;
    }
    const double offset = work.offset;

    // taps reaching further than the longer side never meet two cells
    const std::vector<double> taps =
        gaussian_taps(sigma, std::min(gaussian_radius(sigma), std::max(H, W) - 1));
    const LineFilter along_rows = line_filter(W, taps);
    const LineFilter along_columns = line_filter(H, taps);
    // Columns from the depth into the half-filtered cells, then rows from
    // there into the quotient. Between the passes the filtered depth lives in
    // the topo map itself and the filtered validity in the work raster; the
    // row pass reads a group of rows whole before it writes them back. The
    // column pass steps across rows, so it fetches the rows it will reach soon.
    constexpr std::size_t kAhead = 8;
    if (!work.weight) {
        work.weight.reset(new double[n]);  // written by the column pass before it is read
        base::advise_huge_pages(work.weight.get(), n * sizeof(double));
    }
    double* value = topo.data.data();
    double* weight = work.weight.get();
    filter_pass(
        W, along_columns,
        [&](std::size_t c, std::size_t r) {
            if (c % kLanes == 0 && r + kAhead < H) {
                __builtin_prefetch(depth + (r + kAhead) * W + c);
                __builtin_prefetch(value + (r + kAhead) * W + c, 1);
                __builtin_prefetch(weight + (r + kAhead) * W + c, 1);
            }
            const double d = depth[r * W + c];
            return std::isnan(d) ? Cell(0.0) : Cell(d - offset, 1.0);
        },
        [&](std::size_t c, std::size_t r, Cell v) {
            value[r * W + c] = v.real();
            weight[r * W + c] = v.imag();
        });
    filter_pass(
        H, along_rows,
        [&](std::size_t r, std::size_t c) { return Cell(value[r * W + c], weight[r * W + c]); },
        [&](std::size_t r, std::size_t c, Cell v) {
            const std::size_t i = r * W + c;
            if (std::isnan(depth[i])) {
                value[i] = kNaN;
                return;
            }
            // A valid cell carries weight of its own, so the filtered validity
            // is positive here; the test keeps the quotient rule (0 where it is 0).
            const double smooth = v.imag() != 0.0 ? v.real() / v.imag() : 0.0;
            value[i] = (depth[i] - offset) - smooth;
        });
    return topo;
}

}  // namespace

Grid create_topo_map(const Grid& depth_map, const std::string& scan_id, double sigma) {
    TopoWork work;
    return topo_map(depth_map, scan_id, sigma, work);
}

Grid enhance_topo_map(const Grid& topo_map, const std::string& scan_id) {
    return enhance_topo_map(Grid(topo_map), scan_id);
}

namespace {

/// A topo map on its way to its enhancement: fragments removed and the values
/// stretched in its own memory, with the 16-bit raster the equalisation reads
/// (none when there is nothing to equalise).
struct EnhancementInput {
    Grid map;
    std::vector<std::uint16_t> levels;
};

EnhancementInput prepare_enhancement(Grid&& topo_map, const std::string& scan_id) {
    if (topo_map.data.size() != topo_map.H * topo_map.W)
        throw LscError("Enhancing images", scan_id, "topo raster has the wrong number of cells");
    const std::size_t H = topo_map.H, W = topo_map.W, n = H * W;
    EnhancementInput in{std::move(topo_map), {}};
    std::vector<double>& v = in.map.data;

    std::size_t valid = 0;
    for (double x : v) valid += std::isnan(x) ? 0 : 1;
    drop_small_components(
        H, W, fragment_threshold(valid), [&](std::size_t i) { return !std::isnan(v[i]); },
        [&](std::size_t i) { v[i] = kNaN; });

    signed_log_stretch_in_place(in.map);
    if (std::none_of(v.begin(), v.end(), [](double x) { return x > 0.0; }))
        return in;  // no valid cell, or all alike: nothing to equalise
    base::size_large(in.levels, n);
    parallel_chunks(
        n,
        [&](std::size_t b, std::size_t e, unsigned) {
            for (std::size_t i = b; i < e; ++i) {
                const double x = std::isnan(v[i]) ? 0.0 : v[i];
                in.levels[i] =
                    static_cast<std::uint16_t>(std::lround(std::clamp(x, 0.0, 1.0) * 65535.0));
            }
        },
        1 << 16);
    return in;
}

Grid equalise(EnhancementInput&& in) {
    if (!in.levels.empty()) {
        equalize_adapthist_into(in.levels, in.map.H, in.map.W,
                                static_cast<std::size_t>(kEnhanceKernel), kEnhanceClipLimit,
                                in.map.data.data());
    }
    return std::move(in.map);
}

}  // namespace

Grid enhance_topo_map(Grid&& topo_map, const std::string& scan_id) {
    return equalise(prepare_enhancement(std::move(topo_map), scan_id));
}

Grid signed_log_stretch(const Grid& map) {
    Grid out = map;
    signed_log_stretch_in_place(out);
    return out;
}

namespace {
void signed_log_stretch_in_place(Grid& out) {
    // The logarithms on all cores, each worker keeping the extremes of its cells.
    const unsigned workers = base::worker_count();
    std::vector<std::array<double, 2>> extremes(
        workers, {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()});
    double* data = out.data.data();
    parallel_chunks(
        out.data.size(),
        [&](std::size_t b, std::size_t e, unsigned worker) {
            double lo = extremes[worker][0], hi = extremes[worker][1];
            for (std::size_t i = b; i < e; ++i) {
                double& x = data[i];
                if (std::isnan(x)) continue;
                x = x >= 0 ? std::log(x + 1.0) : -std::log(-x + 1.0);
                lo = std::min(lo, x);
                hi = std::max(hi, x);
            }
            extremes[worker] = {lo, hi};
        },
        1 << 16);
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (const auto& [wlo, whi] : extremes) {
        lo = std::min(lo, wlo);
        hi = std::max(hi, whi);
    }
    const double scale = hi > lo ? 1.0 / (hi - lo) : 0.0;
    parallel_chunks(
        out.data.size(),
        [&](std::size_t b, std::size_t e, unsigned) {
            for (std::size_t i = b; i < e; ++i) {
                double& x = data[i];
                if (!std::isnan(x)) x = hi > lo ? std::clamp((x - lo) * scale, 0.0, 1.0) : 0.0;
            }
        },
        1 << 16);
}
}  // namespace

Mask clean_mask(const Mask& mask) {
    const std::size_t H = mask.H, W = mask.W;
    if (mask.data.size() != H * W)
        throw LscError("Enhancing images", "", "mask has the wrong number of cells");
    Mask out(H, W, 0);
    if (H == 0 || W == 0) return out;
    const auto Hl = static_cast<long long>(H), Wl = static_cast<long long>(W);
    constexpr int R = kOpeningRadius;
    static_assert(kOpeningRadius == 5, "disk half-widths are tabulated for radius 5");

    // Erosion. run[i]: how many set cells continue to the left and to the right
    // of cell i (including it); cells beyond the left and right edges count as
    // set. Runs and distances are only compared with the disk's half-widths
    // (at most R), so they are kept as bytes, counting no further than kFar.
    constexpr int kFar = 255;
    std::vector<std::uint8_t> left, right;
    assign_large(left, H * W, std::uint8_t{0});
    assign_large(right, H * W, std::uint8_t{0});
    parallel_chunks(
        H,
        [&](std::size_t rb, std::size_t re, unsigned) {
            for (std::size_t r = rb; r < re; ++r) {
                const std::uint8_t* m = mask.data.data() + r * W;
                std::uint8_t run = kFar;  // beyond the edge: set
                for (std::size_t c = 0; c < W; ++c) {
                    run = m[c] ? static_cast<std::uint8_t>(std::min(run + 1, kFar)) : 0;
                    left[r * W + c] = run;
                }
                run = kFar;
                for (std::size_t c = W; c-- > 0;) {
                    run = m[c] ? static_cast<std::uint8_t>(std::min(run + 1, kFar)) : 0;
                    right[r * W + c] = run;
                }
            }
        },
        16);
    Mask eroded(H, W, 0);
    parallel_chunks(
        H,
        [&](std::size_t rb, std::size_t re, unsigned) {
            for (long long r = static_cast<long long>(rb); r < static_cast<long long>(re); ++r)
                for (long long c = 0; c < Wl; ++c) {
                    bool keep = true;
                    for (int dy = -R; dy <= R && keep; ++dy) {
                        const long long rr = r + dy;
                        if (rr < 0 || rr >= Hl) continue;  // beyond the border: set
                        const int h = kDiskHalfWidth[dy + R];
                        const std::size_t i = static_cast<std::size_t>(rr * Wl + c);
                        keep = left[i] > h && right[i] > h;
                    }
                    eroded.data[static_cast<std::size_t>(r * Wl + c)] = keep ? 1 : 0;
                }
        },
        16);

    release(left);
    release(right);

    // Dilation: dist[i], the horizontal distance to the nearest eroded cell.
    std::vector<std::uint8_t> dist;
    assign_large(dist, H * W, std::uint8_t{0});
    parallel_chunks(
        H,
        [&](std::size_t rb, std::size_t re, unsigned) {
            for (std::size_t r = rb; r < re; ++r) {
                const std::uint8_t* e = eroded.data.data() + r * W;
                std::uint8_t d = kFar;
                for (std::size_t c = 0; c < W; ++c) {
                    d = e[c] ? 0 : static_cast<std::uint8_t>(std::min(d + 1, kFar));
                    dist[r * W + c] = d;
                }
                d = kFar;
                for (std::size_t c = W; c-- > 0;) {
                    d = e[c] ? 0 : static_cast<std::uint8_t>(std::min(d + 1, kFar));
                    dist[r * W + c] = std::min(dist[r * W + c], d);
                }
            }
        },
        16);
    release(eroded);
    parallel_chunks(
        H,
        [&](std::size_t rb, std::size_t re, unsigned) {
            for (long long r = static_cast<long long>(rb); r < static_cast<long long>(re); ++r)
                for (long long c = 0; c < Wl; ++c) {
                    bool set = false;
                    for (int dy = -R; dy <= R && !set; ++dy) {
                        const long long rr = r + dy;
                        if (rr < 0 || rr >= Hl) continue;
                        set = dist[static_cast<std::size_t>(rr * Wl + c)] <= kDiskHalfWidth[dy + R];
                    }
                    out.data[static_cast<std::size_t>(r * Wl + c)] = set ? 1 : 0;
                }
        },
        16);

    release(dist);

    std::size_t count = 0;
    for (std::uint8_t x : out.data) count += x ? 1 : 0;
    drop_small_components(
        H, W, fragment_threshold(count), [&](std::size_t i) { return out.data[i] != 0; },
        [&](std::size_t i) { out.data[i] = 0; });
    // The opening is a subset of the input already; keep it so whatever happens.
    for (std::size_t i = 0; i < H * W; ++i) out.data[i] = out.data[i] && mask.data[i];
    return out;
}

NamedGrids create_topo_maps(const Grid& depth_map, const std::string& scan_id,
                            double pc_resolution) {
    if (!(pc_resolution > 0) || !std::isfinite(pc_resolution))
        throw LscError("Creating topo maps", scan_id,
                       "invalid point spacing " + std::to_string(pc_resolution));
    TopoWork work;
    NamedGrids maps;
    maps.emplace_back("texture_level",
                      topo_map(depth_map, scan_id, kTextureLevelScale / pc_resolution, work));
    maps.emplace_back("object_level",
                      topo_map(depth_map, scan_id, kObjectLevelScale / pc_resolution, work));
    return maps;
}

namespace {

Grid& find_map(NamedGrids& maps, const char* key, const std::string& scan_id) {
    for (auto& [name, grid] : maps)
        if (name == key) return grid;
    throw LscError("Enhancing images", scan_id, std::string("no topo map \"") + key + "\"");
}

void cut_to(Grid& grid, const Mask& keep) {
    parallel_chunks(
        grid.data.size(),
        [&](std::size_t b, std::size_t e, unsigned) {
            for (std::size_t i = b; i < e; ++i)
                if (!keep.data[i]) grid.data[i] = kNaN;
        },
        1 << 16);
}

}  // namespace

void enhance_topo_maps(NamedGrids&& topo_maps, const std::string& scan_id,
                       const std::function<void(const std::string&, const Grid&)>& topo_done,
                       const std::function<void(const std::string&, Grid&&)>& enhanced_done) {
    Grid& texture = find_map(topo_maps, "texture_level", scan_id);
    Grid& object = find_map(topo_maps, "object_level", scan_id);
    if (texture.H != object.H || texture.W != object.W)
        throw LscError("Enhancing images", scan_id, "the two topo maps differ in size");

    // Both maps are shown before either changes. The object level's
    // fragment removal and stretch (mostly on one core) run beside the texture
    // level's enhancement; its equalisation follows once the texture level,
    // cut to its clean mask, has been handed on.
    topo_done("texture_level", texture);
    topo_done("object_level", object);
    auto object_input = std::async(std::launch::async, [&] {
        return prepare_enhancement(std::move(object), scan_id);
    });
    Mask keep;
    try {
        Grid tex = enhance_topo_map(std::move(texture), scan_id);
        {
            Mask valid(tex.H, tex.W, 0);
            for (std::size_t i = 0; i < tex.data.size(); ++i)
                valid.data[i] = std::isnan(tex.data[i]) ? 0 : 1;
            keep = clean_mask(valid);
        }
        cut_to(tex, keep);
        enhanced_done("texture_level", std::move(tex));
    } catch (...) {
        object_input.wait();
        throw;
    }
    Grid obj = equalise(object_input.get());
    cut_to(obj, keep);
    enhanced_done("object_level", std::move(obj));
}

NamedGrids enhance_topo_maps(const NamedGrids& topo_maps, const std::string& scan_id) {
    NamedGrids copies = topo_maps;
    NamedGrids out;
    enhance_topo_maps(
        std::move(copies), scan_id, [](const std::string&, const Grid&) {},
        [&](const std::string& key, Grid&& enhanced) { out.emplace_back(key, std::move(enhanced)); });
    return out;
}

}  // namespace lsc::pc_image
