// The steps done by the 3-D library (Open3D): reading the mesh and point
// formats our own readers leave to it, mesh simplification and surface
// reconstruction, voxel down-sampling, the stage previews, and a few searches
// for clouds with non-finite points. The library and the hundred or so
// libraries it pulls in are loaded from a module of ours on the first of these
// calls, not when a program starts: most runs never need them (a binary PLY
// mesh or a LAS file is read, cleaned and rasterised without them), and
// loading them costs about 0.08 s and 35 MB.
//
// Each call throws LscError(stage, path, reason) when the module cannot be
// loaded; the library's own exceptions pass through as they are.
#pragma once

#include <Eigen/Core>
#include <cstddef>
#include <string>
#include <vector>

#include "geometry/cloud.h"

namespace lsc::library {

/// Reads a mesh file of any format the library reads; `warnings` receives what
/// it warned of while reading, "; "-separated.
bool read_triangle_mesh(const std::string& path, TriangleMesh& mesh, std::string& warnings);

/// Reads a point file in `format` ("pcd", "xyz"), without points that have a
/// NaN or infinite coordinate.
bool read_point_cloud(const std::string& path, const std::string& format, PointCloud& pcd);

/// The library's vertex normals: the normalised sum of the triangle normals at
/// each vertex (computed, unit length, where the mesh has none), added to the
/// normals the mesh has. The triangle normals stay.
void compute_vertex_normals(TriangleMesh& mesh);

/// Vertex clustering with quadric contraction in voxels of edge `voxel`.
TriangleMesh simplify_vertex_clustering(const TriangleMesh& mesh, double voxel);

/// Poisson surface reconstruction from oriented points, octree depth `depth`.
TriangleMesh poisson_surface(const PointCloud& samples, std::size_t depth);

/// Voxel down-sampling: one point per occupied voxel of edge `voxel`, with the
/// mean of its points, normals and colours. The cloud's arrays are lent to the
/// library for the call (not copied) and come back unchanged.
PointCloud voxel_down_sample(PointCloud& pcd, double voxel);

/// The library's ear clipping of one polygon whose corners are `corners` in
/// order: appends its triangles (as indices into `corners`) to `triangles`.
/// False when no ear is left before the polygon is used up; the triangles
/// found until then are appended all the same.
bool ear_clip(const std::vector<Eigen::Vector3d>& corners, std::vector<Eigen::Vector3i>& triangles);

/// For each point, the number of points (itself included) within `radius`, by
/// the library's k-d tree, on `workers` threads.
std::vector<int> radius_counts(const std::vector<Eigen::Vector3d>& points, double radius,
                               unsigned workers);

/// The library's default normal estimation (30 nearest points), for clouds
/// that may hold non-finite points.
void estimate_normals(PointCloud& pcd);

/// Distance from each point to its nearest other point, by the library's k-d
/// tree, for clouds that may hold non-finite points.
std::vector<double> nearest_neighbour_distances(const PointCloud& pcd);

/// Opens a blocking viewer on the geometries; false when no window opens.
bool draw(const std::vector<Shown>& geometries, const std::string& title, int width, int height);

// ---------------------------------------------------------------------------
// The module's side: one table of calls, found under this name.

inline constexpr int kCallsVersion = 1;
inline constexpr const char* kCallsSymbol = "lsc_library_calls";

struct Calls {
    int version;
    std::size_t size;  // sizeof(Calls) as the module was built
    bool (*read_triangle_mesh)(const std::string&, TriangleMesh&, std::string&);
    bool (*read_point_cloud)(const std::string&, const std::string&, PointCloud&);
    void (*compute_vertex_normals)(TriangleMesh&);
    TriangleMesh (*simplify_vertex_clustering)(const TriangleMesh&, double);
    TriangleMesh (*poisson_surface)(const PointCloud&, std::size_t);
    PointCloud (*voxel_down_sample)(PointCloud&, double);
    bool (*ear_clip)(const std::vector<Eigen::Vector3d>&, std::vector<Eigen::Vector3i>&);
    std::vector<int> (*radius_counts)(const std::vector<Eigen::Vector3d>&, double, unsigned);
    void (*estimate_normals)(PointCloud&);
    std::vector<double> (*nearest_neighbour_distances)(const PointCloud&);
    bool (*draw)(const std::vector<Shown>&, const std::string&, int, int);
};

/// The module's entry point.
using CallsEntry = const Calls* (*)();

}  // namespace lsc::library
