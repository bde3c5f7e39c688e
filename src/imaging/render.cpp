#include "imaging/render.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "imaging/clahe.h"
#include "imaging/colormap.h"
#include "base/error.h"
#include "imaging/export_sets.h"

namespace lsc::pc_image {
namespace {

static_assert(alpha == 0.5, "the blends average in integers");

// Colours every cell by (v - low) / (high - low); NaN cells stay black. Each
// colour goes out as one 4-byte store whose fourth byte (0) the next cell
// overwrites, or leaves black when that cell has no data.
RgbImage colour_between(const Grid& grid, double low, double high, std::string_view name) {
    const ColormapLut& lut = colormap(name);
    std::array<std::uint32_t, kColormapSize> packed;
    for (std::size_t k = 0; k < kColormapSize; ++k) {
        packed[k] = std::uint32_t{lut.rgb[k][0]} | std::uint32_t{lut.rgb[k][1]} << 8 |
                    std::uint32_t{lut.rgb[k][2]} << 16;
    }
    RgbImage out(grid.H, grid.W);
    const double range = high - low;
    const double scale = (range > 0.0 && std::isfinite(range)) ? 1.0 / range : 0.0;
    const std::size_t n = grid.size();
    if (n == 0) return out;
    const double* src = grid.data.data();
    std::uint8_t* dst = out.data.data();
    auto entry = [&](double v) { return packed[ColormapLut::index((v - low) * scale)]; };
    for (std::size_t i = 0; i + 1 < n; ++i) {
        const double v = src[i];
        if (std::isnan(v)) continue;  // already (0, 0, 0)
        const std::uint32_t c = entry(v);
        std::memcpy(dst + 3 * i, &c, 4);
    }
    if (!std::isnan(src[n - 1])) {
        const std::uint32_t c = entry(src[n - 1]);
        std::memcpy(dst + 3 * (n - 1), &c, 3);
    }
    return out;
}

void check_same_size(const Grid& grid, const GreyImage& texture, const char* what) {
    if (grid.H != texture.H || grid.W != texture.W) {
        throw LscError("Saving images", "",
                       std::string(what) + ": enhanced map is " + std::to_string(grid.H) + " x " +
                           std::to_string(grid.W) + " but texture is " + std::to_string(texture.H) +
                           " x " + std::to_string(texture.W));
    }
}

}  // namespace

ValueRange value_range(const Grid& grid) {
    // Running minimum and maximum that skip NaN (a NaN compares false), and a
    // count of the cells that are not NaN; no branch in the loop.
    double low = std::numeric_limits<double>::infinity();
    double high = -std::numeric_limits<double>::infinity();
    std::size_t valid = 0;
    for (double v : grid.data) {
        low = v < low ? v : low;
        high = v > high ? v : high;
        valid += v == v ? 1 : 0;
    }
    if (valid == 0) return {{kNaN, kNaN}, !grid.data.empty()};
    return {{low, high}, valid < grid.data.size()};
}

Limits data_limits(const Grid& grid) { return value_range(grid).limits; }

RgbImage render_colour_data_limits(const Grid& grid, std::string_view colormap_name) {
    return render_colour_data_limits(grid, colormap_name, value_range(grid));
}

RgbImage render_colour_data_limits(const Grid& grid, std::string_view colormap_name,
                                   const ValueRange& range) {
    return colour_between(grid, range.limits.low, range.limits.high, colormap_name);
}

RgbImage render_colour_own_limits(const Grid& grid, std::string_view colormap_name) {
    return render_colour_own_limits(grid, colormap_name, value_range(grid));
}

RgbImage render_colour_own_limits(const Grid& grid, std::string_view colormap_name,
                                  const ValueRange& range) {
    Limits lim = range.limits;
    if (range.has_nan) {  // no-data cells count as 0.0
        lim.low = std::isnan(lim.low) ? 0.0 : std::min(lim.low, 0.0);
        lim.high = std::isnan(lim.high) ? 0.0 : std::max(lim.high, 0.0);
    }
    return colour_between(grid, lim.low, lim.high, colormap_name);
}

GreyImage render_grey_inverted(const Grid& grid) {
    return render_grey_inverted(grid, value_range(grid));
}

GreyImage render_grey_inverted(const Grid& grid, const ValueRange& range) {
    const Limits lim = range.limits;
    const double span = lim.high - lim.low;
    const double scale = (span > 0.0 && std::isfinite(span)) ? 1.0 / span : 0.0;
    GreyImage out(grid.H, grid.W);
    const std::size_t n = grid.size();
    const double* src = grid.data.data();
    std::uint8_t* dst = out.data.data();
    // A NaN cell's value stays NaN through the arithmetic and gives 0.
    for (std::size_t i = 0; i < n; ++i) dst[i] = unit_to_byte(1.0 - (src[i] - lim.low) * scale);
    return out;
}

GreyImage render_grey_inverted_unit(const Grid& unit_map) {
    GreyImage out(unit_map.H, unit_map.W);
    const std::size_t n = unit_map.size();
    const double* src = unit_map.data.data();
    std::uint8_t* dst = out.data.data();
    for (std::size_t i = 0; i < n; ++i) dst[i] = unit_to_byte(1.0 - src[i]);
    return out;
}

RgbImage render_normal(const Grid3& normal_map) {
    RgbImage out(normal_map.H, normal_map.W);
    const std::size_t n = normal_map.H * normal_map.W;
    const double* src = normal_map.data.data();
    std::uint8_t* dst = out.data.data();
    for (std::size_t i = 0; i < n; ++i) {
        const double* nrm = src + 3 * i;
        if (std::isnan(nrm[0])) continue;
        normal_colour(nrm, dst + 3 * i);
    }
    return out;
}

RgbImage render_derivative(const RgbImage& normal_image) {
    RgbImage out = normal_image;
    const std::size_t n = out.H * out.W;
    for (std::size_t i = 0; i < n; ++i) out.data[3 * i + 2] = 0;
    return out;
}

GreyImage render_texture(const Grid3& normal_map) {
    const std::size_t n = normal_map.H * normal_map.W;
    std::vector<std::uint16_t> luminance(n, 0);
    std::vector<std::uint8_t> valid(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const double* nrm = normal_map.data.data() + 3 * i;
        if (std::isnan(nrm[0])) continue;
        luminance[i] = normal_luminance(nrm);
        valid[i] = 1;
    }
    return render_texture(luminance, valid, normal_map.H, normal_map.W);
}

GreyImage render_texture(const std::vector<std::uint16_t>& luminance,
                         const std::vector<std::uint8_t>& valid, std::size_t H, std::size_t W) {
    const std::size_t n = H * W;
    GreyImage out(H, W);
    if (n == 0) return out;
    const std::vector<double> eq =
        equalize_adapthist(luminance, H, W, kTextureKernel, kTextureClipLimit);
    for (std::size_t i = 0; i < n; ++i) {
        if (valid[i] == 0) continue;
        out.data[i] = unit_to_byte(eq[i]);
    }
    return out;
}

RgbImage blend_colour(const Grid& enhanced_map, const GreyImage& texture) {
    return blend_colour(enhanced_map, texture, value_range(enhanced_map));
}

RgbImage blend_colour(const Grid& enhanced_map, const GreyImage& texture, const ValueRange& range) {
    check_same_size(enhanced_map, texture, "colour blend");
    RgbImage out = render_colour_own_limits(enhanced_map, BLENDED_MAP_COLORMAP, range);
    const std::size_t n = enhanced_map.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (std::isnan(enhanced_map.data[i])) continue;  // colour and texture both 0
        const unsigned t = texture.data[i];
        for (int k = 0; k < 3; ++k) {
            // alpha * c + (1 - alpha) * t truncated, exact in integers for alpha = 0.5
            out.data[3 * i + k] = static_cast<std::uint8_t>((out.data[3 * i + k] + t) >> 1);
        }
    }
    return out;
}

GreyImage blend_grey(const Grid& enhanced_map, const GreyImage& texture) {
    check_same_size(enhanced_map, texture, "grey blend");
    GreyImage out = render_grey_inverted_unit(enhanced_map);
    const std::size_t n = out.data.size();
    for (std::size_t i = 0; i < n; ++i) {
        out.data[i] = static_cast<std::uint8_t>((out.data[i] + texture.data[i]) >> 1);
    }
    return out;
}

}  // namespace lsc::pc_image
