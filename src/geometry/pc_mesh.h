// Mesh reading, point cloud creation, the stage preview, outlier removal and
// principal-axis alignment, on the point clouds and meshes of geometry/cloud.h.
#pragma once

#include <Eigen/Core>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "geometry/cloud.h"

namespace lsc::pc_mesh {

using ::lsc::PointCloud;
using ::lsc::TriangleMesh;

// ---------------------------------------------------------------------------
// Stage preview

/// Opens a blocking viewer (960 x 540, titled step + " - LSC") on the geometries.
void visualize_point_clouds(const std::vector<Shown>& pcd_list, const std::string& step);

/// What visualize_point_clouds does: by default the 3-D library's viewer. Tests
/// and headless hosts install their own handler (receives the full window title).
using PreviewHandler = std::function<void(const std::vector<Shown>&, const std::string&)>;
void set_preview_handler(PreviewHandler handler);  // empty handler restores the default

// ---------------------------------------------------------------------------
// Mesh reading and point cloud creation

/// Mean length of the first edge (vertex a to vertex b) of `draws` triangles drawn
/// uniformly with replacement. Throws LscError when the mesh has no triangle.
double estimate_edge_resolution(const TriangleMesh& mesh, std::uint64_t draws);

/// Reads, checks and cleans a mesh; optionally simplifies and fills it.
/// Returns the last mesh produced (with vertex normals, without triangle
/// normals) and the edge-resolution estimate made on it.
/// Throws LscError (stage "Reading mesh", naming the file) on any unreadable,
/// inconsistent or empty file.
/// Without `colours` the mesh keeps no vertex colours (three doubles a vertex
/// less, for callers that show and write none). `declared`, when given, is
/// called with the vertex count a PLY file's header declares before the
/// vertices are read; it may throw to refuse the file.
std::pair<std::shared_ptr<TriangleMesh>, double> read_mesh(
    const std::string& path, bool down_sample, double voxel_multiplier, bool fill, int rdepth,
    bool visualize = false, bool colours = true,
    const std::function<void(std::size_t)>& declared = {});

/// The mesh's vertices and vertex normals (and colours) as a point cloud, with
/// the strict flip and unit scaling applied on request. Returns the cloud and the
/// resolution (times scale_multiplier when update_resolution).
std::pair<std::shared_ptr<PointCloud>, double> create_point_cloud(
    const TriangleMesh& mesh, double resolution, bool update_resolution, double scale_multiplier,
    bool flip_mesh, bool visualize = false);
/// The same, taking the mesh's vertices, normals and colours instead of copying
/// them; the mesh is left without them, and without its triangles.
std::pair<std::shared_ptr<PointCloud>, double> create_point_cloud(
    TriangleMesh&& mesh, double resolution, bool update_resolution, double scale_multiplier,
    bool flip_mesh, bool visualize = false);

/// The strict flip: half-turn about x (x kept, y and z negated).
Eigen::Matrix4d strict_flip();

// ---------------------------------------------------------------------------
// Outlier removal

/// Radius outlier removal: keeps points with at least 15 neighbours within
/// 3 * resolution. The input is not changed.
std::shared_ptr<PointCloud> noise_removal(const PointCloud& pcd, double resolution,
                                          bool visualize = false);
/// The same removal done on the cloud itself: the kept points, with their
/// normals and colours, in their order, the others dropped (no
/// second cloud is made).
void remove_noise(PointCloud& pcd, double resolution, bool visualize = false);

// ---------------------------------------------------------------------------
// Principal-axis alignment

struct ScanStats {
    double width = 0;
    double height = 0;
    double depth = 0;
    int rot_z_cc_deg = 0;
    std::int64_t n_wrong_n_dir = 0;
};

struct TransformResult {
    std::shared_ptr<PointCloud> pcd;  ///< aligned points and normals, no colours
    ScanStats scan_stats;
    Eigen::Matrix3d components;       ///< rows: sign-adjusted principal axes
    Eigen::Vector3d mean;
    int rot_z_cc_deg = 0;
};

/// Moves the cloud into its principal-axis frame, turns it about z for the most
/// elongated x extent, and turns every normal towards +z. The input is not changed.
/// Throws LscError for fewer than three points or a degenerate projection.
TransformResult transform_point_cloud(const PointCloud& pcd, bool visualize = false);
/// The same done on `pcd` itself, which becomes result.pcd (its colours are
/// dropped): no second cloud is made. Throws as above, with
/// `pcd` then left as it was, or without its colours.
TransformResult transform_in_place(std::shared_ptr<PointCloud> pcd, bool visualize = false);

/// Rotates every (x, y) counter-clockwise by angle radians; both from the unrotated inputs.
std::pair<std::vector<double>, std::vector<double>> rotate(const std::vector<double>& x_arr,
                                                           const std::vector<double>& y_arr,
                                                           double angle);

}  // namespace lsc::pc_mesh
