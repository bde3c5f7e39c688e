/*
 * Turns rasters of values and normals into 8-bit colour and grey images and averages them with a
 * texture image. A stretched rendering runs in three steps: value_range scans the grid once,
 * colour_scale turns the limits into an offset and a factor, and each cell is then mapped on its
 * own. Every colour-map image is written by paint, whether its entries are worked out on the fly
 * or read from ColourCodes. colour_codes stores the per-cell results, so render_colour and the
 * blends can finish later without the grid. The overloads without a range or codes work these out
 * and pass them on.
 */
#include "imaging/render.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "base/parallel.h"
#include "imaging/clahe.h"
#include "imaging/colormap.h"
#include "base/error.h"
#include "imaging/export_sets.h"

namespace lsc::pc_image {
namespace {

// Both blends use (a + b) >> 1, which is the weighted mean only for equal weights. Another alpha
// needs a multiplication in blend_colour and blend_grey.
static_assert(alpha == 0.5, "the blends average in integers");

// Where a colour rendering puts value v: (v - low) * scale.
struct ColourScale {
    // The value that lands at 0; high lands at 1 unless scale is 0.
    double low;
    double scale;
};

// Limits 2 and 6 give scale 0.25, so the value 3 lands at 0.25. Equal limits, NaN limits or an
// infinite range give scale 0 instead of a division by zero, so a grid of one value lands at 0
// throughout.
ColourScale colour_scale(double low, double high) {
    const double range = high - low;
    return {low, (range > 0.0 && std::isfinite(range)) ? 1.0 / range : 0.0};
}

// With Own limits a missing cell widens the range to take in 0.0: data from 2 to 6 is stretched
// over 0 to 6, and the value 3 lands at 0.5 instead of 0.25. A grid without missing cells gets the
// same scale either way. When no cell is defined, the NaN limits become 0 and 0 here, which gives
// scale 0.
ColourScale colour_scale(const ValueRange& range, ColourLimits which) {
    Limits lim = range.limits;
    if (which == ColourLimits::Own && range.has_nan) {  // no-data cells count as 0.0
        lim.low = std::isnan(lim.low) ? 0.0 : std::min(lim.low, 0.0);
        lim.high = std::isnan(lim.high) ? 0.0 : std::max(lim.high, 0.0);
    }
    return colour_scale(lim.low, lim.high);
}

// Callers test for NaN first, so a missing cell becomes kNoData and not an entry of the map.
std::uint16_t colour_index(double v, const ColourScale& s) {
    return static_cast<std::uint16_t>(ColormapLut::index((v - s.low) * s.scale));
}

// The colour image whose cell i shows entry index_of(i) of the named map
// (ColourCodes::kNoData: black). Each colour goes out as one 4-byte store whose
// fourth byte (0) the next cell overwrites, or leaves black when that cell has
// no data.
template <class IndexOf>
RgbImage paint(std::size_t H, std::size_t W, std::string_view name, IndexOf index_of) {
    static_assert(kColormapSize <= ColourCodes::kNoData, "an entry never reads as no data");
    const ColormapLut& lut = colormap(name);
    std::array<std::uint32_t, kColormapSize> packed;
    for (std::size_t k = 0; k < kColormapSize; ++k) {
        // Red goes into the lowest byte, so on a little-endian machine memcpy lays down red,
        // green, blue, 0. The colour (10, 20, 30) packs to 10 + 5120 + 1966080 = 1971210.
        packed[k] = std::uint32_t{lut.rgb[k][0]} | std::uint32_t{lut.rgb[k][1]} << 8 |
                    std::uint32_t{lut.rgb[k][2]} << 16;
    }
    RgbImage out(H, W);
    const std::size_t n = H * W;
    // Without this return n - 1 below would wrap round to a huge index.
    if (n == 0) return out;
    std::uint8_t* dst = out.data.data();
    // Cells must be written in ascending order, because each store also zeroes the red byte of the
    // next cell. The loop stops one short: with two cells the buffer has 6 bytes, cell 0 writes
    // bytes 0 to 3, and a 4-byte store for cell 1 would run past the end.
    for (std::size_t i = 0; i + 1 < n; ++i) {
        const std::uint16_t k = index_of(i);
        if (k == ColourCodes::kNoData) continue;  // already (0, 0, 0)
        std::memcpy(dst + 3 * i, &packed[k], 4);
    }
    const std::uint16_t k = index_of(n - 1);
    // The last cell has no neighbour to spill into, so exactly three bytes are copied.
    if (k != ColourCodes::kNoData) std::memcpy(dst + 3 * (n - 1), &packed[k], 3);
    return out;
}

// Colours every cell by (v - low) * scale; NaN cells stay black.
RgbImage colour_between(const Grid& grid, const ColourScale& s, std::string_view name) {
    const double* src = grid.data.data();
    return paint(grid.H, grid.W, name, [&](std::size_t i) {
        const double v = src[i];
        return std::isnan(v) ? ColourCodes::kNoData : colour_index(v, s);
    });
}

// The grey renderings of one cell (a NaN value gives 0).
std::uint8_t grey_inverted(double v, const ColourScale& s) {
    // For limits 2 and 6 the value 3 gives 0.75, which is 191.25 and rounds to 191. In a grid of
    // one value the scale is 0, so its defined cells become 255. NaN passes through the arithmetic
    // and unit_to_byte turns it into 0.
    return unit_to_byte(1.0 - (v - s.low) * s.scale);
}
std::uint8_t grey_inverted_unit(double v) { return unit_to_byte(1.0 - v); }

// The length of the data is compared as well as the two sides, since the blends index the texture
// by cell without further checks.
void check_same_size(std::size_t H, std::size_t W, const GreyImage& texture, const char* what) {
    if (H != texture.H || W != texture.W || texture.data.size() != H * W) {
        throw LscError("Saving images", "",
                       std::string(what) + ": enhanced map is " + std::to_string(H) + " x " +
                           std::to_string(W) + " but texture is " + std::to_string(texture.H) +
                           " x " + std::to_string(texture.W));
    }
}

}  // namespace

ValueRange value_range(const Grid& grid) {
    // Running minimum and maximum that skip NaN (a NaN compares false), and a
    // count of the cells that are not NaN; no branch in the loop. Each core
    // takes a run of cells; the runs are joined in order, so that of equal
    // extremes (0 and -0) the first one wins, as in one pass.
    struct Part {
        // Infinities of the opposite sign are neutral for minimum and maximum, so a worker that
        // got no cells leaves its part without effect on the join.
        double low = std::numeric_limits<double>::infinity();
        double high = -std::numeric_limits<double>::infinity();
        std::size_t valid = 0;
    };
    std::vector<Part> parts(base::worker_count());
    const double* data = grid.data.data();
    base::parallel_chunks(
        grid.data.size(),
        [&](std::size_t b, std::size_t e, unsigned w) {
            // The running values live in a local and reach the shared vector once, at the end of
            // the run. That store replaces the part, so it relies on each worker index getting a
            // single run.
            Part p;
            for (std::size_t i = b; i < e; ++i) {
                const double v = data[i];
                p.low = v < p.low ? v : p.low;
                p.high = v > p.high ? v : p.high;
                // Only NaN differs from itself, so this counts the defined cells.
                p.valid += v == v ? 1 : 0;
            }
            parts[w] = p;
        },
        std::size_t{1} << 18);
    Part all;
    for (const Part& p : parts) {
        all.low = p.low < all.low ? p.low : all.low;
        all.high = p.high > all.high ? p.high : all.high;
        all.valid += p.valid;
    }
    // Without a defined cell the limits would still be the starting infinities, so NaN is returned
    // for both. An empty grid reports has_nan false, a grid of nothing but NaN reports true. The
    // cells 3, NaN, -1, 7 give limits -1 and 7 and three valid cells of four, hence has_nan true.
    if (all.valid == 0) return {{kNaN, kNaN}, !grid.data.empty()};
    return {{all.low, all.high}, all.valid < grid.data.size()};
}

Limits data_limits(const Grid& grid) { return value_range(grid).limits; }

RgbImage render_colour_data_limits(const Grid& grid, std::string_view colormap_name) {
    return render_colour_data_limits(grid, colormap_name, value_range(grid));
}

RgbImage render_colour_data_limits(const Grid& grid, std::string_view colormap_name,
                                   const ValueRange& range) {
    return colour_between(grid, colour_scale(range, ColourLimits::Data), colormap_name);
}

RgbImage render_colour_own_limits(const Grid& grid, std::string_view colormap_name) {
    return render_colour_own_limits(grid, colormap_name, value_range(grid));
}

RgbImage render_colour_own_limits(const Grid& grid, std::string_view colormap_name,
                                  const ValueRange& range) {
    return colour_between(grid, colour_scale(range, ColourLimits::Own), colormap_name);
}

GreyImage render_grey_inverted(const Grid& grid) {
    return render_grey_inverted(grid, value_range(grid));
}

GreyImage render_grey_inverted(const Grid& grid, const ValueRange& range) {
    // Grey is stretched between the data limits only, so missing cells do not shift the tones of
    // the others.
    const ColourScale s = colour_scale(range, ColourLimits::Data);
    GreyImage out(grid.H, grid.W);
    const std::size_t n = grid.size();
    const double* src = grid.data.data();
    std::uint8_t* dst = out.data.data();
    for (std::size_t i = 0; i < n; ++i) dst[i] = grey_inverted(src[i], s);
    return out;
}

GreyImage render_grey_inverted_unit(const Grid& unit_map) {
    GreyImage out(unit_map.H, unit_map.W);
    const std::size_t n = unit_map.size();
    const double* src = unit_map.data.data();
    std::uint8_t* dst = out.data.data();
    for (std::size_t i = 0; i < n; ++i) dst[i] = grey_inverted_unit(src[i]);
    return out;
}

ColourCodes colour_codes(const Grid& grid, const ValueRange& range,
                         std::optional<ColourLimits> colour, GreyRule grey) {
    ColourCodes codes;
    codes.H = grid.H;
    codes.W = grid.W;
    codes.range = range;
    const std::size_t n = grid.size();
    // The buffers get their full size before the threads start, because the workers store by
    // position and never grow them.
    if (colour) base::size_large(codes.index, n);
    if (grey != GreyRule::None) {
        codes.grey.H = grid.H;
        codes.grey.W = grid.W;
        base::size_large(codes.grey.data, n);
    }
    // Without a colour rendering this scale goes unused; the fallback only gives value_or
    // something to return.
    const ColourScale cs = colour_scale(range, colour.value_or(ColourLimits::Data));
    const ColourScale gs = colour_scale(range, ColourLimits::Data);
    const double* src = grid.data.data();
    base::parallel_chunks(
        n,
        [&](std::size_t b, std::size_t e, unsigned) {
            // The choice of rendering is tested once per run, not per cell. Runs cover separate
            // cells, so the stores need no lock.
            if (colour) {
                std::uint16_t* index = codes.index.data();
                for (std::size_t i = b; i < e; ++i) {
                    index[i] = std::isnan(src[i]) ? ColourCodes::kNoData : colour_index(src[i], cs);
                }
            }
            std::uint8_t* g = codes.grey.data.data();
            if (grey == GreyRule::Inverted) {
                for (std::size_t i = b; i < e; ++i) g[i] = grey_inverted(src[i], gs);
            } else if (grey == GreyRule::InvertedUnit) {
                for (std::size_t i = b; i < e; ++i) g[i] = grey_inverted_unit(src[i]);
            }
        },
        1 << 16);
    return codes;
}

RgbImage render_colour(const ColourCodes& codes, std::string_view colormap_name) {
    // An empty index passes only for a raster of no cells, for which paint returns before reading
    // it.
    if (codes.index.size() != codes.H * codes.W) {
        throw LscError("Saving images", "", "the raster was kept without its colours");
    }
    const std::uint16_t* index = codes.index.data();
    return paint(codes.H, codes.W, colormap_name, [index](std::size_t i) { return index[i]; });
}

RgbImage render_normal(const Grid3& normal_map) { return normal_samples(normal_map).colour; }

RgbImage render_derivative(const RgbImage& normal_image) {
    RgbImage out = normal_image;
    const std::size_t n = out.H * out.W;
    // Bytes are interleaved red, green, blue, so cell 2 has its blue at byte 8.
    for (std::size_t i = 0; i < n; ++i) out.data[3 * i + 2] = 0;
    return out;
}

GreyImage render_texture(const Grid3& normal_map) {
    const NormalSamples s = normal_samples(normal_map);
    return render_texture(s.luminance, s.valid, normal_map.H, normal_map.W);
}

GreyImage render_texture(const std::vector<std::uint16_t>& luminance,
                         const std::vector<std::uint8_t>& valid, std::size_t H, std::size_t W) {
    const std::size_t n = H * W;
    GreyImage out(H, W);
    if (n == 0) return out;
    // unit_to_byte of the equalised value, which lies in [0, 1] already.
    equalize_adapthist_bytes(luminance, H, W, kTextureKernel, kTextureClipLimit, valid,
                             out.data.data());
    return out;
}

RgbImage blend_colour(const Grid& enhanced_map, const GreyImage& texture) {
    return blend_colour(enhanced_map, texture, value_range(enhanced_map));
}

RgbImage blend_colour(const Grid& enhanced_map, const GreyImage& texture, const ValueRange& range) {
    // Checked before the codes are worked out, so a mismatch costs no pass over the grid. The
    // overload for codes checks again because it can be called directly.
    check_same_size(enhanced_map.H, enhanced_map.W, texture, "colour blend");
    return blend_colour(colour_codes(enhanced_map, range, ColourLimits::Own, GreyRule::None),
                        texture);
}

RgbImage blend_colour(const ColourCodes& enhanced, const GreyImage& texture) {
    check_same_size(enhanced.H, enhanced.W, texture, "colour blend");
    RgbImage out = render_colour(enhanced, BLENDED_MAP_COLORMAP);
    const std::size_t n = enhanced.H * enhanced.W;
    for (std::size_t i = 0; i < n; ++i) {
        // paint left these cells black; averaging them would show half of any texture value found
        // there.
        if (enhanced.index[i] == ColourCodes::kNoData) continue;  // colour and texture both 0
        const unsigned t = texture.data[i];
        // The sum is at most 510 and is formed in a wider type, so it cannot wrap: 201 and 100
        // give 301 >> 1 = 150.
        for (int k = 0; k < 3; ++k) {
            // alpha * c + (1 - alpha) * t truncated, exact in integers for alpha = 0.5
            out.data[3 * i + k] = static_cast<std::uint8_t>((out.data[3 * i + k] + t) >> 1);
        }
    }
    return out;
}

GreyImage blend_grey(const ColourCodes& enhanced, const GreyImage& texture) {
    check_same_size(enhanced.H, enhanced.W, texture, "grey blend");
    // Codes made with GreyRule::None have the right H and W but no grey bytes, which the size
    // check above does not notice.
    if (enhanced.grey.data.size() != texture.data.size()) {
        throw LscError("Saving images", "", "grey blend: the raster was kept without its grey");
    }
    // A copy is averaged in place, so the codes stay usable for further images.
    GreyImage out = enhanced.grey;
    const std::size_t n = out.data.size();
    // Missing cells are not skipped here: their grey is 0, so a texture byte of 201 gives 100.
    for (std::size_t i = 0; i < n; ++i) {
        out.data[i] = static_cast<std::uint8_t>((out.data[i] + texture.data[i]) >> 1);
    }
    return out;
}

GreyImage blend_grey(const Grid& enhanced_map, const GreyImage& texture) {
    check_same_size(enhanced_map.H, enhanced_map.W, texture, "grey blend");
    return blend_grey(
        colour_codes(enhanced_map, value_range(enhanced_map), std::nullopt, GreyRule::InvertedUnit),
        texture);
}

}  // namespace lsc::pc_image
