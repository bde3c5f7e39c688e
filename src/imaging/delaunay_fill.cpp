// The only translation unit that includes CGAL (it compiles slowly).
//
// The triangulation's vertex and face records are taken from an arena (on huge
// pages when those are wanted): a million points need some 150 MB of records in
// small blocks. The arena is one heap block per triangulation (per strip when
// the points are triangulated in strips), so once the records are freed the
// same (already touched) memory serves what comes next.
// CGAL takes its default allocator from CGAL_ALLOCATOR, so it is set before any
// CGAL header. All types the arena
// allocator touches are local to this file (the allocator, the vertex and face
// infos), so no other translation unit can share an instantiation with it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/parallel.h"

namespace lsc::pc_image::detail {
namespace {

/// Bump allocation from one reserved region; released as a whole.
struct Arena {
    char* base = nullptr;
    std::size_t size = 0;
    std::size_t used = 0;
};

/// The arena that allocations of the current thread go to (none: the heap).
thread_local Arena* t_arena = nullptr;

constexpr std::size_t kHeader = 16;  // keeps 16-byte alignment
constexpr std::uint64_t kFromArena = 0x41524e41'41524e41ull;
constexpr std::uint64_t kFromHeap = 0x48454150'48454150ull;

/// Every block carries a header saying where it came from, so blocks can be
/// returned from any thread; arena blocks are simply left to the arena.
template <class T>
struct ArenaAllocator {
    using value_type = T;
    ArenaAllocator() noexcept = default;
    template <class U>
    ArenaAllocator(const ArenaAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        static_assert(alignof(T) <= kHeader, "over-aligned type");
        const std::size_t bytes = (kHeader + n * sizeof(T) + 15) & ~std::size_t{15};
        char* p = nullptr;
        std::uint64_t tag = kFromHeap;
        if (Arena* a = t_arena; a != nullptr && a->size - a->used >= bytes) {
            p = a->base + a->used;
            a->used += bytes;
            tag = kFromArena;
        } else {
            p = static_cast<char*>(std::malloc(bytes));
            if (p == nullptr) throw std::bad_alloc();
        }
        std::memcpy(p, &tag, sizeof tag);
        return reinterpret_cast<T*>(p + kHeader);
    }
    void deallocate(T* q, std::size_t) noexcept {
        char* p = reinterpret_cast<char*>(q) - kHeader;
        std::uint64_t tag;
        std::memcpy(&tag, p, sizeof tag);
        if (tag == kFromHeap) std::free(p);
    }
    template <class U>
    bool operator==(const ArenaAllocator<U>&) const noexcept {
        return true;
    }
    template <class U>
    bool operator!=(const ArenaAllocator<U>&) const noexcept {
        return false;
    }
};

struct PointIndex {
    std::uint32_t value = 0;
};
struct FaceIndex {
    std::uint32_t value = 0;
};

}  // namespace
}  // namespace lsc::pc_image::detail

#define CGAL_ALLOCATOR(T) ::lsc::pc_image::detail::ArenaAllocator<T>

#include "imaging/delaunay_fill.h"

#include <CGAL/Delaunay_triangulation_2.h>
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Triangulation_face_base_with_info_2.h>
#include <CGAL/Triangulation_vertex_base_with_info_2.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "base/parallel.h"
#include "base/rounding.h"
#include "imaging/render.h"

namespace lsc::pc_image::detail {
namespace {

using lsc::base::reserve_large;

using Kernel = CGAL::Exact_predicates_inexact_constructions_kernel;
using VertexBase = CGAL::Triangulation_vertex_base_with_info_2<PointIndex, Kernel>;
using FaceBase = CGAL::Triangulation_face_base_with_info_2<FaceIndex, Kernel>;
using Tds = CGAL::Triangulation_data_structure_2<VertexBase, FaceBase>;
using Delaunay = CGAL::Delaunay_triangulation_2<Kernel, Tds>;
using Point = Kernel::Point_2;

/// One triangle in 12 bytes: its corners' point indices, counter-clockwise, and
/// which edges lie on the hull (edge i runs from corner i to corner i + 1). An
/// index takes the low 31 bits of its word (PlanarTriangulation::kMaxPoints),
/// the top bit marks the edge starting at that corner.
struct TriIds {
    static constexpr std::uint32_t kHullBit = std::uint32_t{1} << 31;
    std::uint32_t word[3];

