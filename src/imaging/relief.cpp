#include "imaging/relief.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <vector>

#include "base/error.h"
#include "base/parallel.h"
#include "imaging/export_sets.h"
#include "imaging/writers.h"

// The hot loops are built twice where the compiler can: for 256-bit vectors
// and for the baseline, picked when the program starts.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define LSC_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define LSC_VECTOR_CLONES
#endif

namespace lsc::pc_image {
namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kDegrees = 180.0 / kPi;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr const char* kReliefStage = "Creating relief maps";
constexpr std::size_t kBlock = 512;  // columns of one block of the horizon pass

// atan to within an ulp or two, written without branches so that loops over
// it vectorise: the argument is reduced to |x| <= 0.66 by atan(x) = pi/2 -
// atan(1/x) above tan(3 pi / 8) and pi/4 + atan((x - 1) / (x + 1)) above 0.66,
// then a rational approximation of degree 4 over 5 in x^2.
inline double atan_fast(double x) {
    constexpr double P0 = -8.750608600031904122785e-1, P1 = -1.615753718733365076637e1,
                     P2 = -7.500855792314704667340e1, P3 = -1.228866684490136173410e2,
                     P4 = -6.485021904942025371773e1;
    constexpr double Q0 = 2.485846490142306297962e1, Q1 = 1.650270098316988542046e2,
                     Q2 = 4.328810604912902668951e2, Q3 = 4.853903996359136964868e2,
                     Q4 = 1.945506571482613964425e2;
    constexpr double kTan3PiOver8 = 2.41421356237309504880;
    constexpr double kMoreBits = 6.123233995736765886130e-17;  // pi/2 - double(pi/2)
    const double ax = std::fabs(x);
    const bool big = ax > kTan3PiOver8;
    const bool mid = ax > 0.66;
    // r = -1 / ax, (ax - 1) / (ax + 1) or ax, as one division
    const double num = big ? -1.0 : (mid ? ax - 1.0 : ax);
    const double den = big ? ax : (mid ? ax + 1.0 : 1.0);
    const double r = num / den;
    const double base = big ? kPi / 2 : (mid ? kPi / 4 : 0.0);
    const double more = big ? kMoreBits : (mid ? 0.5 * kMoreBits : 0.0);
    const double z = r * r;
    const double p = (((P0 * z + P1) * z + P2) * z + P3) * z + P4;
    const double q = ((((z + Q0) * z + Q1) * z + Q2) * z + Q3) * z + Q4;
    const double y = base + (r * (z * p / q) + r + more);
    return std::copysign(y, x);
}

// Half away from zero.
long round_away(double v) { return std::lround(v); }

// One horizon sample of a direction: the offset and 1 / (its length * s).
struct Step {
    long dr, dc;
    double inv_run;
};

std::vector<std::vector<Step>> horizon_steps(int radius, double cell_size) {
    std::vector<std::vector<Step>> steps(kReliefDirections);
    for (int i = 0; i < kReliefDirections; ++i) {
        const double theta = 2.0 * kPi * i / kReliefDirections;
        for (int d = 1; d <= radius; ++d) {
            const long dr = round_away(d * std::cos(theta));
            const long dc = round_away(d * std::sin(theta));
            if (dr == 0 && dc == 0) continue;
            const bool seen = std::any_of(steps[i].begin(), steps[i].end(),
                                          [&](const Step& s) { return s.dr == dr && s.dc == dc; });
            if (seen) continue;  // the same cell again adds nothing
            const double run = std::sqrt(static_cast<double>(dr * dr + dc * dc)) * cell_size;
            steps[i].push_back({dr, dc, 1.0 / run});
        }
    }
    return steps;
}

// hi[c] and lo[c] take the largest and smallest tangent (sample - centre) * inv
// over c in [c0, c1); a NaN sample or centre compares false and changes nothing.
LSC_VECTOR_CLONES
void fold_tangents(const double* __restrict centre, const double* __restrict sample, double inv,
                   double* __restrict hi, double* __restrict lo, std::size_t c0, std::size_t c1) {
    for (std::size_t c = c0; c < c1; ++c) {
        const double t = (sample[c] - centre[c]) * inv;
        hi[c] = t > hi[c] ? t : hi[c];
        lo[c] = t < lo[c] ? t : lo[c];
    }
}

// The same for two samples at once over [0, n), hi and lo read and written once.
LSC_VECTOR_CLONES
void fold_tangents2(const double* __restrict centre, const double* __restrict a, double inv_a,
                    const double* __restrict b, double inv_b, double* __restrict hi,
                    double* __restrict lo, std::size_t n) {
    for (std::size_t c = 0; c < n; ++c) {
        const double ta = (a[c] - centre[c]) * inv_a;
        const double tb = (b[c] - centre[c]) * inv_b;
        double h = hi[c], l = lo[c];
        h = ta > h ? ta : h;
        l = ta < l ? ta : l;
        h = tb > h ? tb : h;
        l = tb < l ? tb : l;
        hi[c] = h;
        lo[c] = l;
    }
}

// Adds one direction's horizon to the sums of a row: sin of the (non-negative)
// highest angle, the highest and lowest angles in radians and the count of
// directions with a sample. hi is -inf exactly where the direction had none.
LSC_VECTOR_CLONES
void add_direction(const double* __restrict hi, const double* __restrict lo,
                   double* __restrict sin_sum, double* __restrict high_sum,
                   double* __restrict low_sum, double* __restrict count, std::size_t n) {
    for (std::size_t c = 0; c < n; ++c) {
        const double h = hi[c];
        const double has = h > -kInf ? 1.0 : 0.0;  // atan(-inf) is finite: weighted out
        // sin(atan(t)) = t / sqrt(1 + t^2) for t >= 0, 0 for a horizon below
        // the cell or a direction without samples; past 1e150 (t^2 would
        // overflow) it is 1 to the last bit.
        const double t = h > 0.0 ? (h < 1e150 ? h : 1e150) : 0.0;
        sin_sum[c] += t / std::sqrt(1.0 + t * t);
        high_sum[c] += has * atan_fast(h);
        low_sum[c] += has * atan_fast(lo[c]);
        count[c] += has;
    }
}

// Slope and the hillshades from a row's gradient: lights[0] is the
// hillshade's, lights[1..3] those of the multi-directional one's channels.
LSC_VECTOR_CLONES
void shade_row(const double* __restrict gx, const double* __restrict gy, double* __restrict slope,
               double* __restrict shade, double* __restrict multi, const double (*lights)[3],
               std::size_t n) {
    const double* L0 = lights[0];
    const double* L1 = lights[1];
    const double* L2 = lights[2];
    const double* L3 = lights[3];
    auto lit = [](const double* L, double x, double y, double inv_norm) {
        const double v = (L[2] - x * L[0] - y * L[1]) * inv_norm;
        return v > 0.0 ? v : 0.0;
    };
    for (std::size_t c = 0; c < n; ++c) {
        const double x = gx[c], y = gy[c];
        const double g2 = x * x + y * y;
        slope[c] = atan_fast(std::sqrt(g2)) * kDegrees;
        const double inv_norm = 1.0 / std::sqrt(g2 + 1.0);
        shade[c] = lit(L0, x, y, inv_norm);
        multi[3 * c] = lit(L1, x, y, inv_norm);
        multi[3 * c + 1] = lit(L2, x, y, inv_norm);
        multi[3 * c + 2] = lit(L3, x, y, inv_norm);
    }
}

std::array<double, 3> light(double azimuth_deg, double elevation_deg) {
    const double a = azimuth_deg / kDegrees, e = elevation_deg / kDegrees;
    return {std::sin(a) * std::cos(e), std::cos(a) * std::cos(e), std::sin(e)};
}

// ---- nearest-rank percentiles without copying the map ----

// Keys that sort as the doubles do.
inline std::uint64_t order_key(double v) {
    const auto b = std::bit_cast<std::uint64_t>(v);
    return (b >> 63) != 0 ? ~b : b | (std::uint64_t{1} << 63);
}
inline double key_value(std::uint64_t k) {
    return std::bit_cast<double>((k >> 63) != 0 ? k & ~(std::uint64_t{1} << 63) : ~k);
}

// 0-based rank of the nearest-rank percentile among n values (n > 0).
std::size_t percentile_rank(std::size_t n, int percent) {
    const std::size_t rank = (static_cast<std::size_t>(percent) * n + 99) / 100;  // ceil
    return std::max<std::size_t>(rank, 1) - 1;
}

// Nearest-rank percentiles of the defined values of `data` (NaN when there
// are none), by radix selection on the keys 16 bits at a time: each pass over
// the data, on all cores, counts the keys that share a target's bits found so
// far by their next 16 bits; once a target's bin is small, the next pass
// gathers it and nth_element finishes. No copy of the data is made.
std::vector<double> select_percentiles(const std::vector<double>& data,
                                       const std::vector<int>& percents) {
    constexpr int kBits = 16;
    constexpr std::size_t kBins = std::size_t{1} << kBits;
    constexpr std::size_t kGather = 1 << 16;
    constexpr std::size_t kChunk = std::size_t{1} << 16;
    const std::size_t m = percents.size();
    const unsigned workers = base::worker_count();
    enum class State { Count, Gather, Done };
    std::vector<State> state(m, State::Count);
    std::vector<std::size_t> ranks(m, 0);
    std::vector<std::uint64_t> prefix(m, 0);
    std::vector<int> shift(m, 64 - kBits);  // the bits below the known ones
    std::vector<double> result(m, kNaN);

    // First pass: the top bits of every key, shared by all targets; its total
    // is the count of defined values, which fixes the ranks.
    std::vector<std::vector<std::uint32_t>> top(workers);
    base::parallel_chunks(data.size(), [&](std::size_t b, std::size_t e, unsigned w) {
        std::vector<std::uint32_t>& h = top[w];
        h.assign(kBins, 0);
        for (std::size_t i = b; i < e; ++i) {
            const double v = data[i];
            if (v == v) ++h[order_key(v) >> (64 - kBits)];
        }
    }, kChunk);
    std::vector<std::size_t> merged(kBins, 0);
    for (const auto& h : top) {
        for (std::size_t k = 0; k < h.size(); ++k) merged[k] += h[k];
    }
    std::size_t n = 0;
    for (std::size_t c : merged) n += c;
    if (n == 0) return result;

    // Picks target t's bin from counts by bin; it is then done, gathered next or counted again.
    auto choose = [&](std::size_t t, auto count_of) {
        std::size_t below = 0, bin = 0, in_bin = 0;
        for (; bin < kBins; ++bin) {
            in_bin = count_of(bin);
            if (below + in_bin > ranks[t]) break;
            below += in_bin;
        }
        ranks[t] -= below;
        prefix[t] |= static_cast<std::uint64_t>(bin) << shift[t];
        if (shift[t] == 0) {  // all 64 bits known: the value itself
            result[t] = key_value(prefix[t]);
            state[t] = State::Done;
        } else if (in_bin <= kGather) {
            state[t] = State::Gather;  // keys sharing the bits above shift[t]
        } else {
            shift[t] -= kBits;
        }
    };
    for (std::size_t t = 0; t < m; ++t) {
        ranks[t] = percentile_rank(n, percents[t]);
        choose(t, [&](std::size_t bin) { return merged[bin]; });
    }

    while (std::any_of(state.begin(), state.end(), [](State x) { return x != State::Done; })) {
        std::vector<std::vector<std::uint32_t>> hist(workers * m);
        std::vector<std::vector<double>> gathered(workers * m);
        base::parallel_chunks(data.size(), [&](std::size_t b, std::size_t e, unsigned w) {
            // Keys outside a target's bin count in an extra last bin: no branch.
            for (std::size_t t = 0; t < m; ++t) {
                if (state[t] == State::Count) hist[w * m + t].assign(kBins + 1, 0);
            }
            for (std::size_t t = 0; t < m; ++t) {
                const int s = shift[t], known = s + kBits;
                if (state[t] == State::Count) {
                    // Counting always follows a bin chosen above, so known < 64.
                    const std::uint64_t want = prefix[t] >> known;
                    std::uint32_t* h = hist[w * m + t].data();
                    for (std::size_t i = b; i < e; ++i) {
                        const double v = data[i];
                        const std::uint64_t key = order_key(v);
                        const bool in = v == v && (key >> known) == want;
                        ++h[in ? (key >> s) & (kBins - 1) : kBins];
                    }
                } else if (state[t] == State::Gather) {
                    const std::uint64_t bin = prefix[t] >> s;
                    for (std::size_t i = b; i < e; ++i) {
                        const double v = data[i];
                        if (v == v && (order_key(v) >> s) == bin) gathered[w * m + t].push_back(v);
                    }
                }
            }
        }, kChunk);
        for (std::size_t t = 0; t < m; ++t) {
            if (state[t] == State::Gather) {
                std::vector<double> values;
                for (unsigned w = 0; w < workers; ++w) {
                    const auto& g = gathered[w * m + t];
                    values.insert(values.end(), g.begin(), g.end());
                }
                std::nth_element(values.begin(), values.begin() + ranks[t], values.end());
                result[t] = values[ranks[t]];
                state[t] = State::Done;
            } else if (state[t] == State::Count) {
                choose(t, [&](std::size_t bin) {
                    std::size_t c = 0;
                    for (unsigned w = 0; w < workers; ++w) {
                        if (!hist[w * m + t].empty()) c += hist[w * m + t][bin];
                    }
                    return c;
                });
            }
        }
    }
    return result;
}

}  // namespace

