// Contrast-limited adaptive histogram equalisation (after Zuiderveld, 1994).
//
// Conventions (those of the common scientific image libraries):
// - The raster is covered by contextual regions of kernel x kernel cells, laid
//   from the top-left corner: region j along an axis starts at cell j * kernel.
//   There are ceil(S / kernel) regions along an axis of S cells. A region that
//   runs past the far edge is completed by mirroring the raster at that edge
//   (reflection without repeating the edge cell), so every region counts
//   kernel x kernel cells. An axis shorter than one region forms one region of
//   exactly its own cells.
// - Histograms have 256 equal bins spanning the raster's own value range
//   (smallest to largest value).
// - The clip limit is a fraction of a region's cells: each bin holds at most
//   max(1, floor(clip_limit * cells)) counts; the clipped excess is spread
//   evenly over all bins (never lifting a bin above the limit), any remainder
//   one count at a time over the bins still below the limit. A clip limit of 0
//   or less disables clipping.
// - A region's mapping is its cumulative clipped histogram divided by its cell
//   count. Each cell takes the bilinear interpolation of the mappings of the
//   four regions whose centres surround it (nearest mapping beyond the outer
//   centres, linear along an edge).
// - The result is stretched from its smallest and largest value to [0, 1]. A
//   raster of one single value gives 0 everywhere.
#include "imaging/clahe.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>

#include "base/error.h"
#include "base/parallel.h"