    std::uint32_t id(int i) const { return word[i] & ~kHullBit; }
    bool hull_edge(int i) const { return (word[i] & kHullBit) != 0; }
    void mark_hull_edge(int i) { word[i] |= kHullBit; }
    int hull_edges() const { return hull_edge(0) + hull_edge(1) + hull_edge(2); }
};
static_assert(sizeof(TriIds) == 12);

/// One triangle with what the cell walk needs.
struct Tri {
    double x[3], y[3];
    bool hull_edge[3];
};

/// Sign of the orientation of (a, b, p): > 0 when p lies left of a -> b.
/// A floating-point evaluation with a forward error bound decides almost every
/// case; the exact predicate decides the rest. Also returns the floating value.
inline int orient(double ax, double ay, double bx, double by, double px, double py, double& value) {
    const double l = (bx - ax) * (py - ay);
    const double r = (by - ay) * (px - ax);
    value = l - r;
    const double bound = 1e-15 * (std::abs(l) + std::abs(r));
    if (value > bound) return 1;
    if (value < -bound) return -1;
    switch (CGAL::orientation(Point(ax, ay), Point(bx, by), Point(px, py))) {
        case CGAL::LEFT_TURN:
            return 1;
        case CGAL::RIGHT_TURN:
            return -1;
        default:
            return 0;
    }
}

/// Whether a cell lying exactly on edge a -> b belongs to this triangle. Of the
/// two triangles sharing an edge (which run it in opposite directions) exactly
/// one owns it; hull edges always belong to their triangle.
inline bool owns_edge(const Tri& t, int i) {
    if (t.hull_edge[i]) return true;
    const int j = (i + 1) % 3;
    const double dx = t.x[j] - t.x[i], dy = t.y[j] - t.y[i];
    return dy < 0 || (dy == 0 && dx > 0);
}

/// Smallest index k in [0, n) with k * s + origin >= v (n when there is none),
/// using the very expression that places the samples. inv_s is 1 / s: the
/// first guess need not be exact, the steps after it settle the index.
inline long long first_index_at_or_above(double v, double origin, double s, double inv_s,
                                         long long n) {
    const long long f = base::ceil_to_ll((v - origin) * inv_s);
    long long k = f < 0 ? 0 : (f > n ? n : f);
    while (k > 0 && static_cast<double>(k - 1) * s + origin >= v) --k;
    while (k < n && static_cast<double>(k) * s + origin < v) ++k;
    return k;
}

/// Largest index k in [0, n) with k * s + origin <= v (-1 when there is none).
inline long long last_index_at_or_below(double v, double origin, double s, double inv_s,
                                        long long n) {
    const long long f = base::floor_to_ll((v - origin) * inv_s);
    long long k = f < -1 ? -1 : (f > n - 1 ? n - 1 : f);
    while (k + 1 < n && static_cast<double>(k + 1) * s + origin <= v) ++k;
    while (k >= 0 && static_cast<double>(k) * s + origin > v) --k;
    return k;
}

}  // namespace

struct PlanarTriangulation::Impl {
    std::vector<TriIds> tris;
    int dimension = 0;
    std::size_t strips = 1;
};

namespace {

// Position of cell (x, y) along the Hilbert curve over a 2^16 x 2^16 grid.
std::uint32_t hilbert_index(std::uint32_t x, std::uint32_t y) {
    constexpr std::uint32_t kLast = 0xFFFF;
    std::uint32_t d = 0;
    for (std::uint32_t s = 1u << 15; s > 0; s >>= 1) {
        const std::uint32_t rx = (x & s) != 0 ? 1 : 0;
        const std::uint32_t ry = (y & s) != 0 ? 1 : 0;
        d += s * s * ((3 * rx) ^ ry);
        if (ry == 0) {  // turn the quadrant so the curve runs on into it
            if (rx == 1) {
                x = kLast - x;
                y = kLast - y;
            }
            std::swap(x, y);
        }
    }
    return d;
}

// Positions into xy in Hilbert curve order of the points' x and y, points in
// the same cell of the curve's grid in position order: each entry is the curve
// position in the high 32 bits and the position in xy in the low 32.
std::vector<std::uint64_t> hilbert_order(const std::vector<Point>& xy) {
    const std::size_t n = xy.size();
    double x0 = std::numeric_limits<double>::infinity(), y0 = x0, x1 = -x0, y1 = -x0;
    for (const Point& p : xy) {
        x0 = std::min(x0, p.x());
        x1 = std::max(x1, p.x());
        y0 = std::min(y0, p.y());
        y1 = std::max(y1, p.y());
    }
    const double sx = x1 > x0 ? 65535.0 / (x1 - x0) : 0.0;
    const double sy = y1 > y0 ? 65535.0 / (y1 - y0) : 0.0;
    auto cell = [](double v) {
        return v >= 0 ? static_cast<std::uint32_t>(std::min(v, 65535.0)) : std::uint32_t{0};
    };
    std::vector<std::uint64_t> keys(n);
    for (std::size_t k = 0; k < n; ++k) {
        const std::uint32_t h = hilbert_index(cell((xy[k].x() - x0) * sx), cell((xy[k].y() - y0) * sy));
        keys[k] = (std::uint64_t{h} << 32) | k;
    }
    // Sorted in place: a second buffer for a radix sort left the heap laid out
    // so that the run's peak grew by more than the buffer.
    std::sort(keys.begin(), keys.end());
    return keys;
}

struct ArenaScope {
    explicit ArenaScope(Arena* a) { t_arena = a->base ? a : nullptr; }
    ~ArenaScope() { t_arena = nullptr; }
};

// Bytes of arena for the records of a triangulation of `points` points: about
// 2 faces and 1 vertex per point (some 144 bytes), with a little slack; the
// heap serves any overflow. Tight, so that once freed the records' pages, all
// touched, serve the rasters that come next.
std::size_t arena_bytes(std::size_t points) {
    return (points * 160 + (std::size_t{4} << 20)) & ~((std::size_t{2} << 20) - 1);
}

// One triangulation with the arena its records come from.
struct Part {
    Arena arena;
    Delaunay dt;
    const std::atomic<bool>* stop = nullptr;  // set: insert gives up (PlanarTriangulation::Stopped)

    Part(std::size_t points, const std::atomic<bool>* stop_flag) : stop(stop_flag) {
        const std::size_t want = arena_bytes(points);
        if (void* region = std::malloc(want)) {
            lsc::base::advise_huge_pages(region, want);
            arena.base = static_cast<char*>(region);
            arena.size = want;
        }
    }
    // The records go with the arena. Runs outside the arena's scope, so the
    // fresh empty triangulation takes its records from the heap.
    ~Part() {
        dt.clear();
        std::free(arena.base);
    }
    Part(const Part&) = delete;
    Part& operator=(const Part&) = delete;