Gradient gradient_at(const Grid& h, std::size_t r, std::size_t c, double s) {
    const double v = h.at(r, c);
    if (std::isnan(v)) return {};
    // One axis: `before` and `after` are the neighbours on the side of smaller
    // and larger coordinate (NaN when missing).
    auto axis = [&](double before, double after) {
        const bool b = !std::isnan(before), a = !std::isnan(after);
        if (a && b) return (after - before) / (2.0 * s);
        if (a) return (after - v) / s;
        if (b) return (v - before) / s;
        return 0.0;
    };
    const double left = c > 0 ? h.at(r, c - 1) : kNaN;
    const double right = c + 1 < h.W ? h.at(r, c + 1) : kNaN;
    const double up = r > 0 ? h.at(r - 1, c) : kNaN;  // the larger y
    const double down = r + 1 < h.H ? h.at(r + 1, c) : kNaN;
    return {axis(left, right), axis(down, up)};
}

double slope_degrees(const Gradient& g) {
    return std::atan(std::sqrt(g.dzdx * g.dzdx + g.dzdy * g.dzdy)) * kDegrees;
}

double hillshade(const Gradient& g, double azimuth_deg, double elevation_deg) {
    const std::array<double, 3> L = light(azimuth_deg, elevation_deg);
    const double norm = std::sqrt(g.dzdx * g.dzdx + g.dzdy * g.dzdy + 1.0);
    return std::max(0.0, (L[2] - g.dzdx * L[0] - g.dzdy * L[1]) / norm);
}

