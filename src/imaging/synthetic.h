// Synthetic carved-rock surfaces: the project's own example scans and the
// inputs of tests and benchmarks.
#pragma once

#include <Eigen/Core>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace lsc {

/// A height-field triangle mesh: vertices on a jittered nx x ny grid.
struct SyntheticSurface {
    std::vector<Eigen::Vector3d> vertices;
    std::vector<Eigen::Vector3d> normals;  ///< unit vertex normals, facing +z
    std::vector<Eigen::Vector3i> triangles;
};

/// A rough stone panel of (nx - 1) x (ny - 1) cells of `spacing` units, gently
/// undulating, with engraved grooves (lines, a spiral, rings) and cup marks.
/// Grooves and cups scale with the panel; the same seed gives the same surface.
SyntheticSurface make_carved_surface(std::size_t nx, std::size_t ny, double spacing,
                                     std::uint32_t seed = 1);

/// Height of the carved surface at (x, y) for a panel of the given size (no jitter).
double carved_height(double x, double y, double width, double height, std::uint32_t seed);

}  // namespace lsc
