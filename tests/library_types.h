// Our point clouds and meshes as the 3-D library's own types and back, for
// tests that hold our results against the library's functions or use its
// writers to make fixtures.
#pragma once

#include <open3d/geometry/PointCloud.h>
#include <open3d/geometry/TriangleMesh.h>

#include "geometry/cloud.h"
#include "library3d/arrays.h"

namespace lsc::testing {

inline open3d::geometry::PointCloud to_library(const PointCloud& pcd) {
    open3d::geometry::PointCloud out;
    library::copy_cloud_arrays(pcd, out);
    return out;
}

inline open3d::geometry::TriangleMesh to_library(const TriangleMesh& mesh) {
    open3d::geometry::TriangleMesh out;
    library::copy_mesh_arrays(mesh, out);
    return out;
}

inline PointCloud from_library(const open3d::geometry::PointCloud& pcd) {
    PointCloud out;
    library::copy_cloud_arrays(pcd, out);
    return out;
}

inline TriangleMesh from_library(const open3d::geometry::TriangleMesh& mesh) {
    TriangleMesh out;
    library::copy_mesh_arrays(mesh, out);
    return out;
}

/// The point cloud of a preview geometry (null for a mesh).
inline const PointCloud* shown_cloud(const Shown& g) {
    const auto* c = std::get_if<std::shared_ptr<const PointCloud>>(&g);
    return c ? c->get() : nullptr;
}

}  // namespace lsc::testing