ReliefMaps compute_relief_maps(const Grid& h, double cell_size, int radius) {
    if (!(cell_size > 0.0) || !std::isfinite(cell_size)) {
        throw LscError(kReliefStage, "", "the cell size must be a positive number");
    }
    if (radius < 1) throw LscError(kReliefStage, "", "the search radius must be at least 1");
    const std::size_t H = h.H, W = h.W, n = h.size();
    ReliefMaps out;
    for (Grid* g : {&out.slope, &out.hillshade, &out.sky_view_factor, &out.openness_positive,
                    &out.openness_negative}) {
        g->H = H;
        g->W = W;
        base::size_large(g->data, n);
    }
    out.multi_hillshade = RgbImage(H, W);
    if (n == 0) return out;

    const std::vector<std::vector<Step>> steps = horizon_steps(radius, cell_size);
    double lights[4][3];
    {
        const double azimuths[4] = {kHillshadeAzimuth, kMultiHillshadeAzimuths[0],
                                    kMultiHillshadeAzimuths[1], kMultiHillshadeAzimuths[2]};
        for (int k = 0; k < 4; ++k) {
            const std::array<double, 3> L = light(azimuths[k], kHillshadeElevation);
            std::copy(L.begin(), L.end(), lights[k]);
        }
    }

    base::parallel_chunks(H, [&](std::size_t rb, std::size_t re, unsigned) {
        // Per-row scratch: the gradient, a direction's tangents, the sums.
        std::vector<double> gx(W), gy(W), multi(3 * W), hi(kBlock), lo(kBlock), sin_sum(W),
            high_sum(W), low_sum(W), count(W);
        for (std::size_t r = rb; r < re; ++r) {
            const double* centre = &h.data[r * W];
            const std::size_t row = r * W;

            for (std::size_t c = 0; c < W; ++c) {
                const Gradient g = gradient_at(h, r, c, cell_size);
                gx[c] = g.dzdx;
                gy[c] = g.dzdy;
            }
            shade_row(gx.data(), gy.data(), &out.slope.data[row], &out.hillshade.data[row],
                      multi.data(), lights, W);
            std::uint8_t* rgb = &out.multi_hillshade.data[3 * row];
            for (std::size_t k = 0; k < 3 * W; ++k) rgb[k] = unit_to_byte(multi[k]);

            std::fill(sin_sum.begin(), sin_sum.end(), 0.0);
            std::fill(high_sum.begin(), high_sum.end(), 0.0);
            std::fill(low_sum.begin(), low_sum.end(), 0.0);
            std::fill(count.begin(), count.end(), 0.0);
            // Columns in blocks whose tangents stay in the nearest cache.
            for (std::size_t b0 = 0; b0 < W; b0 += kBlock) {
                const std::size_t b1 = std::min(W, b0 + kBlock), cols = b1 - b0;
                for (const std::vector<Step>& direction : steps) {
                    std::fill(hi.begin(), hi.begin() + cols, -kInf);
                    std::fill(lo.begin(), lo.begin() + cols, kInf);
                    // Samples covering the whole block go in pairs; the others
                    // (near the raster's edges) one at a time over their columns.
                    const double* pending = nullptr;
                    double pending_inv = 0.0;
                    for (const Step& s : direction) {
                        const long rr = static_cast<long>(r) - s.dr;
                        if (rr < 0 || rr >= static_cast<long>(H)) continue;
                        // columns c whose sample c + dc lies inside the raster
                        const long c0 = std::max<long>(static_cast<long>(b0), -s.dc);
                        const long c1 = std::min<long>(static_cast<long>(b1),
                                                       static_cast<long>(W) - s.dc);
                        if (c0 >= c1) continue;
                        const std::size_t first = static_cast<std::size_t>(c0);
                        const double* sample = &h.data[static_cast<std::size_t>(
                            rr * static_cast<long>(W) + c0 + s.dc)];
                        if (first != b0 || static_cast<std::size_t>(c1) != b1) {
                            fold_tangents(centre + first, sample, s.inv_run, &hi[first - b0],
                                          &lo[first - b0], 0, static_cast<std::size_t>(c1 - c0));
                        } else if (pending == nullptr) {
                            pending = sample;
                            pending_inv = s.inv_run;
                        } else {
                            fold_tangents2(centre + b0, pending, pending_inv, sample, s.inv_run,
                                           hi.data(), lo.data(), cols);
                            pending = nullptr;
                        }
                    }
                    if (pending != nullptr) {
                        fold_tangents(centre + b0, pending, pending_inv, hi.data(), lo.data(), 0,
                                      cols);
                    }
                    add_direction(hi.data(), lo.data(), &sin_sum[b0], &high_sum[b0],
                                  &low_sum[b0], &count[b0], cols);
                }
            }
            for (std::size_t c = 0; c < W; ++c) {
                if (std::isnan(centre[c])) {
                    for (Grid* g : {&out.slope, &out.hillshade, &out.sky_view_factor,
                                    &out.openness_positive, &out.openness_negative}) {
                        g->data[row + c] = kNaN;
                    }
                    rgb[3 * c] = rgb[3 * c + 1] = rgb[3 * c + 2] = 0;
                    continue;
                }
                out.sky_view_factor.data[row + c] = 1.0 - sin_sum[c] / kReliefDirections;
                if (count[c] > 0.0) {
                    out.openness_positive.data[row + c] = 90.0 - high_sum[c] / count[c] * kDegrees;
                    out.openness_negative.data[row + c] = 90.0 + low_sum[c] / count[c] * kDegrees;
                } else {
                    out.openness_positive.data[row + c] = kNaN;
                    out.openness_negative.data[row + c] = kNaN;
                }
            }
        }
    }, 4);
    return out;
}