    // Inserts the points xy, whose point indices are ids (null: their
    // positions), in ascending order. They go in along a Hilbert curve, each
    // located from the face of the one before. The Delaunay triangulation does
    // not depend on the order; of several points at the same x and y, the one
    // inserted last keeps the vertex, and the order makes that the one with the
    // largest index. xy is released as soon as its points are in.
    void insert(std::vector<Point> xy, const std::uint32_t* ids) {
        {
            const std::vector<std::uint64_t> order = hilbert_order(xy);
            ArenaScope scope(&arena);
            Delaunay::Face_handle hint;
            std::size_t done = 0;
            for (const std::uint64_t key : order) {
                if ((++done & 0xFFFF) == 0 && stop != nullptr && stop->load(std::memory_order_relaxed))
                    throw PlanarTriangulation::Stopped{};
                const auto k = static_cast<std::uint32_t>(key);
                const Delaunay::Vertex_handle v = dt.insert(xy[k], hint);
                if (v != Delaunay::Vertex_handle()) {
                    v->info().value = ids != nullptr ? ids[k] : k;
                    hint = v->face();
                }
            }
        }
        std::vector<Point>().swap(xy);
    }
};

// The (x, y) of the points with the given indices (all points when null).
std::vector<Point> planar_points(const std::vector<Eigen::Vector3d>& points, const std::uint32_t* ids,
                                 std::size_t count) {
    std::vector<Point> xy;
    reserve_large(xy, count);
    for (std::size_t k = 0; k < count; ++k) {
        const Eigen::Vector3d& p = points[ids != nullptr ? ids[k] : k];
        xy.emplace_back(p.x(), p.y());
    }
    return xy;
}

// Corner indices of a face, counter-clockwise.
TriIds ids_of(Delaunay::Face_handle f) {
    return {{f->vertex(0)->info().value, f->vertex(1)->info().value, f->vertex(2)->info().value}};
}

// Calls fn(inner, i) for every hull edge of dt: the finite face inside it and
// the edge's number there (edge i runs from corner i to corner i + 1). The
// faces around the infinite vertex give them all; asking every face about its
// neighbours costs far more memory traffic.
template <class Fn>
void for_each_hull_edge(const Delaunay& dt, Fn&& fn) {
    const auto inf = dt.infinite_vertex();
    auto around = dt.incident_faces(inf), done = around;
    do {
        const auto inner = around->neighbor(around->index(inf));
        // The edge opposite corner k is edge k + 1.
        fn(inner, (inner->index(around) + 1) % 3);
    } while (++around != done);
}

// A directed edge by its corners' point indices.
std::uint64_t edge_key(std::uint32_t from, std::uint32_t to) { return (std::uint64_t{from} << 32) | to; }
std::uint64_t edge_key(Delaunay::Face_handle f, int i) {
    return edge_key(f->vertex(i)->info().value, f->vertex((i + 1) % 3)->info().value);
}

// The face across edge i (which is opposite corner i + 2).
Delaunay::Face_handle across(Delaunay::Face_handle f, int i) { return f->neighbor((i + 2) % 3); }

// Marks the hull edges of the triangles taken from dt, whose faces' info holds
// their place in tris plus one (0: not taken). Returns the number of hull edges.
std::size_t mark_hull(const Delaunay& dt, std::vector<TriIds>& tris) {
    std::size_t edges = 0;
    for_each_hull_edge(dt, [&](Delaunay::Face_handle inner, int i) {
        ++edges;
        if (inner->info().value != 0) tris[inner->info().value - 1].mark_hull_edge(i);
    });
    return edges;
}

// The triangle list is laid out tile by tile (tiles of some 64 points, in rows
// from the top, as the raster is): the face records lie in no spatial order,
// and the fill reads three points and normals and writes cells for every
// triangle, so list order decides how often those miss the cache.
struct Tiles {
    double x0 = 0, x1 = 0, y1 = 0, side = 1;  // the points' extent: x0 to x1, y below y1
    std::size_t across = 1, down = 1;

