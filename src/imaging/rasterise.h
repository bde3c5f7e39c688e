// Scan rasteriser: a prepared point cloud seen from above, resampled onto a
// regular grid of spacing pc_resolution / 2.
#pragma once

#include <Eigen/Core>
#include <string>
#include <vector>

#include "imaging/grid.h"

namespace lsc::pc_image {

struct RasterResult {
    Grid depth_map;              ///< H x W interpolated z, NaN = no data
    Grid3 normal_map;            ///< H x W x 3 interpolated (not re-normalised) normals
    double pc_resolution = 0;    ///< mean planar spacing of the 2nd..5th neighbours, scan units
    CoordMap pix_to_coords_map;  ///< 2 x H x W sample x and y of every cell (when asked for)
};

/// Rasterises points (N x 3, scan units) with one normal per point.
/// Column c samples x_min + c*s, row r samples y_min + (H-1-r)*s, s = pc_resolution/2.
/// Throws LscError (stage "Creating images", file scan_id) for degenerate clouds: fewer
/// than 5 points, mismatched normals, zero spacing, zero extent in x or y, all points on
/// one line, non-finite coordinates or normals, or a raster too large for the memory.
/// Of several points with the same x and y, one supplies the interpolated values.
/// Uses all cores (the triangulation runs beside the spacing estimate and gap test).
/// The coordinate map is left empty (0 x 0) unless with_coordinate_map is set.
RasterResult generate_images(const std::vector<Eigen::Vector3d>& points,
                             const std::vector<Eigen::Vector3d>& normals,
                             const std::string& scan_id, bool with_coordinate_map = true);

}  // namespace lsc::pc_image
