// The stages both drivers share once a scan's point cloud is prepared:
// outlier removal, alignment, rasterising, topo maps, enhancement, export sets,
// with the optional point files and array archives.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "batch/frame.h"
#include "geometry/cloud.h"

namespace lsc {

/// Writes a point file as binary PCD (the bytes Open3D's writer makes). A cloud
/// without colours of its own is written with `uniform_colour` for every point
/// when one is given (the bytes of a cloud painted that colour). A file that
/// cannot be written, or a cloud without points, fails the scan with an
/// LscError naming it (no partial file is left under its name).
void write_point_file(const std::string& path, const PointCloud& pcd,
                      const std::optional<Eigen::Vector3d>& uniform_colour = std::nullopt);

/// Whether a scan of `points` points is large: it takes the lean way through
/// the image stages (less memory, a little slower) and hands its freed memory
/// back between stages. From 2^21 points; LSC_LEAN_FROM_POINTS sets another
/// bound, for tests and measurements (0: every scan).
bool is_large_scan(std::size_t points);

/// Runs the shared stages on `pcd`, which they change in place. `resolution` is
/// the spacing passed to outlier removal; the rasteriser's spacing is recorded
/// under `raster_resolution_column` ("pc_resolution" for meshes,
/// "final_pc_resolution" for point files). `uniform_colour` is the colour of
/// every point of a cloud that carries none of its own (see write_point_file).
void run_cloud_stages(ScanContext& ctx, std::shared_ptr<PointCloud> pcd,
                      double resolution, const std::string& raster_resolution_column,
                      const std::optional<Eigen::Vector3d>& uniform_colour = std::nullopt);

}  // namespace lsc
