// Planar Delaunay triangulation of a point cloud's (x, y) and the linear
// interpolation of z and normals onto the sample grid. Internal to scan imaging;
// the strips and the fill live in delaunay_fill.cpp, the triangulation of one
// set of points in planar_delaunay.cpp (the one file that includes CGAL).
#pragma once

#include <Eigen/Core>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "imaging/grid.h"
#include "imaging/image.h"

namespace lsc::pc_image::detail {

using lsc::SampleGrid;

class PlanarTriangulation {
public:
    /// The most points a triangulation takes (a corner's index fits in 31 bits).
    static constexpr std::size_t kMaxPoints = (std::size_t{1} << 31) - 1;

    /// Triangulates the (x, y) of the points as they are (exact predicates).
    /// Of several points with the same x and y, the one with the largest index
    /// becomes the vertex. Only the triangles' corner indices are kept; the
    /// triangulation itself is freed. Large point sets are triangulated in
    /// strips across x, two side by side and each freed before the next ones,
    /// with the same result; `in_strips` false triangulates them whole on one
    /// core (for comparison). `strip_points` (0: chosen from the point count)
    /// is the number of points per strip to aim at. Once `stop` (when given)
    /// is set, the work gives up within some 65,000 insertions and the
    /// constructor throws Stopped. More than kMaxPoints points throw
    /// std::length_error.
    explicit PlanarTriangulation(const std::vector<Eigen::Vector3d>& points, bool in_strips = true,
                                 std::size_t strip_points = 0,
                                 const std::atomic<bool>* stop = nullptr);

    /// Thrown when the triangulation was told to stop.
    struct Stopped {};

    /// Points per strip when the constructor chooses.
    static std::size_t default_strip_points(std::size_t n);
    /// The most points whose triangulation records are alive at once (two
    /// strips side by side, or all of them when triangulated whole).
    static std::size_t points_at_once(std::size_t n);
    ~PlanarTriangulation();
    PlanarTriangulation(const PlanarTriangulation&) = delete;
    PlanarTriangulation& operator=(const PlanarTriangulation&) = delete;

    /// 2 when the points span an area, less when they are collinear or coincide.
    int dimension() const;
    std::size_t triangle_count() const;
    /// The number of strips the triangulation was made in (1: whole).
    std::size_t strip_count() const;

    /// Writes, at every cell inside the closed convex hull whose keep byte is
    /// non-zero, the barycentric interpolation of z into depth and of the normal
    /// components into normal_map. Triangles are walked and each cell is tested
    /// with exact orientation predicates; a cell on an edge shared by two
    /// triangles is written by exactly one of them, cells on the hull are inside.
    /// Other cells are left untouched. Uses all cores.
    void fill(const std::vector<Eigen::Vector3d>& points,
              const std::vector<Eigen::Vector3d>& normals, const SampleGrid& grid,
              const std::vector<std::uint8_t>& keep, Grid& depth, Grid3& normal_map) const;

    /// The same, with each filled cell's normal going straight to the normal
    /// image's colour and its luminance (normal_colour, normal_luminance) in
    /// place of three doubles a cell, and the keep bytes turned into valid
    /// bytes: 1 where a cell was filled, 0 elsewhere. Every other cell of depth,
    /// colour and luminance is left untouched.
    /// With cell_triangle (H x W, kNoTriangle everywhere on entry), each
    /// filled cell also gets the index of the triangle holding it.
    void fill(const std::vector<Eigen::Vector3d>& points,
              const std::vector<Eigen::Vector3d>& normals, const SampleGrid& grid,
              std::vector<std::uint8_t>& keep_then_valid, Grid& depth, RgbImage& colour,
              std::vector<std::uint16_t>& luminance,
              std::vector<std::uint32_t>* cell_triangle = nullptr) const;

    /// No triangle holds the cell.
    static constexpr std::uint32_t kNoTriangle = 0xffffffffu;

    /// The normals that fill interpolates at cells first .. first + count - 1
    /// of grid, each held by triangle cell_triangle[cell] (as fill gives it;
    /// kNoTriangle: NaN), three values a cell into out, to the last bit.
    void interpolated_normals(const std::vector<Eigen::Vector3d>& points,
                              const std::vector<Eigen::Vector3d>& normals, const SampleGrid& grid,
                              const std::uint32_t* cell_triangle, std::size_t first,
                              std::size_t count, double* out) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace lsc::pc_image::detail