namespace lsc::pc_image {
namespace {

constexpr std::size_t kBins = 256;
using Histogram = std::array<std::uint64_t, kBins>;

/// How one axis of the raster is split into regions and how each cell blends
/// the two nearest region centres.
struct AxisPlan {
    std::size_t regions = 1;
    std::vector<std::vector<std::uint32_t>> members;  // per region: source indices
    std::vector<std::uint32_t> lower;                 // per cell: region below/left
    std::vector<float> weight;                        // per cell: weight of lower + 1
};

AxisPlan plan_axis(std::size_t size, std::size_t kernel) {
    AxisPlan plan;
    plan.lower.assign(size, 0);
    plan.weight.assign(size, 0.0f);
    if (size <= kernel) {
        plan.regions = 1;
        plan.members.emplace_back(size);
        for (std::size_t i = 0; i < size; ++i) plan.members[0][i] = static_cast<std::uint32_t>(i);
        return plan;
    }
    plan.regions = (size + kernel - 1) / kernel;
    plan.members.resize(plan.regions);
    for (std::size_t j = 0; j < plan.regions; ++j) {
        auto& m = plan.members[j];
        m.resize(kernel);
        for (std::size_t k = 0; k < kernel; ++k) {
            const std::size_t p = j * kernel + k;
            // size > kernel, so one reflection always lands inside the raster.
            m[k] = static_cast<std::uint32_t>(p < size ? p : 2 * (size - 1) - p);
        }
    }
    const double half = (static_cast<double>(kernel) - 1.0) / 2.0;
    const double last = static_cast<double>(plan.regions - 1);
    for (std::size_t i = 0; i < size; ++i) {
        const double t = (static_cast<double>(i) - half) / static_cast<double>(kernel);
        if (t <= 0.0) continue;
        if (t >= last) {
            plan.lower[i] = static_cast<std::uint32_t>(plan.regions - 1);
            continue;
        }
        const double f = std::floor(t);
        plan.lower[i] = static_cast<std::uint32_t>(f);
        plan.weight[i] = static_cast<float>(t - f);
    }
    return plan;
}

void clip_histogram(Histogram& hist, std::uint64_t limit) {
    std::uint64_t excess = 0;
    for (auto& h : hist) {
        if (h > limit) {
            excess += h - limit;
            h = limit;
        }
    }
    if (excess == 0) return;
    const std::uint64_t even = excess / kBins;
    for (auto& h : hist) {
        const std::uint64_t add = std::min(even, limit - h);
        h += add;
        excess -= add;
    }
    while (excess > 0) {
        std::uint64_t below = 0;
        for (auto h : hist) below += h < limit ? 1 : 0;
        if (below == 0) break;  // every bin is full: the rest cannot be placed
        const std::uint64_t step = std::max<std::uint64_t>(1, below / excess);
        std::uint64_t k = 0;
        for (auto& h : hist) {
            if (excess == 0) break;
            if (h >= limit) continue;
            if (k++ % step == 0) {
                ++h;
                --excess;
            }
        }
    }
}

}  // namespace

namespace {

/// The region mappings of one raster and each cell's interpolation between
/// them, before the final stretch.
class Equaliser {
public:
    /// Checks the raster and builds the mappings; `flat` when the raster holds
    /// a single value (nothing to map).
    Equaliser(const std::vector<std::uint16_t>& image, std::size_t H, std::size_t W,
              std::size_t kernel, double clip_limit)
        : H_(H), W_(W) {
        if (image.size() != H * W) {
            throw LscError("Contrast equalisation", "",
                           "raster holds " + std::to_string(image.size()) + " values, expected " +
                               std::to_string(H) + " x " + std::to_string(W));
        }
        if (kernel == 0) throw LscError("Contrast equalisation", "", "region size must be positive");
        if (H * W == 0) return;
        const auto [lo_it, hi_it] = std::minmax_element(image.begin(), image.end());
        const std::uint32_t lo = *lo_it, hi = *hi_it;
        flat_ = lo == hi;
        if (flat_) return;
        const std::uint64_t span = static_cast<std::uint64_t>(hi - lo) + 1;

        base::assign_large(bins_, H * W, std::uint8_t{0});
        base::parallel_chunks(
            H * W,
            [&](std::size_t b, std::size_t e, unsigned) {
                for (std::size_t i = b; i < e; ++i)
                    bins_[i] = static_cast<std::uint8_t>(
                        (static_cast<std::uint64_t>(image[i] - lo) * kBins) / span);
            },
            1 << 16);

        rows_ = plan_axis(H, kernel);
        cols_ = plan_axis(W, kernel);
        const std::size_t n_regions = rows_.regions * cols_.regions;
        maps_.resize(n_regions);
        base::parallel_chunks(
            n_regions,
            [&](std::size_t b, std::size_t e, unsigned) {
                for (std::size_t reg = b; reg < e; ++reg) {
                    const auto& rm = rows_.members[reg / cols_.regions];
                    const auto& cm = cols_.members[reg % cols_.regions];
                    Histogram hist{};
                    for (const std::uint32_t r : rm) {
                        const std::uint8_t* row = bins_.data() + static_cast<std::size_t>(r) * W;
                        for (const std::uint32_t c : cm) ++hist[row[c]];
                    }
                    const std::uint64_t cells = static_cast<std::uint64_t>(rm.size()) * cm.size();
                    if (clip_limit > 0.0) {
                        const auto limit = static_cast<std::uint64_t>(
                            std::max(1.0, std::floor(clip_limit * static_cast<double>(cells))));
                        clip_histogram(hist, limit);
                    }
                    std::uint64_t cum = 0;
                    for (std::size_t k = 0; k < kBins; ++k) {
                        cum += hist[k];
                        maps_[reg][k] =
                            std::min(1.0, static_cast<double>(cum) / static_cast<double>(cells));
                    }
                }
            },
            1);
    }

    bool flat() const { return flat_; }

