// Topo maps and their enhancement.
//
// Smoothing: the normalised Gaussian, that is the Gaussian-filtered depth (NaN
// cells as 0) divided by the Gaussian-filtered validity. The Gaussian is
// Deriche's fourth-order recursive approximation, run as two second-order
// sections forwards and two backwards along each axis (the parallel form, which
// keeps rounding small when sigma is hundreds of cells), so its cost does not
// depend on sigma. Cells beyond the raster's border count as cells without data:
// both recursions start from rest at the border, which is exact for a signal
// that is zero outside, and the validity filter makes the weights right. So a
// cell near the border is the mean over the valid cells inside the raster only.
// For sigma below 2 cells a direct kernel truncated at 4 sigma is used instead.
//
// Opening: cells beyond the border count as set during the erosion, so data
// that touches the raster's edges (it always does: the raster spans the data)
// is not stripped there.
#include "imaging/topo.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

#include "imaging/clahe.h"
#include "base/error.h"
#include "base/parallel.h"

namespace lsc::pc_image {
namespace {

using base::assign_large;
using base::parallel_chunks;

/// A raster of H x W copies of value, on huge pages where possible.
Grid large_grid(std::size_t H, std::size_t W, double value) {
    Grid g;
    g.H = H;
    g.W = W;
    assign_large(g.data, H * W, value);
    return g;
}

/// One second-order section: causal y[n] = n0 x[n] + n1 x[n-1] - d1 y[n-1] - d2 y[n-2];
/// anticausal y[n] = m1 x[n+1] + m2 x[n+2] - d1 y[n+1] - d2 y[n+2].
struct Section {
    double n0, n1, m1, m2, d1, d2;
};
using Sections = std::array<Section, 2>;

/// Deriche's Gaussian: h(n) = sum over two terms of
/// (a cos(w n / sigma) + b sin(w n / sigma)) exp(-l n / sigma), n >= 0, h(-n) = h(n).
Sections deriche_sections(double sigma) {
    struct Term {
        double a, b, l, w;
    };
    const Term terms[2] = {{1.680, 3.735, 1.783, 0.6318}, {-0.6803, -0.2598, 1.723, 1.997}};
    Sections out{};
    for (int k = 0; k < 2; ++k) {
        const Term& t = terms[k];
        const double p = std::exp(-t.l / sigma);
        const double cw = std::cos(t.w / sigma), sw = std::sin(t.w / sigma);
        Section& s = out[k];
        s.d1 = -2.0 * p * cw;
        s.d2 = p * p;
        s.n0 = t.a;
        s.n1 = p * (t.b * sw - t.a * cw);
        s.m1 = s.n1 - t.a * s.d1;
        s.m2 = -t.a * s.d2;
    }
    return out;
}

/// Filters count lines of length len in place. Element i of line j is at
/// data[j * line_step + i * elem_step]; the caller picks the layout. tmp holds len values.
void recursive_line(double* x, std::size_t len, std::size_t stride, const Sections& sec,
                    std::vector<double>& tmp) {
    tmp.assign(len, 0.0);
    for (const Section& s : sec) {
        double y1 = 0, y2 = 0, x1 = 0;
        for (std::size_t i = 0; i < len; ++i) {
            const double xi = x[i * stride];
            const double y = s.n0 * xi + s.n1 * x1 - s.d1 * y1 - s.d2 * y2;
            tmp[i] += y;
            y2 = y1;
            y1 = y;
            x1 = xi;
        }
        y1 = y2 = 0;
        double xa = 0, xb = 0;  // x[i + 1], x[i + 2]
        for (std::size_t i = len; i-- > 0;) {
            const double y = s.m1 * xa + s.m2 * xb - s.d1 * y1 - s.d2 * y2;
            tmp[i] += y;
            y2 = y1;
            y1 = y;
            xb = xa;
            xa = x[i * stride];
        }
    }
    for (std::size_t i = 0; i < len; ++i) x[i * stride] = tmp[i];
}

/// Column pass over columns [c0, c1), sweeping rows so memory is read in order.
void recursive_columns(double* img, std::size_t H, std::size_t W, std::size_t c0, std::size_t c1,
                       const Sections& sec, std::vector<double>& acc) {
    const std::size_t n = c1 - c0;
    acc.assign(H * n, 0.0);
    std::vector<double> y1(n), y2(n), xa(n), xb(n);
    for (const Section& s : sec) {
        std::fill(y1.begin(), y1.end(), 0.0);
        std::fill(y2.begin(), y2.end(), 0.0);
        std::fill(xa.begin(), xa.end(), 0.0);
        for (std::size_t r = 0; r < H; ++r) {
            const double* row = img + r * W + c0;
            double* a = acc.data() + r * n;
            for (std::size_t c = 0; c < n; ++c) {
                const double y = s.n0 * row[c] + s.n1 * xa[c] - s.d1 * y1[c] - s.d2 * y2[c];
                a[c] += y;
                y2[c] = y1[c];
                y1[c] = y;
                xa[c] = row[c];
            }
        }
        std::fill(y1.begin(), y1.end(), 0.0);
        std::fill(y2.begin(), y2.end(), 0.0);
        std::fill(xa.begin(), xa.end(), 0.0);
        std::fill(xb.begin(), xb.end(), 0.0);
        for (std::size_t r = H; r-- > 0;) {
            const double* row = img + r * W + c0;
            double* a = acc.data() + r * n;
            for (std::size_t c = 0; c < n; ++c) {
                const double y = s.m1 * xa[c] + s.m2 * xb[c] - s.d1 * y1[c] - s.d2 * y2[c];
                a[c] += y;
                y2[c] = y1[c];
                y1[c] = y;
                xb[c] = xa[c];
                xa[c] = row[c];
            }
        }
    }
    for (std::size_t r = 0; r < H; ++r)
        std::copy(acc.begin() + r * n, acc.begin() + (r + 1) * n, img + r * W + c0);
}

/// Direct separable Gaussian truncated at 4 sigma, zero outside the raster.
void direct_gaussian(std::vector<double>& img, std::size_t H, std::size_t W, double sigma) {
    const int radius = std::max(1, static_cast<int>(std::ceil(4.0 * sigma)));
    std::vector<double> k(2 * radius + 1);
    for (int i = -radius; i <= radius; ++i)
        k[i + radius] = std::exp(-0.5 * i * i / (sigma * sigma));
    std::vector<double> tmp(img.size(), 0.0);
    const long long Hl = static_cast<long long>(H), Wl = static_cast<long long>(W);
    parallel_chunks(
        H,
        [&](std::size_t rb, std::size_t re, unsigned) {
            for (long long r = static_cast<long long>(rb); r < static_cast<long long>(re); ++r)
                for (long long c = 0; c < Wl; ++c) {
                    double acc = 0;
                    for (int i = -radius; i <= radius; ++i) {
                        const long long cc = c + i;
                        if (cc >= 0 && cc < Wl) acc += k[i + radius] * img[r * Wl + cc];
                    }
                    tmp[r * Wl + c] = acc;
                }
        },
        16);
    parallel_chunks(
        H,
        [&](std::size_t rb, std::size_t re, unsigned) {
            for (long long r = static_cast<long long>(rb); r < static_cast<long long>(re); ++r)
                for (long long c = 0; c < Wl; ++c) {
                    double acc = 0;
                    for (int i = -radius; i <= radius; ++i) {
                        const long long rr = r + i;
                        if (rr >= 0 && rr < Hl) acc += k[i + radius] * tmp[rr * Wl + c];
                    }
                    img[r * Wl + c] = acc;
                }
        },
        16);
}

/// Gaussian filter of standard deviation sigma cells, zero outside the raster;
/// the overall gain is irrelevant to the callers (they divide two results).
void gaussian(std::vector<double>& img, std::size_t H, std::size_t W, double sigma) {
    if (sigma < 2.0) {
        direct_gaussian(img, H, W, sigma);
        return;
    }
    const Sections sec = deriche_sections(sigma);
    parallel_chunks(
        W,
        [&](std::size_t b, std::size_t e, unsigned) {
            std::vector<double> acc;
            for (std::size_t c0 = b; c0 < e; c0 += 256)
                recursive_columns(img.data(), H, W, c0, std::min(e, c0 + 256), sec, acc);
        },
        32);
    parallel_chunks(
        H,
        [&](std::size_t b, std::size_t e, unsigned) {
            std::vector<double> tmp;
            for (std::size_t r = b; r < e; ++r) recursive_line(img.data() + r * W, W, 1, sec, tmp);
        },
        16);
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

Grid create_topo_map(const Grid& depth_map, const std::string& scan_id, double sigma) {
    if (!std::isfinite(sigma) || sigma < 0)
        throw LscError("Creating topo maps", scan_id,
                       "invalid smoothing width " + std::to_string(sigma));
    if (depth_map.data.size() != depth_map.H * depth_map.W)
        throw LscError("Creating topo maps", scan_id, "depth raster has the wrong number of cells");
    const std::size_t H = depth_map.H, W = depth_map.W, n = H * W;
    Grid topo = large_grid(H, W, kNaN);
    if (n == 0) return topo;
    // Depths are filtered relative to their mean: a scan far from its origin
    // (z in the thousands, relief in hundredths) then keeps its precision.
    double offset = 0;
    std::size_t valid_cells = 0;
    for (const double d : depth_map.data)
        if (!std::isnan(d)) offset += d, ++valid_cells;
    if (valid_cells > 0) offset /= static_cast<double>(valid_cells);
    std::vector<double> value, weight;
    assign_large(value, n, 0.0);
    assign_large(weight, n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        const bool valid = !std::isnan(depth_map.data[i]);
        value[i] = valid ? depth_map.data[i] - offset : 0.0;
        weight[i] = valid ? 1.0 : 0.0;
    }
    if (sigma > 0) {
        gaussian(value, H, W, sigma);
        gaussian(weight, H, W, sigma);
    }
    for (std::size_t i = 0; i < n; ++i) {
        const double d = depth_map.data[i];
        if (std::isnan(d)) continue;
        // weight is the cell's own share at least, so it is positive here
        const double smooth = weight[i] != 0.0 ? value[i] / weight[i] : 0.0;
        topo.data[i] = (d - offset) - smooth;
    }
    return topo;
}

Grid enhance_topo_map(const Grid& topo_map, const std::string& scan_id) {
    if (topo_map.data.size() != topo_map.H * topo_map.W)
        throw LscError("Enhancing images", scan_id, "topo raster has the wrong number of cells");
    const std::size_t H = topo_map.H, W = topo_map.W, n = H * W;
    Grid out = large_grid(H, W, 0.0);
    std::copy(topo_map.data.begin(), topo_map.data.end(), out.data.begin());
    std::vector<double>& v = out.data;

    std::size_t valid = 0;
    for (double x : v) valid += std::isnan(x) ? 0 : 1;
    drop_small_components(
        H, W, fragment_threshold(valid), [&](std::size_t i) { return !std::isnan(v[i]); },
        [&](std::size_t i) { v[i] = kNaN; });

    signed_log_stretch_in_place(out);
    if (std::none_of(v.begin(), v.end(), [](double x) { return x > 0.0; }))
        return out;  // no valid cell, or all alike: nothing to equalise
    std::vector<std::uint16_t> q;
    assign_large(q, n, std::uint16_t{0});
    for (std::size_t i = 0; i < n; ++i) {
        const double x = std::isnan(v[i]) ? 0.0 : v[i];
        q[i] = static_cast<std::uint16_t>(std::lround(std::clamp(x, 0.0, 1.0) * 65535.0));
    }
    const std::vector<double> eq =
        equalize_adapthist(q, H, W, static_cast<std::size_t>(kEnhanceKernel), kEnhanceClipLimit);
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isnan(v[i])) v[i] = eq[i];
    return out;
}

Grid signed_log_stretch(const Grid& map) {
    Grid out = map;
    signed_log_stretch_in_place(out);
    return out;
}

namespace {
void signed_log_stretch_in_place(Grid& out) {
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (double& x : out.data) {
        if (std::isnan(x)) continue;
        x = x >= 0 ? std::log(x + 1.0) : -std::log(-x + 1.0);
        lo = std::min(lo, x);
        hi = std::max(hi, x);
    }
    const double scale = hi > lo ? 1.0 / (hi - lo) : 0.0;
    for (double& x : out.data)
        if (!std::isnan(x)) x = hi > lo ? std::clamp((x - lo) * scale, 0.0, 1.0) : 0.0;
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
    // of cell i (including it); cells beyond the left and right edges count as set.
    std::vector<std::uint16_t> left, right;
    assign_large(left, H * W, std::uint16_t{0});
    assign_large(right, H * W, std::uint16_t{0});
    parallel_chunks(
        H,
        [&](std::size_t rb, std::size_t re, unsigned) {
            for (std::size_t r = rb; r < re; ++r) {
                const std::uint8_t* m = mask.data.data() + r * W;
                std::uint16_t run = 1000;  // beyond the edge: set
                for (std::size_t c = 0; c < W; ++c) {
                    run = m[c] ? static_cast<std::uint16_t>(std::min(run + 1, 1000)) : 0;
                    left[r * W + c] = run;
                }
                run = 1000;
                for (std::size_t c = W; c-- > 0;) {
                    run = m[c] ? static_cast<std::uint16_t>(std::min(run + 1, 1000)) : 0;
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

    // Dilation: dist[i], the horizontal distance to the nearest eroded cell.
    std::vector<std::uint16_t> dist;
    assign_large(dist, H * W, std::uint16_t{0});
    parallel_chunks(
        H,
        [&](std::size_t rb, std::size_t re, unsigned) {
            for (std::size_t r = rb; r < re; ++r) {
                const std::uint8_t* e = eroded.data.data() + r * W;
                std::uint16_t d = 1000;
                for (std::size_t c = 0; c < W; ++c) {
                    d = e[c] ? 0 : static_cast<std::uint16_t>(std::min(d + 1, 1000));
                    dist[r * W + c] = d;
                }
                d = 1000;
                for (std::size_t c = W; c-- > 0;) {
                    d = e[c] ? 0 : static_cast<std::uint16_t>(std::min(d + 1, 1000));
                    dist[r * W + c] = std::min(dist[r * W + c], d);
                }
            }
        },
        16);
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
    NamedGrids maps;
    maps.emplace_back("texture_level",
                      create_topo_map(depth_map, scan_id, kTextureLevelScale / pc_resolution));
    maps.emplace_back("object_level",
                      create_topo_map(depth_map, scan_id, kObjectLevelScale / pc_resolution));
    return maps;
}

NamedGrids enhance_topo_maps(const NamedGrids& topo_maps, const std::string& scan_id) {
    auto find = [&](const char* key) -> const Grid& {
        for (const auto& [name, grid] : topo_maps)
            if (name == key) return grid;
        throw LscError("Enhancing images", scan_id, std::string("no topo map \"") + key + "\"");
    };
    const Grid& texture = find("texture_level");
    const Grid& object = find("object_level");
    if (texture.H != object.H || texture.W != object.W)
        throw LscError("Enhancing images", scan_id, "the two topo maps differ in size");

    NamedGrids out;
    out.emplace_back("texture_level", enhance_topo_map(texture, scan_id));
    Grid& tex = out.back().second;
    Mask valid(tex.H, tex.W, 0);
    for (std::size_t i = 0; i < tex.data.size(); ++i)
        valid.data[i] = std::isnan(tex.data[i]) ? 0 : 1;
    const Mask keep = clean_mask(valid);
    release(valid);
    out.emplace_back("object_level", enhance_topo_map(object, scan_id));
    for (auto& [name, grid] : out)
        for (std::size_t i = 0; i < grid.data.size(); ++i)
            if (!keep.data[i]) grid.data[i] = kNaN;
    return out;
}

}  // namespace lsc::pc_image
