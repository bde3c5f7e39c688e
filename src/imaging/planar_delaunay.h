// Planar Delaunay triangulation by incremental insertion over flat arrays.
// Internal to scan imaging (the rasteriser's triangulation in strips).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace lsc::pc_image::detail {

struct PlanarPoint {
    double x, y;
};

/// Exact sign of the orientation of (a, b, p) (CGAL's exact predicate).
int orientation_exact(double ax, double ay, double bx, double by, double px, double py);

/// Sign of the orientation of (a, b, p): > 0 when p lies left of a -> b, 0 when
/// the three lie on one line. A floating-point evaluation with a forward error
/// bound (some 3.3e-16 of the terms' magnitudes; a wider margin costs nothing)
/// decides almost every case, while its terms lie far above the subnormal
/// range, where the bound holds; the exact predicate decides the rest. Also
/// gives the floating value (the doubled signed area).
inline int orientation(double ax, double ay, double bx, double by, double px, double py,
                       double& value) {
    const double l = (bx - ax) * (py - ay);
    const double r = (by - ay) * (px - ax);
    value = l - r;
    const double magnitude = std::abs(l) + std::abs(r);
    const double bound = 1e-15 * magnitude;
    if (magnitude > 1e-280) {
        if (value > bound) return 1;
        if (value < -bound) return -1;
    }
    return orientation_exact(ax, ay, bx, by, px, py);
}

/// The Delaunay triangulation of points in the plane, built one point at a
/// time (Bowyer-Watson: the faces whose circumcircle holds the new point give
/// way to a fan around it). Faces are counter-clockwise vertex triples; the
/// hull's outer side is covered by faces with the infinite vertex, so that
/// every face has three neighbours. Predicates are exact (a floating-point
/// evaluation with an error bound decides almost every case), and four points
/// on one circle are told apart by a symbolic perturbation: ordered by x, then
/// y, the largest of the four decides (the new point: outside; another: the
/// orientation of the triangle with the new point in its place, or, where that
/// is flat, the next largest). The triangulation is then unique: it does not
/// depend on the order of insertion, and points on the hull's edges are all
/// vertices. Of several points at one place, the one inserted last gives the
/// vertex its id.
class PlanarDelaunay {
public:
    static constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;

    /// Room for n points.
    explicit PlanarDelaunay(std::size_t n = 0);

    void insert(double x, double y, std::uint32_t id);

    /// -1 without points, 0 when they are all at one place, 1 when on one
    /// line, 2 otherwise.
    int dimension() const { return dimension_; }
    /// The number of distinct points.
    std::size_t vertex_count() const;
    /// The ids of the distinct points, in no particular order.
    std::vector<std::uint32_t> vertex_ids() const;

    // Faces, when the dimension is 2: 0 .. face_count() - 1, all in use.
    std::size_t face_count() const { return faces_.size(); }
    bool is_finite(std::size_t f) const {
        return faces_[f].v[0] != kInfinite && faces_[f].v[1] != kInfinite && faces_[f].v[2] != kInfinite;
    }
    /// Corner i of face f (kInfinite: the infinite vertex).
    std::uint32_t vertex(std::size_t f, int i) const { return faces_[f].v[i]; }
    /// The face across the edge opposite corner i.
    std::uint32_t neighbor(std::size_t f, int i) const { return faces_[f].n[i]; }
    /// The corner of face f at vertex v (which must be one of its corners).
    int index(std::size_t f, std::uint32_t v) const {
        return faces_[f].v[0] == v ? 0 : (faces_[f].v[1] == v ? 1 : 2);
    }
    /// A face with vertex v as a corner.
    std::uint32_t face_of(std::uint32_t v) const { return vf_[v]; }
    const PlanarPoint& point(std::uint32_t v) const { return xy_[v]; }
    std::uint32_t id(std::uint32_t v) const { return id_[v]; }
    /// The vertices (when the dimension is 2): 0 .. vertices() - 1.
    std::size_t vertices() const { return xy_.size(); }

private:
    struct Pending {
        PlanarPoint p;
        std::uint32_t id;
    };
    struct Edge {
        std::uint32_t u, w, out;  // an edge of the cavity, counter-clockwise, and the face beyond
    };

    std::vector<PlanarPoint> xy_;
    std::vector<std::uint32_t> id_, vf_;
    // A face: its corners, the faces across the edges opposite them, and the
    // insertion that last tested it, and how. One record, so that a step of
    // the walk or the cavity search reads one place.
    struct Face {
        std::uint32_t v[3];
        std::uint32_t n[3];
        std::uint32_t mark;
    };
    std::vector<Face> faces_;
    std::uint32_t epoch_ = 0;
    std::uint32_t hint_ = 0;
    int dimension_ = -1;
    std::vector<Pending> pending_;  // the points before the first triangle
    std::size_t second_ = 0;        // the first of them away from the first one
    // Scratch of one insertion.
    std::vector<std::uint32_t> stack_, cavity_, fan_;
    std::vector<Edge> boundary_;
    std::vector<std::uint32_t> link_;  // new face by its first corner (+1; 0: infinite)

    std::uint32_t add_vertex(const PlanarPoint& p, std::uint32_t id);
    std::uint32_t add_face();
    void first_triangle(const Pending& a, const Pending& b, const Pending& c);
    bool conflict(std::uint32_t f, const PlanarPoint& p) const;
    std::uint32_t locate(const PlanarPoint& p, std::uint32_t& at_vertex) const;
    void add(const PlanarPoint& p, std::uint32_t id);
};

}  // namespace lsc::pc_image::detail
