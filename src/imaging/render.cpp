#include "imaging/render.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "imaging/clahe.h"
#include "imaging/colormap.h"
#include "base/error.h"
#include "imaging/export_sets.h"

namespace lsc::pc_image {
namespace {

static_assert(alpha == 0.5, "the blends average in integers");

// Luminance weights of the RGB-to-grey conversion (ITU-R BT.709).
constexpr double kLumR = 0.2125;
constexpr double kLumG = 0.7154;
constexpr double kLumB = 0.0721;

// Colours every cell by (v - low) / (high - low); NaN cells stay black.
RgbImage colour_between(const Grid& grid, double low, double high, std::string_view name) {
    const ColormapLut& lut = colormap(name);
    RgbImage out(grid.H, grid.W);
    const double range = high - low;
    const double scale = (range > 0.0 && std::isfinite(range)) ? 1.0 / range : 0.0;
    const std::size_t n = grid.size();
    const double* src = grid.data.data();
    std::uint8_t* dst = out.data.data();
    for (std::size_t i = 0; i < n; ++i) {
        const double v = src[i];
        if (std::isnan(v)) continue;  // already (0, 0, 0)
        const auto& c = lut.at((v - low) * scale);
        dst[3 * i] = c[0];
        dst[3 * i + 1] = c[1];
        dst[3 * i + 2] = c[2];
    }
    return out;
}

void check_same_size(const Grid& grid, const GreyImage& texture, const char* what) {
    if (grid.H != texture.H || grid.W != texture.W) {
        throw LscError("Saving images", "",
                       std::string(what) + ": enhanced map is " + std::to_string(grid.H) + " x " +
                           std::to_string(grid.W) + " but texture is " +
                           std::to_string(texture.H) + " x " + std::to_string(texture.W));
    }
}

}  // namespace

Limits data_limits(const Grid& grid) {
    double low = kNaN;
    double high = kNaN;
    for (double v : grid.data) {
        if (std::isnan(v)) continue;
        if (!(v >= low)) low = v;   // also true while low is NaN
        if (!(v <= high)) high = v;
    }
    return {low, high};
}

RgbImage render_colour_data_limits(const Grid& grid, std::string_view colormap_name) {
    const Limits lim = data_limits(grid);
    return colour_between(grid, lim.low, lim.high, colormap_name);
}

RgbImage render_colour_own_limits(const Grid& grid, std::string_view colormap_name) {
    Limits lim = data_limits(grid);
    const bool has_nan =
        std::any_of(grid.data.begin(), grid.data.end(), [](double v) { return std::isnan(v); });
    if (has_nan) {  // no-data cells count as 0.0
        lim.low = std::isnan(lim.low) ? 0.0 : std::min(lim.low, 0.0);
        lim.high = std::isnan(lim.high) ? 0.0 : std::max(lim.high, 0.0);
    }
    return colour_between(grid, lim.low, lim.high, colormap_name);
}

GreyImage render_grey_inverted(const Grid& grid) {
    const Limits lim = data_limits(grid);
    const double range = lim.high - lim.low;
    const double scale = (range > 0.0 && std::isfinite(range)) ? 1.0 / range : 0.0;
    GreyImage out(grid.H, grid.W);
    const std::size_t n = grid.size();
    for (std::size_t i = 0; i < n; ++i) {
        const double v = grid.data[i];
        if (std::isnan(v)) continue;
        out.data[i] = unit_to_byte(1.0 - (v - lim.low) * scale);
    }
    return out;
}

GreyImage render_grey_inverted_unit(const Grid& unit_map) {
    GreyImage out(unit_map.H, unit_map.W);
    const std::size_t n = unit_map.size();
    for (std::size_t i = 0; i < n; ++i) {
        const double v = unit_map.data[i];
        if (std::isnan(v)) continue;
        out.data[i] = unit_to_byte(1.0 - v);
    }
    return out;
}

RgbImage render_normal(const Grid3& normal_map) {
    RgbImage out(normal_map.H, normal_map.W);
    const double scale = 1.0 / (nm_max - nm_min);
    const std::size_t n = normal_map.H * normal_map.W;
    const double* src = normal_map.data.data();
    std::uint8_t* dst = out.data.data();
    for (std::size_t i = 0; i < n; ++i) {
        const double* nrm = src + 3 * i;
        if (std::isnan(nrm[0])) continue;
        for (int k = 0; k < 3; ++k) dst[3 * i + k] = unit_to_byte((nrm[k] - nm_min) * scale);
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
    const std::size_t H = normal_map.H;
    const std::size_t W = normal_map.W;
    const std::size_t n = H * W;
    const double scale = 1.0 / (nm_max - nm_min);
    std::vector<std::uint16_t> luminance(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const double* nrm = normal_map.data.data() + 3 * i;
        if (std::isnan(nrm[0])) continue;
        const double r = (nrm[0] - nm_min) * scale;
        const double g = (nrm[1] - nm_min) * scale;
        const double b = (nrm[2] - nm_min) * scale;
        const double y = std::clamp(kLumR * r + kLumG * g + kLumB * b, 0.0, 1.0);
        luminance[i] = static_cast<std::uint16_t>(y * 65535.0 + 0.5);  // rounded
    }
    GreyImage out(H, W);
    if (n == 0) return out;
    const std::vector<double> eq =
        equalize_adapthist(luminance, H, W, kTextureKernel, kTextureClipLimit);
    for (std::size_t i = 0; i < n; ++i) {
        if (std::isnan(normal_map.data[3 * i])) continue;
        out.data[i] = unit_to_byte(eq[i]);
    }
    return out;
}

RgbImage blend_colour(const Grid& enhanced_map, const GreyImage& texture) {
    check_same_size(enhanced_map, texture, "colour blend");
    RgbImage out = render_colour_own_limits(enhanced_map, BLENDED_MAP_COLORMAP);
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