    explicit Tiles(const std::vector<Eigen::Vector3d>& points) {
        double y0 = std::numeric_limits<double>::infinity();
        x0 = y0;
        x1 = -y0;
        y1 = -y0;
        for (const Eigen::Vector3d& p : points) {
            x0 = std::min(x0, p.x());
            x1 = std::max(x1, p.x());
            y0 = std::min(y0, p.y());
            y1 = std::max(y1, p.y());
        }
        const double n_tiles = std::max(1.0, static_cast<double>(points.size()) / 64.0);
        side = std::sqrt((x1 - x0) * (y1 - y0) / n_tiles);
        if (!(side > 0) || !std::isfinite(side)) side = std::max(x1 - x0, y1 - y0);
        if (!(side > 0) || !std::isfinite(side)) side = 1.0;
        across = static_cast<std::size_t>(std::min(1e6, std::floor((x1 - x0) / side))) + 1;
        down = static_cast<std::size_t>(std::min(1e6, std::floor((y1 - y0) / side))) + 1;
    }
    std::size_t count() const { return across * down; }
    std::size_t of(Delaunay::Face_handle f) const {
        const Point& p = f->vertex(0)->point();
        const auto tx = std::min(across - 1, static_cast<std::size_t>((p.x() - x0) / side));
        const auto ty = std::min(down - 1, static_cast<std::size_t>((y1 - p.y()) / side));
        return ty * across + tx;
    }
};

// Writes the faces for which take(f) holds into tris from `base` on, tile by
// tile (in their order within a tile), and sets each one's info to its place
// plus one; calls placed(f, place) for each. counts is scratch of
// tiles.count() entries. Returns the number written.
template <class Faces, class Take, class Placed>
std::size_t place_by_tile(const Faces& faces, const Tiles& tiles, std::vector<std::uint32_t>& counts,
                          std::vector<TriIds>& tris, std::size_t base, Take&& take, Placed&& placed) {
    counts.assign(tiles.count(), 0);
    for (const Delaunay::Face_handle f : faces) {
        if (take(f)) ++counts[tiles.of(f)];
    }
    std::uint32_t total = 0;
    for (std::uint32_t& c : counts) total += std::exchange(c, total);
    for (const Delaunay::Face_handle f : faces) {
        if (!take(f)) continue;
        const std::size_t at = base + counts[tiles.of(f)]++;
        tris[at] = ids_of(f);
        f->info().value = static_cast<std::uint32_t>(at + 1);
        placed(f, at);
    }
    std::vector<std::uint32_t>().swap(counts);
    return total;
}

// The whole triangulation on one core.
int triangulate_whole(const std::vector<Eigen::Vector3d>& points, const Tiles& tiles,
                      std::vector<TriIds>& tris, const std::atomic<bool>* stop) {
    Part part(points.size(), stop);
    part.insert(planar_points(points, nullptr, points.size()), nullptr);
    const Delaunay& dt = part.dt;
    if (dt.dimension() < 2) return dt.dimension();
    reserve_large(tris, dt.number_of_faces());
    tris.resize(dt.number_of_faces());
    std::vector<std::uint32_t> counts;
    const std::size_t placed = place_by_tile(
        dt.finite_face_handles(), tiles, counts, tris, 0, [](Delaunay::Face_handle) { return true; },
        [](Delaunay::Face_handle, std::size_t) {});
    tris.resize(placed);
    mark_hull(dt, tris);
    return 2;
}

// What one strip leaves behind once its triangulation is freed.
struct StripResult {
    std::size_t vertices = 0;
    std::size_t safe = 0;  // safe triangles, written to tris from 2 * (points before the strip)
    std::vector<std::uint32_t> seam;       // point indices, ascending
    std::vector<std::uint64_t> boundary;   // edges with a safe face on the left and none on the right
    struct HullEdge {
        std::uint64_t key;
        std::size_t at;  // the safe face's place in tris
        int edge;
    };
    std::vector<HullEdge> hull;  // edges of safe faces on the strip's hull
};

// Triangulates strip points ids[0 .. count) (ascending), lying in lo <= x < hi,
// and keeps what the whole needs: its safe triangles, written tile by tile to
// tris from `base`, and the seam points and boundary edges.
StripResult triangulate_strip(const std::vector<Eigen::Vector3d>& points, const std::uint32_t* ids,
                              std::size_t count, double lo, double hi, double margin, const Tiles& tiles,
                              std::vector<TriIds>& tris, std::size_t base, const std::atomic<bool>* stop) {
    StripResult out;
    Part part(count, stop);
    part.insert(planar_points(points, ids, count), ids);
    const Delaunay& dt = part.dt;
    out.vertices = dt.number_of_vertices();
    if (dt.dimension() < 2) {  // no faces: every point joins the seam
        for (auto v = dt.finite_vertices_begin(); v != dt.finite_vertices_end(); ++v) {
            out.seam.push_back(v->info().value);
        }
        std::sort(out.seam.begin(), out.seam.end());
        return out;
    }
    // Safe faces: info 1 for now; corners of the others and hull points join the seam.
    for (const Delaunay::Face_handle f : dt.finite_face_handles()) {
        const Point& a = f->vertex(0)->point();
        const double bx = f->vertex(1)->point().x() - a.x(), by = f->vertex(1)->point().y() - a.y();
        const double cx = f->vertex(2)->point().x() - a.x(), cy = f->vertex(2)->point().y() - a.y();
        const double cross = bx * cy - by * cx;
        const double b2 = bx * bx + by * by, c2 = cx * cx + cy * cy;
        const double longest2 = std::max({b2, c2, (cx - bx) * (cx - bx) + (cy - by) * (cy - by)});
        bool safe = false;
        if (std::abs(cross) > 1e-6 * longest2) {  // not nearly flat
            const double ux = (cy * b2 - by * c2) / (2 * cross);
            const double uy = (bx * c2 - cx * b2) / (2 * cross);
            const double r = std::sqrt(ux * ux + uy * uy) * (1 + 1e-6) + margin;
            const double centre = a.x() + ux;
            safe = centre - r > lo && centre + r < hi;
        }
        f->info().value = safe ? 1 : 0;
        if (!safe) {
            for (int k = 0; k < 3; ++k) out.seam.push_back(f->vertex(k)->info().value);
        }
    }
    auto v = dt.incident_vertices(dt.infinite_vertex()), done = v;
    do {
        out.seam.push_back(v->info().value);
    } while (++v != done);
    std::sort(out.seam.begin(), out.seam.end());
    out.seam.erase(std::unique(out.seam.begin(), out.seam.end()), out.seam.end());
    out.seam.shrink_to_fit();

    // The safe faces' edges towards an unsafe or infinite face bound the
    // region the seam fills in.
    std::vector<std::uint32_t> counts;
    out.safe = place_by_tile(
        dt.finite_face_handles(), tiles, counts, tris, base,
        [](Delaunay::Face_handle f) { return f->info().value != 0; },
        [&](Delaunay::Face_handle f, std::size_t at) {
            for (int i = 0; i < 3; ++i) {
                const Delaunay::Face_handle g = across(f, i);
                if (dt.is_infinite(g)) {
                    out.boundary.push_back(edge_key(f, i));
                    out.hull.push_back({edge_key(f, i), at, i});
                } else if (g->info().value == 0) {
                    out.boundary.push_back(edge_key(f, i));
                }
            }
        });
    return out;
}

// Points per strip unless the caller asks for fewer.

// The triangulation in strips across x, two at a time on two cores, each freed
// before the next ones start. A triangle of a strip whose circumscribed disc
// lies wholly inside the strip (with a margin for rounding) has no point of
// another strip in its disc, so it is a triangle of the whole; call it safe.
// A point that is neither on its strip's hull nor a corner of an unsafe
// triangle is ringed by safe triangles, which are then all its triangles in the
// whole; so every other triangle of the whole has its corners among the seam
// points (those hull points and corners), and, its disc being empty, it is a
// triangle of the seam points' triangulation. That triangulation covers the
// hull of the whole, so the missing triangles are its faces on the far side of
// the safe triangles' open edges, found by a flood from those edges and from
// the hull edges that no safe triangle holds. Returns the number of strips, or
// 0 when the split does not apply or the result fails the count of triangles
// and hull edges that every triangulation of the points has; the caller then
// triangulates on one core.
std::size_t triangulate_strips(const std::vector<Eigen::Vector3d>& points, const Tiles& tiles,
                               std::size_t strip_points, std::vector<TriIds>& tris,
                               const std::atomic<bool>* stop) {
    const std::size_t n = points.size();
    if (n < (std::size_t{1} << 17) || lsc::base::worker_count() < 2) return 0;
    if (n > std::numeric_limits<std::uint32_t>::max() / 2) return 0;
    const double x_lo = tiles.x0, x_hi = tiles.x1;
    if (!(x_hi > x_lo) || !std::isfinite(x_hi - x_lo)) return 0;
    // Strip bounds: quantiles of the x of every 16th point.
    const std::size_t wanted = std::max<std::size_t>(2, (n + strip_points - 1) / std::max<std::size_t>(1, strip_points));
    std::vector<double> bounds;
    {
        std::vector<double> xs;
        xs.reserve(n / 16 + 1);
        for (std::size_t i = 0; i < n; i += 16) xs.push_back(points[i].x());
        std::sort(xs.begin(), xs.end());
        for (std::size_t k = 1; k < wanted; ++k) bounds.push_back(xs[k * xs.size() / wanted]);
        bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
        if (!bounds.empty() && bounds.front() <= xs.front()) bounds.erase(bounds.begin());
    }
    if (bounds.empty()) return 0;
    const std::size_t strips = bounds.size() + 1;
    // Point i lies in strip k when bound k - 1 <= x < bound k: points at the
    // same x and y share a strip. The indices, by strip, ascending within one.
    auto strip_of = [&](std::size_t i) {
        return static_cast<std::size_t>(std::upper_bound(bounds.begin(), bounds.end(), points[i].x()) - bounds.begin());
    };
    std::vector<std::size_t> first(strips + 1, 0);
    for (std::size_t i = 0; i < n; ++i) ++first[strip_of(i) + 1];
    for (std::size_t k = 1; k <= strips; ++k) first[k] += first[k - 1];
    std::vector<std::uint32_t> by_strip;
    lsc::base::size_large(by_strip, n);
    {
        std::vector<std::size_t> next(first.begin(), first.end() - 1);
        for (std::size_t i = 0; i < n; ++i) by_strip[next[strip_of(i)]++] = static_cast<std::uint32_t>(i);
    }

    // A triangulation of n points has fewer than 2n triangles, so strip k's
    // safe triangles fit from 2 * first[k] on; they are closed up afterwards.
    lsc::base::size_large(tris, 2 * n);
    const double margin = 1e-9 * (x_hi - x_lo);
    std::vector<StripResult> results(strips);
    std::atomic<std::size_t> next_strip{0};
    lsc::base::run_workers(2, [&](unsigned) {
        for (std::size_t k; (k = next_strip.fetch_add(1)) < strips;) {
            const double lo = k > 0 ? bounds[k - 1] : -std::numeric_limits<double>::infinity();
            const double hi = k + 1 < strips ? bounds[k] : std::numeric_limits<double>::infinity();
            results[k] = triangulate_strip(points, by_strip.data() + first[k], first[k + 1] - first[k], lo, hi,
                                           margin, tiles, tris, 2 * first[k], stop);
        }
    });
    std::vector<std::uint32_t>().swap(by_strip);
    std::size_t vertices = 0, safe = 0, seam_count = 0, boundary_count = 0, hull_count = 0;
    for (std::size_t k = 0; k < strips; ++k) {
        StripResult& r = results[k];
        vertices += r.vertices;
        if (safe != 2 * first[k]) {  // moved down, never onto itself
            std::copy(tris.begin() + static_cast<std::ptrdiff_t>(2 * first[k]),
                      tris.begin() + static_cast<std::ptrdiff_t>(2 * first[k] + r.safe),
                      tris.begin() + static_cast<std::ptrdiff_t>(safe));
        }
        for (auto& h : r.hull) h.at = h.at - 2 * first[k] + safe;
        safe += r.safe;
        seam_count += r.seam.size();
        boundary_count += r.boundary.size();
        hull_count += r.hull.size();
    }
    tris.resize(safe);

    // The seam: its points in ascending index order, as the strips' are.
    std::vector<std::uint32_t> seam_ids;
    std::vector<std::uint64_t> boundary;
    std::vector<StripResult::HullEdge> safe_hull;
    seam_ids.reserve(seam_count);
    boundary.reserve(boundary_count);
    safe_hull.reserve(hull_count);
    for (StripResult& r : results) {
        seam_ids.insert(seam_ids.end(), r.seam.begin(), r.seam.end());
        boundary.insert(boundary.end(), r.boundary.begin(), r.boundary.end());
        safe_hull.insert(safe_hull.end(), r.hull.begin(), r.hull.end());
    }
    std::vector<StripResult>().swap(results);
    std::sort(seam_ids.begin(), seam_ids.end());
    std::sort(boundary.begin(), boundary.end());
    std::sort(safe_hull.begin(), safe_hull.end(),
              [](const StripResult::HullEdge& a, const StripResult::HullEdge& b) { return a.key < b.key; });
    auto is_boundary = [&](std::uint64_t key) { return std::binary_search(boundary.begin(), boundary.end(), key); };
    auto safe_hull_at = [&](std::uint64_t key) {
        return std::lower_bound(safe_hull.begin(), safe_hull.end(), key,
                                [](const StripResult::HullEdge& h, std::uint64_t k) { return h.key < k; });
    };

    Part seam(seam_ids.size(), stop);
    seam.insert(planar_points(points, seam_ids.data(), seam_ids.size()), seam_ids.data());
    const Delaunay& sd = seam.dt;
    if (sd.dimension() < 2) return 0;
    std::vector<Delaunay::Vertex_handle> corner(seam_ids.size());
    for (auto v = sd.finite_vertices_begin(); v != sd.finite_vertices_end(); ++v) {
        const auto at = std::lower_bound(seam_ids.begin(), seam_ids.end(), v->info().value);
        corner[static_cast<std::size_t>(at - seam_ids.begin())] = v;
    }

    // Seeds: the faces on the far side of the boundary edges, and the inner
    // faces of the hull edges that no safe face holds.
    std::vector<Delaunay::Face_handle> chosen, todo;
    auto reach = [&](Delaunay::Face_handle f) {
        if (f->info().value != 0) return;
        f->info().value = 1;
        chosen.push_back(f);
        todo.push_back(f);
    };
    for (const std::uint64_t key : boundary) {
        const auto a = static_cast<std::uint32_t>(key >> 32), b = static_cast<std::uint32_t>(key);
        const auto at = std::lower_bound(seam_ids.begin(), seam_ids.end(), b);
        if (at == seam_ids.end() || *at != b) return 0;
        const Delaunay::Vertex_handle vb = corner[static_cast<std::size_t>(at - seam_ids.begin())];
        if (vb == Delaunay::Vertex_handle()) return 0;
        // The face on the left of b -> a.
        bool found = false;
        auto g = sd.incident_faces(vb), g_done = g;
        do {
            const Delaunay::Vertex_handle next = g->vertex((g->index(vb) + 1) % 3);
            if (!sd.is_infinite(next) && next->info().value == a) {
                found = true;
                if (!sd.is_infinite(g)) reach(g);  // else a -> b is a hull edge
                break;
            }
        } while (++g != g_done);
        if (!found) return 0;
    }
    for_each_hull_edge(sd, [&](Delaunay::Face_handle inner, int i) {
        const std::uint64_t key = edge_key(inner, i);
        const auto h = safe_hull_at(key);
        if (h == safe_hull.end() || h->key != key) reach(inner);
    });
    while (!todo.empty()) {
        const Delaunay::Face_handle f = todo.back();
        todo.pop_back();
        for (int i = 0; i < 3; ++i) {
            const Delaunay::Face_handle g = across(f, i);
            if (sd.is_infinite(g)) continue;
            const std::uint64_t reverse = edge_key(f->vertex((i + 1) % 3)->info().value, f->vertex(i)->info().value);
            if (!is_boundary(reverse)) reach(g);
        }
    }
    std::vector<Delaunay::Face_handle>().swap(todo);
    std::vector<std::uint64_t>().swap(boundary);

    // The chosen faces follow the safe ones, tile by tile.
    tris.resize(safe + chosen.size());
    std::vector<std::uint32_t> counts;
    place_by_tile(
        chosen, tiles, counts, tris, safe, [](Delaunay::Face_handle) { return true; },
        [](Delaunay::Face_handle, std::size_t) {});

    // The hull of the whole is the seam's hull. Its edges on seam faces are
    // marked there; those on safe faces are hull edges of their strip too.
    const std::size_t hull_edges = mark_hull(sd, tris);
    for_each_hull_edge(sd, [&](Delaunay::Face_handle inner, int i) {
        const std::uint64_t key = edge_key(inner, i);
        for (auto h = safe_hull_at(key); h != safe_hull.end() && h->key == key; ++h) {
            tris[h->at].mark_hull_edge(h->edge);
        }
    });

    // Every triangulation of V points with H on the hull has 2V - H - 2
    // triangles and H hull edges.
    std::size_t marked = 0;
    for (const TriIds& t : tris) marked += static_cast<std::size_t>(t.hull_edges());
    return tris.size() + hull_edges + 2 == 2 * vertices && marked == hull_edges ? strips : 0;
}

// Each triangle starts at its smallest point index (the same turn), so the
// fill's arithmetic, and with it every last bit of the rasters, does not depend
// on the corner a face record happened to start from, which follows the
// insertion order.
void start_at_smallest(std::vector<TriIds>& tris) {
    lsc::base::parallel_chunks(tris.size(), [&](std::size_t b, std::size_t e, unsigned) {
        for (std::size_t k = b; k < e; ++k) {
            TriIds& t = tris[k];
            const int r = t.id(0) < t.id(1) ? (t.id(0) < t.id(2) ? 0 : 2) : (t.id(1) < t.id(2) ? 1 : 2);
            if (r == 0) continue;
            // An index moves with the edge that starts at its corner.
            const TriIds old = t;
            for (int c = 0; c < 3; ++c) t.word[c] = old.word[(c + r) % 3];
        }
    }, 4096);
}

}  // namespace

PlanarTriangulation::PlanarTriangulation(const std::vector<Eigen::Vector3d>& points, bool in_strips,
                                         std::size_t strip_points, const std::atomic<bool>* stop)
    : impl_(std::make_unique<Impl>()) {
    if (points.size() > kMaxPoints) throw std::length_error("too many points to triangulate");
    std::vector<TriIds>& tris = impl_->tris;
    const Tiles tiles(points);
    if (strip_points == 0) strip_points = default_strip_points(points.size());
    if (in_strips && (impl_->strips = triangulate_strips(points, tiles, strip_points, tris, stop)) != 0) {
        impl_->dimension = 2;
    } else {
        impl_->strips = 1;
        std::vector<TriIds>().swap(tris);
        impl_->dimension = triangulate_whole(points, tiles, tris, stop);
    }
    // Only the triangle list is needed from here on: the records (several times
    // its size) were freed with their triangulations.
    start_at_smallest(tris);
}

PlanarTriangulation::~PlanarTriangulation() = default;

std::size_t PlanarTriangulation::default_strip_points(std::size_t n) {
    return std::max<std::size_t>(std::size_t{1} << 20, n / 16);
}

std::size_t PlanarTriangulation::points_at_once(std::size_t n) {
    return std::min(n, 2 * default_strip_points(n));
}

int PlanarTriangulation::dimension() const { return impl_->dimension; }

std::size_t PlanarTriangulation::triangle_count() const { return impl_->tris.size(); }

std::size_t PlanarTriangulation::strip_count() const { return impl_->strips; }

namespace {

// A triangle's corners and hull edges as the cell walk reads them.
Tri corners_of(const TriIds& ids, const std::vector<Eigen::Vector3d>& points) {
    Tri t;
    for (int i = 0; i < 3; ++i) {
        t.x[i] = points[ids.id(i)].x();
        t.y[i] = points[ids.id(i)].y();
        t.hull_edge[i] = ids.hull_edge(i);
    }
    return t;
}

// The interpolation at a cell inside a triangle, from its orientations e
// against the triangle's edges (0 on an edge) and the triangle's doubled area:
// the weight of vertex i is the orientation against the opposite edge. Shared
// by the fill and interpolated_normals, so that both give the same bits.
struct Weights {
    double w0, w1, w2;
    Weights(const double e[3], double area) : w0(e[1] / area), w1(e[2] / area), w2(e[0] / area) {}
    void normal(const Eigen::Vector3d& n0, const Eigen::Vector3d& n1, const Eigen::Vector3d& n2,
                double n[3]) const {
        for (int k = 0; k < 3; ++k) n[k] = w0 * n0[k] + w1 * n1[k] + w2 * n2[k];
    }
};

// The cell walk of fill: put(cell, n, triangle) receives each filled cell's
// interpolated normal (three values) and the index of the triangle holding it.
template <class PutNormal>
void fill_cells(const std::vector<TriIds>& tris, const std::vector<Eigen::Vector3d>& points,
                const std::vector<Eigen::Vector3d>& normals, const SampleGrid& grid,
                const std::uint8_t* keep, Grid& depth, PutNormal&& put) {

    const double s = grid.s, inv_s = 1.0 / grid.s;
    const auto H = static_cast<long long>(grid.H), W = static_cast<long long>(grid.W);
    // Every cell lies in at most one triangle (exact predicates, and of the
    // triangles sharing an edge or a corner exactly one owns it), so the
    // triangles can be split between the workers with no cell written twice.
    // Pieces are handed out in turn: triangles of one piece lie close together
    // (insertion order), and neither worker waits long for the other at the end.
    constexpr std::size_t kPiece = 16384;
    const std::size_t pieces = (tris.size() + kPiece - 1) / kPiece;
    std::atomic<std::size_t> next_piece{0};
    lsc::base::run_workers(std::min<std::size_t>(lsc::base::worker_count(), pieces), [&](unsigned) {
        for (std::size_t piece; (piece = next_piece.fetch_add(1)) < pieces;) {
            const std::size_t end = std::min(tris.size(), (piece + 1) * kPiece);
            for (std::size_t ti = piece * kPiece; ti < end; ++ti) {
                const TriIds& ids = tris[ti];
                const Tri t = corners_of(ids, points);
                const double ymin = std::min({t.y[0], t.y[1], t.y[2]});
                const double ymax = std::max({t.y[0], t.y[1], t.y[2]});
                // rows whose sample y lies in [ymin, ymax]; row r samples index k = H - 1 - r
                const long long k_lo = first_index_at_or_above(ymin, grid.y_min, s, inv_s, H);
                const long long k_hi = last_index_at_or_below(ymax, grid.y_min, s, inv_s, H);
                const long long r_lo = H - 1 - k_hi;
                const long long r_hi = H - 1 - k_lo;
                if (r_lo > r_hi) continue;
                const double xmin = std::min({t.x[0], t.x[1], t.x[2]});
                const double xmax = std::max({t.x[0], t.x[1], t.x[2]});
                const long long c_lo = first_index_at_or_above(xmin, grid.x_min, s, inv_s, W);
                const long long c_hi = last_index_at_or_below(xmax, grid.x_min, s, inv_s, W);
                if (c_lo > c_hi) continue;
                double area;
                if (orient(t.x[0], t.y[0], t.x[1], t.y[1], t.x[2], t.y[2], area) <= 0) continue;
                const bool own[3] = {owns_edge(t, 0), owns_edge(t, 1), owns_edge(t, 2)};
                const Eigen::Vector3d& p0 = points[ids.id(0)];
                const Eigen::Vector3d& p1 = points[ids.id(1)];
                const Eigen::Vector3d& p2 = points[ids.id(2)];
                const Eigen::Vector3d& n0 = normals[ids.id(0)];
                const Eigen::Vector3d& n1 = normals[ids.id(1)];
                const Eigen::Vector3d& n2 = normals[ids.id(2)];
                for (long long r = r_lo; r <= r_hi; ++r) {
                    const double py = grid.y(static_cast<std::size_t>(r));
                    for (long long c = c_lo; c <= c_hi; ++c) {
                        const std::size_t cell = static_cast<std::size_t>(r * W + c);
                        const double px = grid.x(static_cast<std::size_t>(c));
                        double e[3];  // e[i]: orientation against edge i
                        bool inside = true;
                        for (int i = 0; i < 3 && inside; ++i) {
                            const int j = (i + 1) % 3;
                            const int sign = orient(t.x[i], t.y[i], t.x[j], t.y[j], px, py, e[i]);
                            if (sign < 0 || (sign == 0 && !own[i])) inside = false;
                            if (sign == 0) e[i] = 0.0;
                        }
                        // Only the one triangle that holds the cell reads its keep
                        // byte, which the samples' fill turns into its valid byte.
                        if (!inside || !keep[cell]) continue;
                        const Weights w(e, area);
                        depth.data[cell] = w.w0 * p0.z() + w.w1 * p1.z() + w.w2 * p2.z();
                        double n[3];
                        w.normal(n0, n1, n2, n);
                        put(cell, n, static_cast<std::uint32_t>(ti));
                    }
                }
            }
        }
    });
}

}  // namespace

void PlanarTriangulation::fill(const std::vector<Eigen::Vector3d>& points,
                               const std::vector<Eigen::Vector3d>& normals, const SampleGrid& grid,
                               const std::vector<std::uint8_t>& keep, Grid& depth,
                               Grid3& normal_map) const {
    if (impl_->dimension < 2 || grid.H == 0 || grid.W == 0) return;
    double* out = normal_map.data.data();
    fill_cells(impl_->tris, points, normals, grid, keep.data(), depth, [out](std::size_t cell, const double* n, std::uint32_t) {
        std::memcpy(out + 3 * cell, n, 3 * sizeof(double));
    });
}

void PlanarTriangulation::fill(const std::vector<Eigen::Vector3d>& points,
                               const std::vector<Eigen::Vector3d>& normals, const SampleGrid& grid,
                               std::vector<std::uint8_t>& keep_then_valid, Grid& depth,
                               RgbImage& colour, std::vector<std::uint16_t>& luminance,
                               std::vector<std::uint32_t>* cell_triangle) const {
    // A filled cell's byte becomes 2 (it was kept, so it was not 0); then 2
    // becomes 1 and anything else 0.
    std::uint8_t* valid = keep_then_valid.data();
    if (impl_->dimension >= 2 && grid.H > 0 && grid.W > 0) {
        std::uint8_t* rgb = colour.data.data();
        std::uint16_t* lum = luminance.data();
        std::uint32_t* holder = cell_triangle != nullptr ? cell_triangle->data() : nullptr;
        fill_cells(impl_->tris, points, normals, grid, valid, depth,
                   [rgb, lum, valid, holder](std::size_t cell, const double* n, std::uint32_t ti) {
                       normal_colour(n, rgb + 3 * cell);
                       lum[cell] = normal_luminance(n);
                       valid[cell] = 2;
                       if (holder != nullptr) holder[cell] = ti;
                   });
    }
    lsc::base::parallel_chunks(
        keep_then_valid.size(),
        [valid](std::size_t b, std::size_t e, unsigned) {
            for (std::size_t i = b; i < e; ++i) valid[i] = valid[i] == 2 ? 1 : 0;
        },
        1 << 16);
}

void PlanarTriangulation::interpolated_normals(const std::vector<Eigen::Vector3d>& points,
                                               const std::vector<Eigen::Vector3d>& normals,
                                               const SampleGrid& grid,
                                               const std::uint32_t* cell_triangle,
                                               std::size_t first, std::size_t count,
                                               double* out) const {
    // Neighbouring cells mostly share a triangle: its corners and area are
    // taken once for the run of cells it holds.
    std::uint32_t current = kNoTriangle;
    Tri t{};
    double area = 0.0;
    const Eigen::Vector3d* n[3] = {nullptr, nullptr, nullptr};
    for (std::size_t cell = first; cell < first + count; ++cell, out += 3) {
        const std::uint32_t triangle = cell_triangle[cell];
        if (triangle == kNoTriangle) {
            out[0] = out[1] = out[2] = kNaN;
            continue;
        }
        if (triangle != current) {
            const TriIds& ids = impl_->tris[triangle];
            t = corners_of(ids, points);
            orient(t.x[0], t.y[0], t.x[1], t.y[1], t.x[2], t.y[2], area);
            for (int i = 0; i < 3; ++i) n[i] = &normals[ids.id(i)];
            current = triangle;
        }
        const double px = grid.x(cell % grid.W), py = grid.y(cell / grid.W);
        double e[3];
        for (int i = 0; i < 3; ++i) {
            const int j = (i + 1) % 3;
            if (orient(t.x[i], t.y[i], t.x[j], t.y[j], px, py, e[i]) == 0) e[i] = 0.0;
        }
        Weights(e, area).normal(*n[0], *n[1], *n[2], out);
    }
}

}  // namespace lsc::pc_image::detail