    /// Calls visit(i, v) with the interpolated value v of every cell i on all
    /// cores and returns the smallest and largest v.
    template <class Visit>
    std::array<double, 2> interpolate(Visit visit) const {
        std::vector<std::array<double, 2>> extremes(base::worker_count(),
                                                    {std::numeric_limits<double>::infinity(),
                                                     -std::numeric_limits<double>::infinity()});
        base::parallel_chunks(
            H_,
            [&](std::size_t b, std::size_t e, unsigned worker) {
                double vmin = extremes[worker][0], vmax = extremes[worker][1];
                for (std::size_t r = b; r < e; ++r) {
                    const std::size_t y0 = rows_.lower[r];
                    const std::size_t y1 = std::min(y0 + 1, rows_.regions - 1);
                    const double wy = rows_.weight[r];
                    const std::uint8_t* brow = bins_.data() + r * W_;
                    for (std::size_t c = 0; c < W_; ++c) {
                        const std::size_t x0 = cols_.lower[c];
                        const std::size_t x1 = std::min(x0 + 1, cols_.regions - 1);
                        const double wx = cols_.weight[c];
                        const std::uint8_t k = brow[c];
                        const double top = (1.0 - wx) * maps_[y0 * cols_.regions + x0][k] +
                                           wx * maps_[y0 * cols_.regions + x1][k];
                        const double bottom = (1.0 - wx) * maps_[y1 * cols_.regions + x0][k] +
                                              wx * maps_[y1 * cols_.regions + x1][k];
                        const double v = (1.0 - wy) * top + wy * bottom;
                        vmin = std::min(vmin, v);
                        vmax = std::max(vmax, v);
                        visit(r * W_ + c, v);
                    }
                }
                extremes[worker] = {vmin, vmax};
            },
            16);
        std::array<double, 2> all = {std::numeric_limits<double>::infinity(),
                                     -std::numeric_limits<double>::infinity()};
        for (const auto& [wmin, wmax] : extremes) {
            all[0] = std::min(all[0], wmin);
            all[1] = std::max(all[1], wmax);
        }
        return all;
    }

private:
    std::size_t H_, W_;
    bool flat_ = true;
    std::vector<std::uint8_t> bins_;
    AxisPlan rows_, cols_;
    std::vector<std::array<double, kBins>> maps_;
};

}  // namespace

void equalize_adapthist_into(const std::vector<std::uint16_t>& image, std::size_t H, std::size_t W,
                             std::size_t kernel, double clip_limit, double* out) {
    const Equaliser eq(image, H, W, kernel, clip_limit);
    const std::size_t n = H * W;
    if (n == 0) return;
    // Every cell takes part in the histograms and the final stretch; a NaN in
    // `out` only keeps the cell's value from being stored.
    const auto put_all = [&](double v) {
        for (std::size_t i = 0; i < n; ++i)
            if (!std::isnan(out[i])) out[i] = v;
    };
    if (eq.flat()) return put_all(0.0);
    const auto [omin, omax] = eq.interpolate([out](std::size_t i, double v) {
        if (!std::isnan(out[i])) out[i] = v;
    });
    if (!(omax > omin)) return put_all(0.0);
    const double scale = 1.0 / (omax - omin);
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isnan(out[i])) out[i] = std::clamp((out[i] - omin) * scale, 0.0, 1.0);
}

void equalize_adapthist_bytes(const std::vector<std::uint16_t>& image, std::size_t H,
                              std::size_t W, std::size_t kernel, double clip_limit,
                              const std::vector<std::uint8_t>& valid, std::uint8_t* out) {
    const Equaliser eq(image, H, W, kernel, clip_limit);
    const std::size_t n = H * W;
    if (valid.size() != n) {
        throw LscError("Contrast equalisation", "", "the validity raster differs in size");
    }
    if (n == 0) return;
    std::fill(out, out + n, std::uint8_t{0});
    if (eq.flat()) return;  // every value 0
    // First the extremes, then the stretched values of the same interpolation.
    const auto [omin, omax] = eq.interpolate([](std::size_t, double) {});
    if (!(omax > omin)) return;
    const double scale = 1.0 / (omax - omin);
    eq.interpolate([&](std::size_t i, double v) {
        if (valid[i] == 0) return;
        const double x = std::clamp((v - omin) * scale, 0.0, 1.0);
        out[i] = static_cast<std::uint8_t>(x * 255.0 + 0.5);
    });
}

std::vector<double> equalize_adapthist(const std::vector<std::uint16_t>& image, std::size_t H,
                                       std::size_t W, std::size_t kernel, double clip_limit) {
    std::vector<double> out;
    if (image.size() == H * W) base::assign_large(out, H * W, 0.0);
    equalize_adapthist_into(image, H, W, kernel, clip_limit, out.data());
    return out;
}

}  // namespace lsc::pc_image