double percentile_nearest_rank(const Grid& map, int percent) {
    return select_percentiles(map.data, {percent})[0];
}

Limits stretch_limits(const Grid& map) {
    const std::vector<double> v =
        select_percentiles(map.data, {kStretchLowPercent, kStretchHighPercent});
    return {v[0], v[1]};
}

ReliefLimits relief_limits(const ReliefMaps& maps) {
    return {stretch_limits(maps.slope), stretch_limits(maps.hillshade),
            stretch_limits(maps.sky_view_factor), stretch_limits(maps.openness_positive),
            stretch_limits(maps.openness_negative)};
}

GreyImage render_stretched(const Grid& map, const Limits& limits, bool inverted) {
    GreyImage out(map.H, map.W);
    base::parallel_chunks(map.size(), [&](std::size_t b, std::size_t e, unsigned) {
        for (std::size_t i = b; i < e; ++i) {
            const double v = map.data[i];
            if (std::isnan(v)) continue;  // stays 0
            const double x = stretch_unit(v, limits);
            out.data[i] = unit_to_byte(inverted ? 1.0 - x : x);
        }
    }, std::size_t{1} << 16);
    return out;
}

double relief_composite_value(double hillshade, double slope, double openness_positive,
                              double sky_view_factor) {
    // 50 % of the inverted slope, normal blend
    const double a1 = 0.5 * hillshade + 0.5 * (1.0 - slope);
    // 50 % of positive openness, overlay (a the layer below)
    const double b = openness_positive;
    const double overlay = a1 < 0.5 ? 2.0 * a1 * b : 1.0 - 2.0 * (1.0 - a1) * (1.0 - b);
    const double a2 = 0.5 * a1 + 0.5 * overlay;
    // 25 % of the sky-view factor, multiply
    return 0.75 * a2 + 0.25 * a2 * sky_view_factor;
}

