// Topo maps (depth minus a NaN-aware Gaussian smoothing of the depth) and
// their enhancement for display.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "imaging/grid.h"

namespace lsc::pc_image {

inline constexpr double kTextureLevelScale = 4.0;  ///< sigma = 4 / pc_resolution cells
inline constexpr double kObjectLevelScale = 32.0;  ///< sigma = 32 / pc_resolution cells
inline constexpr double kFragmentFraction = 5e-05;
inline constexpr int kOpeningRadius = 5;
inline constexpr int kEnhanceKernel = 1000;
inline constexpr double kEnhanceClipLimit = 0.05;

/// The smoothing kernel reaches this many sigmas: see gaussian_radius.
inline constexpr double kGaussianReach = 4.0;

/// Radius in cells of the smoothing kernel for sigma cells: ceil(4 sigma), at
/// least 1. The kernel is the sampled Gaussian exp(-k^2 / (2 sigma^2)) for
/// |k| <= radius along each axis and 0 beyond; what is cut off weighs
/// about 6e-5 of the whole along one axis.
std::size_t gaussian_radius(double sigma);

/// Depth minus its Gaussian-weighted mean over valid cells (sigma in cells),
/// with the kernel of gaussian_radius. NaN exactly where depth_map is NaN; 0
/// when sigma is 0. The input is not changed. Cells beyond the border count as
/// cells without data. All kernel weights are non-negative and the result is
/// the direct weighted sum up to rounding, at a cost that does not grow with
/// sigma. Throws LscError for a negative or non-finite sigma.
Grid create_topo_map(const Grid& depth_map, const std::string& scan_id, double sigma);

/// Fragment removal, signed log, stretch, 16-bit CLAHE; values in [0, 1], NaN = no data.
Grid enhance_topo_map(const Grid& topo_map, const std::string& scan_id);

/// The same in the topo map's own memory (the map is taken over).
Grid enhance_topo_map(Grid&& topo_map, const std::string& scan_id);

/// Steps of the enhancement before the quantisation: every valid v becomes
/// sign(v) * ln(|v| + 1), then (v - lo) / (hi - lo) over the valid values. NaN
/// cells stay NaN; when all valid values are equal (or none is valid) they become 0.
Grid signed_log_stretch(const Grid& map);

/// Opening with the radius-5 disk, then removal of small 4-connected components.
/// Cells beyond the border count as set during the erosion, so data touching the
/// raster's edges is kept there. The result is a subset of the input.
Mask clean_mask(const Mask& mask);

/// Topo-maps stage: {"texture_level", "object_level"} topo maps of depth_map.
NamedGrids create_topo_maps(const Grid& depth_map, const std::string& scan_id,
                            double pc_resolution);

/// Enhancement stage: both maps enhanced and cut to the texture level's clean mask.
NamedGrids enhance_topo_maps(const NamedGrids& topo_maps, const std::string& scan_id);

/// The same on maps handed over, each enhanced in its own memory so that no
/// more than two rasters of a map's size live at once: both topo maps are
/// shown to `topo_done` before either changes, and each enhanced map goes to
/// `enhanced_done` as soon as it is cut, the texture level first (whose clean
/// mask the object level is cut to).
void enhance_topo_maps(NamedGrids&& topo_maps, const std::string& scan_id,
                       const std::function<void(const std::string&, const Grid&)>& topo_done,
                       const std::function<void(const std::string&, Grid&&)>& enhanced_done);

}  // namespace lsc::pc_image
