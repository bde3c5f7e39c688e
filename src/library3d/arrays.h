// The arrays a point cloud and a triangle mesh carry, put from our types
// (geometry/cloud.h) into the 3-D library's, which name them alike, or back.
#pragma once

#include <utility>

namespace lsc::library {

/// Gives `to` the arrays of `from`: copies of an lvalue's, or an rvalue's own
/// (moved). Clouds carry points, normals and colours; meshes vertices, their
/// normals and colours, triangles and triangle normals.
template <class To, class From>
void put_arrays(To& to, From&& from) {
    if constexpr (requires { to.points_; }) {
        to.points_ = std::forward<From>(from).points_;
        to.normals_ = std::forward<From>(from).normals_;
        to.colors_ = std::forward<From>(from).colors_;
    } else {
        to.vertices_ = std::forward<From>(from).vertices_;
        to.vertex_normals_ = std::forward<From>(from).vertex_normals_;
        to.vertex_colors_ = std::forward<From>(from).vertex_colors_;
        to.triangles_ = std::forward<From>(from).triangles_;
        to.triangle_normals_ = std::forward<From>(from).triangle_normals_;
    }
}

/// A `To` with the arrays of `from` (see put_arrays).
template <class To, class From>
To with_arrays(From&& from) {
    To to;
    put_arrays(to, std::forward<From>(from));
    return to;
}

}  // namespace lsc::library