GreyImage render_relief_composite(const ReliefMaps& maps, const ReliefLimits& limits) {
    GreyImage out(maps.hillshade.H, maps.hillshade.W);
    base::parallel_chunks(out.data.size(), [&](std::size_t b, std::size_t e, unsigned) {
        for (std::size_t i = b; i < e; ++i) {
            const double hs = maps.hillshade.data[i];
            if (std::isnan(hs)) continue;  // no data: 0
            const double v = relief_composite_value(
                stretch_unit(hs, limits.hillshade), stretch_unit(maps.slope.data[i], limits.slope),
                stretch_unit(maps.openness_positive.data[i], limits.openness_positive),
                stretch_unit(maps.sky_view_factor.data[i], limits.sky_view_factor));
            out.data[i] = unit_to_byte(v);
        }
    }, std::size_t{1} << 16);
    return out;
}

std::string relief_map_name(const std::string& scan_id, const std::string& map,
                            const std::string& img_type) {
    return std::string(kReliefFolder) + "/" + scan_id + "_" + map + "." + img_type;
}

void save_relief_maps(const std::string& save_path, const std::string& scan_id,
                      const ReliefMaps& maps, bool transparency, const std::string& img_type,
                      int dpi, ThumbnailTap* tap) {
    const ReliefLimits limits = relief_limits(maps);
    const bool tif = img_type == "tif";
    const GreyKey grey_key = transparency ? GreyKey(std::uint8_t{0}) : std::nullopt;
    const RgbKey rgb_key =
        transparency ? RgbKey(std::array<std::uint8_t, 3>{0, 0, 0}) : std::nullopt;
    // The images in the order they are saved; a job draws its image, offers it
    // to the tap and encodes it as the export sets do.
    auto grey = [&](const char* name, auto draw) {
        const std::string path = save_path + relief_map_name(scan_id, name, img_type);
        return ImageFileJob{path, [=] {
                                const GreyImage image = draw();
                                if (tap) tap->offer(path, image);
                                return tif ? encode_tiff(path, image, dpi)
                                           : encode_general(path, image, grey_key);
                            }};
    };
    auto stretched = [&](const char* name, const Grid& map, const Limits& l, bool inverted) {
        return grey(name, [&map, l, inverted] { return render_stretched(map, l, inverted); });
    };
    const std::string multi_path =
        save_path + relief_map_name(scan_id, "multi_hillshade", img_type);
    std::vector<ImageFileJob> jobs;
    jobs.push_back(stretched("slope", maps.slope, limits.slope, true));
    jobs.push_back(stretched("hillshade", maps.hillshade, limits.hillshade, false));
    jobs.push_back({multi_path, [&maps, multi_path, tif, dpi, rgb_key, tap] {
                        const RgbImage& image = maps.multi_hillshade;
                        if (tap) tap->offer(multi_path, image);
                        return tif ? encode_tiff(multi_path, image, dpi)
                                   : encode_general(multi_path, image, rgb_key);
                    }});
    jobs.push_back(
        stretched("sky_view_factor", maps.sky_view_factor, limits.sky_view_factor, false));
    jobs.push_back(
        stretched("openness_positive", maps.openness_positive, limits.openness_positive, false));
    // Hollows have the largest negative openness: drawn inverted, they are dark.
    jobs.push_back(
        stretched("openness_negative", maps.openness_negative, limits.openness_negative, true));
    jobs.push_back(grey("relief_composite",
                        [&maps, limits] { return render_relief_composite(maps, limits); }));
    write_files_in_order(jobs);
}

}  // namespace lsc::pc_image
