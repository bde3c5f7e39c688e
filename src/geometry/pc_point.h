// Point file reading and preparation: LAS/LAZ, PCD and XYZ files become a
// point cloud with estimated normals, then get their spacing measured, the
// strict flip, the uniform grey and a change of units.
#pragma once

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <utility>

#include "geometry/cloud.h"

namespace lsc::pc_point {

using ::lsc::PointCloud;

/// Stage name used in every error raised while a point file is read.
inline constexpr const char* kReadingPointsStage = "Reading point data";
/// Stage name used in errors of the point preparation.
inline constexpr const char* kPreparingPointsStage = "Computing normals and processing point cloud";

/// Voxel edge of the down-sampling: LAS/LAZ coordinates are taken as
/// millimetres against metres, so their multiplier is scaled by 0.001.
double las_voxel_size(double voxel_multiplier);
double pcd_voxel_size(double voxel_multiplier);

/// Standard output: where the preparation's console lines go unless told otherwise.
std::ostream* standard_output();

/// Reads a ".las" or ".laz" file: real coordinates of every record, normals
/// estimated, non-finite points removed, optionally voxel down-sampled
/// (voxel size las_voxel_size). Throws LscError naming the stage and the file;
/// a path that is not a regular file (a named pipe, a device) is refused
/// without being read. `declared`, when given, is called with the point count
/// the header declares before the points are read; it may throw to refuse the
/// file.
std::shared_ptr<PointCloud> conv_las(const std::string& path, bool downsample,
                                     double voxel_multiplier, bool visualize = false,
                                     const std::function<void(std::size_t)>& declared = {});

/// Reads a ".pcd" or ".xyz" file with Open3D's reader (NaN and infinite points
/// dropped while reading; a PCD file is checked first), estimates normals,
/// optionally voxel down-samples (voxel size pcd_voxel_size). Writes
/// "running pcd conv" to `console` (nullptr: nowhere). Throws LscError naming
/// the file; a path that is not a regular file is refused without being read.
/// Without `colours` the file's colours are dropped as soon as it is read.
/// `declared`, when given, is called with the point count a PCD file declares
/// (its POINTS line) before the points are read; it may throw to refuse the
/// file. An XYZ file declares none.
std::shared_ptr<PointCloud> conv_pcd(const std::string& path, bool downsample,
                                     double voxel_multiplier, bool visualize = false,
                                     std::ostream* console = standard_output(),
                                     bool colours = true,
                                     const std::function<void(std::size_t)>& declared = {});

/// The grey of every prepared point (each channel).
inline constexpr double kPreparedGrey = 0.7;

/// Measures the spacing ("Orig Res: "), applies the strict flip when flip_pcd,
/// paints the cloud grey (kPreparedGrey), removes non-finite points and, when
/// update_resolution, scales the coordinates and measures again ("New Res: "
/// with the flip, the bare value without). The lines go to `console` (nullptr:
/// nowhere). Works on and returns `pcd` itself. Without `paint`, the cloud is
/// left without colours instead (three doubles a point less, for callers that
/// know every point is grey).
std::pair<std::shared_ptr<PointCloud>, double> process_point_cloud(
    std::shared_ptr<PointCloud> pcd, bool update_resolution, double scale_multiplier,
    bool flip_pcd, bool visualize = false, std::ostream* console = standard_output(),
    bool paint = true);

/// Mean 3-D distance from each point to its nearest other point (NaN for an
/// empty cloud; 0 for a single point).
double mean_nearest_distance(const PointCloud& pcd);

/// Why a point file that the readers turned into an empty cloud fails its scan:
/// "the file holds no readable points (...)", with what the reader of its kind
/// expected.
std::string no_points_reason(const std::string& path);

}  // namespace lsc::pc_point
