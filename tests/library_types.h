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
    return library::with_arrays<open3d::geometry::PointCloud>(pcd);
}

inline open3d::geometry::TriangleMesh to_library(const TriangleMesh& mesh) {
    return library::with_arrays<open3d::geometry::TriangleMesh>(mesh);
}

inline PointCloud from_library(const open3d::geometry::PointCloud& pcd) {
    return library::with_arrays<PointCloud>(pcd);
}

inline TriangleMesh from_library(const open3d::geometry::TriangleMesh& mesh) {
    return library::with_arrays<TriangleMesh>(mesh);
}

/// The point cloud of a preview geometry (null for a mesh).
inline const PointCloud* shown_cloud(const Shown& g) {
    const auto* c = std::get_if<std::shared_ptr<const PointCloud>>(&g);
    return c ? c->get() : nullptr;
}

}  // namespace lsc::testing
