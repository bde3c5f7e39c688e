// The arrays a point cloud and a triangle mesh carry, copied or moved between
// our types (geometry/cloud.h) and the 3-D library's, which name them alike.
#pragma once

#include <utility>

namespace lsc::library {

template <class From, class To>
void copy_cloud_arrays(const From& from, To& to) {
    to.points_ = from.points_;
    to.normals_ = from.normals_;
    to.colors_ = from.colors_;
}

template <class From, class To>
void move_cloud_arrays(From& from, To& to) {
    to.points_ = std::move(from.points_);
    to.normals_ = std::move(from.normals_);
    to.colors_ = std::move(from.colors_);
}

template <class From, class To>
void copy_mesh_arrays(const From& from, To& to) {
    to.vertices_ = from.vertices_;
    to.vertex_normals_ = from.vertex_normals_;
    to.vertex_colors_ = from.vertex_colors_;
    to.triangles_ = from.triangles_;
    to.triangle_normals_ = from.triangle_normals_;
}

template <class From, class To>
void move_mesh_arrays(From& from, To& to) {
    to.vertices_ = std::move(from.vertices_);
    to.vertex_normals_ = std::move(from.vertex_normals_);
    to.vertex_colors_ = std::move(from.vertex_colors_);
    to.triangles_ = std::move(from.triangles_);
    to.triangle_normals_ = std::move(from.triangle_normals_);
}

}  // namespace lsc::library
