// Relief visualisations of a scan's depth map: slope, hillshades, sky-view
// factor, positive and negative openness, and a composite of them.
//
// Inputs are the depth map h (row 0 the largest y, column 0 the smallest x,
// NaN = no data) and its cell size s. Every map is NaN where h is NaN.
//
// Gradient: central differences, dz/dx = (h[r, c+1] - h[r, c-1]) / 2s and
// dz/dy = (h[r-1, c] - h[r+1, c]) / 2s (row r-1 is the larger y); where one
// neighbour along an axis is outside the raster or NaN, the one-sided
// difference with the cell itself; where both are, 0.
//
// Horizon: 16 directions, azimuth 2 pi i / 16 clockwise from +y; for d = 1 .. R
// the sample of (r, c) is (r - round(d cos), c + round(d sin)), halves rounded
// away from zero; samples outside the raster or NaN are skipped. The elevation
// angle of a sample is atan(dh / (|offset| s)). Sky-view factor = 1 - mean of
// sin(max(0, highest angle)) over all 16 directions (0 for a direction without
// samples); positive openness = mean over the directions with samples of
// 90 - highest angle, negative openness = mean of 90 + lowest angle, in degrees
// (NaN where no direction has a sample).
#pragma once

#include <cstddef>
#include <string>

#include "imaging/grid.h"
#include "imaging/image.h"
#include "imaging/render.h"
#include "imaging/thumbnail.h"

namespace lsc::pc_image {

inline constexpr int kReliefDirections = 16;
inline constexpr int kReliefRadiusDefault = 10;
inline constexpr int kReliefRadiusMin = 1;
inline constexpr int kReliefRadiusMax = 100;
/// The hillshade's light: azimuth clockwise from +y (the top of the image), elevation.
inline constexpr double kHillshadeAzimuth = 315.0;
inline constexpr double kHillshadeElevation = 35.0;
/// Lights of the multi-directional hillshade's red, green and blue channels.
inline constexpr double kMultiHillshadeAzimuths[3] = {315.0, 22.5, 90.0};
/// The stretch of the grey maps: these percentiles of the valid values (nearest rank).
inline constexpr int kStretchLowPercent = 2;
inline constexpr int kStretchHighPercent = 98;
/// The folder of a scan that receives the relief images.
inline constexpr const char* kReliefFolder = "relief_maps";
/// Name of one relief image inside its scan folder:
/// "relief_maps/<scan>_<map>.<type>" (map "slope", "relief_composite", ...).
std::string relief_map_name(const std::string& scan_id, const std::string& map,
                            const std::string& img_type);

/// dz/dx and dz/dy at one cell (0, 0 where the cell itself is NaN).
struct Gradient {
    double dzdx = 0.0;
    double dzdy = 0.0;
};
Gradient gradient_at(const Grid& depth_map, std::size_t r, std::size_t c, double cell_size);

/// atan(|gradient|) in degrees.
double slope_degrees(const Gradient& g);

/// max(0, n . L) for the surface normal n = (-dz/dx, -dz/dy, 1) / |...| and the
/// light L = (sin A cos E, cos A cos E, sin E), angles in degrees.
double hillshade(const Gradient& g, double azimuth_deg, double elevation_deg);

/// The maps of one scan.
struct ReliefMaps {
    Grid slope;              ///< degrees
    Grid hillshade;          ///< kHillshadeAzimuth, kHillshadeElevation; [0, 1]
    Grid sky_view_factor;    ///< [0, 1]
    Grid openness_positive;  ///< degrees
    Grid openness_negative;  ///< degrees
    RgbImage multi_hillshade;  ///< hillshades of kMultiHillshadeAzimuths as red, green, blue
};

/// Every map in one pass over the raster on all cores. `radius` is the horizon
/// search radius in cells (at least 1); `cell_size` must be positive.
ReliefMaps compute_relief_maps(const Grid& depth_map, double cell_size, int radius);

/// The nearest-rank percentile (1 .. 100) of the defined values: the value of
/// rank ceil(percent / 100 * n) among the n sorted values; NaN when n is 0.
double percentile_nearest_rank(const Grid& map, int percent);

/// The stretch limits of a map: its 2nd and 98th percentiles.
Limits stretch_limits(const Grid& map);

/// (v - low) / (high - low) clipped to [0, 1]; 0 when high <= low (a map of
/// one value shows the low end, as the other renderings do).
inline double stretch_unit(double v, const Limits& limits) {
    const double range = limits.high - limits.low;
    if (!(range > 0.0)) return 0.0;
    const double x = (v - limits.low) / range;
    return x < 0.0 ? 0.0 : (x > 1.0 ? 1.0 : x);
}

/// A map as 8-bit grey between its stretch limits, 1 - x when `inverted`;
/// no-data cells 0.
GreyImage render_stretched(const Grid& map, const Limits& limits, bool inverted);

/// One composite value from the stretched layers in [0, 1]: the hillshade, 50 %
/// of the inverted slope blended over it, 50 % of positive openness over that
/// by the overlay rule, then 25 % of the sky-view factor multiplied in.
double relief_composite_value(double hillshade, double slope, double openness_positive,
                              double sky_view_factor);

/// The stretch limits of the grey maps.
struct ReliefLimits {
    Limits slope, hillshade, sky_view_factor, openness_positive, openness_negative;
};
ReliefLimits relief_limits(const ReliefMaps& maps);

/// The composite of a scan's maps as 8-bit grey; no-data cells 0.
GreyImage render_relief_composite(const ReliefMaps& maps, const ReliefLimits& limits);

/// Writes the relief images into save_path + "relief_maps/" (the folder must
/// exist): slope, hillshade, multi_hillshade, sky_view_factor,
/// openness_positive, openness_negative and relief_composite, named scan_id +
/// "_" + name + "." + img_type, with the export sets' writers, keys and
/// resolution. Images are offered to `tap` when given.
void save_relief_maps(const std::string& save_path, const std::string& scan_id,
                      const ReliefMaps& maps, bool transparency, const std::string& img_type,
                      int dpi, ThumbnailTap* tap = nullptr);

}  // namespace lsc::pc_image
