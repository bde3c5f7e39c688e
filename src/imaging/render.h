// Rasters to 8-bit images: the rendering rules of the export sets.
//
// Every rule reads its inputs (never changes them) and returns a new image of
// the raster's size, pixel (r, c) showing cell (r, c). No-data cells are black
// (0, 0, 0) or 0, except in the grey blend. Floating values in [0, 1] become
// bytes by rounding (0.0 -> 0, 0.5 -> 128, 1.0 -> 255); the blends truncate.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "imaging/grid.h"
#include "imaging/image.h"

namespace lsc::pc_image {

inline constexpr double nm_min = -1.0;
inline constexpr double nm_max = 1.0;
inline constexpr double alpha = 0.5;
inline constexpr std::size_t kTextureKernel = 100;
inline constexpr double kTextureClipLimit = 0.02;

/// Smallest and largest defined value; {NaN, NaN} when the grid has none.
struct Limits {
    double low;
    double high;
};
Limits data_limits(const Grid& grid);

/// What the renderings read of a grid's values as a whole: its data limits and
/// whether any cell has no data. Worked out once, it serves every rendering of
/// the grid (the overloads below that take it).
struct ValueRange {
    Limits limits;
    bool has_nan = false;
};
ValueRange value_range(const Grid& grid);

/// Which limits a colour rendering stretches between: the grid's data limits
/// (render_colour_data_limits) or its own limits, no-data cells counted as 0.0
/// (render_colour_own_limits).
enum class ColourLimits { Data, Own };

/// Which grey rendering a grid gets: none, render_grey_inverted (between the
/// data limits) or render_grey_inverted_unit.
enum class GreyRule { None, Inverted, InvertedUnit };

/// What the images of a grid show of each cell, held in place of its values
/// once nothing else reads them: the cell's colour-map entry (kNoData where the
/// cell has no data) and its grey byte. Two bytes a cell for the colour, one for
/// the grey, against the grid's eight; every image drawn from the codes is the
/// image drawn from the grid.
struct ColourCodes {
    static constexpr std::uint16_t kNoData = 0xFFFF;
    std::size_t H = 0;
    std::size_t W = 0;
    ValueRange range;                  ///< the grid's value range (for the strips)
    std::vector<std::uint16_t> index;  ///< H x W entries; empty: no colour rendering
    GreyImage grey;                    ///< empty: no grey rendering
};

/// The codes of `grid` (whose value range is `range`): colour-map entries
/// between the limits `colour` picks (none: no colour entries) and the grey
/// bytes of `grey`. Uses all cores.
ColourCodes colour_codes(const Grid& grid, const ValueRange& range,
                         std::optional<ColourLimits> colour, GreyRule grey);

/// The colour image of codes with colour entries in the named map.
RgbImage render_colour(const ColourCodes& codes, std::string_view colormap_name);

/// A value in [0, 1] (clamped; NaN gives 0) as a rounded byte. Written as two
/// selects, not branches: the drawing loops call it on every cell.
inline std::uint8_t unit_to_byte(double v) {
    const double x = v > 0.0 ? v : 0.0;
    return static_cast<std::uint8_t>((x < 1.0 ? x : 1.0) * 255.0 + 0.5);
}

/// Colour map between the smallest and the largest defined value.
/// A map of one value shows the map's low end; no-data cells are black.
RgbImage render_colour_data_limits(const Grid& grid, std::string_view colormap_name);
RgbImage render_colour_data_limits(const Grid& grid, std::string_view colormap_name,
                                   const ValueRange& range);

/// Colour map between the smallest and largest value of the grid with its
/// no-data cells counted as 0.0; no-data cells are black.
RgbImage render_colour_own_limits(const Grid& grid, std::string_view colormap_name);
RgbImage render_colour_own_limits(const Grid& grid, std::string_view colormap_name,
                                  const ValueRange& range);

/// 1 - (v - low) / (high - low) over the defined cells; no-data cells 0.
GreyImage render_grey_inverted(const Grid& grid);
GreyImage render_grey_inverted(const Grid& grid, const ValueRange& range);

/// 1 - v for a map with values in [0, 1]; no-data cells 0.
GreyImage render_grey_inverted_unit(const Grid& unit_map);

/// Normals as colours: (n + 1) / 2 for x, y, z to red, green, blue; no-data black.
RgbImage render_normal(const Grid3& normal_map);

/// One cell of the normal image: the bytes of (n - nm_min) / (nm_max - nm_min).
inline void normal_colour(const double* n, std::uint8_t* rgb) {
    constexpr double scale = 1.0 / (nm_max - nm_min);
    for (int k = 0; k < 3; ++k) rgb[k] = unit_to_byte((n[k] - nm_min) * scale);
}

/// One cell's luminance (BT.709 weights) of its normal colour before rounding
/// to bytes, on the 16-bit scale the texture is equalised on.
inline std::uint16_t normal_luminance(const double* n) {
    constexpr double scale = 1.0 / (nm_max - nm_min);
    const double r = (n[0] - nm_min) * scale;
    const double g = (n[1] - nm_min) * scale;
    const double b = (n[2] - nm_min) * scale;
    const double y = std::clamp(0.2125 * r + 0.7154 * g + 0.0721 * b, 0.0, 1.0);
    return static_cast<std::uint16_t>(y * 65535.0 + 0.5);  // rounded
}

/// The normal image with the blue channel cleared.
RgbImage render_derivative(const RgbImage& normal_image);

/// Luminance of the normal colours, equalised by CLAHE (100 x 100 regions,
/// clip 0.02) with no-data cells taking part as 0; no-data cells 0.
GreyImage render_texture(const Grid3& normal_map);

/// The same from each cell's normal_luminance (0 where valid is 0) and which
/// cells hold data (H x W each).
GreyImage render_texture(const std::vector<std::uint16_t>& luminance,
                         const std::vector<std::uint8_t>& valid, std::size_t H, std::size_t W);

/// Colour blend: the enhanced map in "jet" (own limits) averaged with the
/// texture, truncated; black wherever the enhanced map has no data.
RgbImage blend_colour(const Grid& enhanced_map, const GreyImage& texture);
RgbImage blend_colour(const Grid& enhanced_map, const GreyImage& texture, const ValueRange& range);

/// Grey blend: the inverted unit rendering of the enhanced map averaged with
/// the texture, truncated; outside the map's data this is half the texture.
GreyImage blend_grey(const Grid& enhanced_map, const GreyImage& texture);

/// The two blends from the enhanced map's codes (colour entries between its own
/// limits; inverted unit grey).
RgbImage blend_colour(const ColourCodes& enhanced, const GreyImage& texture);
GreyImage blend_grey(const ColourCodes& enhanced, const GreyImage& texture);

}  // namespace lsc::pc_image
